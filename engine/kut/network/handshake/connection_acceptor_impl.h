/*
 * Declares the multi-peer connection builder and the hash its map needs. Network callbacks and
 * Connect lead into the builder map, and each builder calls back through the delegate methods to
 * report acceptance, failure, reconnect or closing. These paths share the map, the dangling count
 * and the error counters, with no locking of their own.
 */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/kut/network/alive_keeper.h"
#include "engine/kut/network/handshake/connection_builder_interface.h"
#include "engine/kut/network/handshake/handshake_helper.h"
#include "engine/kut/network/handshake/single_connection_builder.h"
#include "engine/utils/tools/timer.h"

namespace kelto {
namespace kut {

// Uses the key's hash unchanged: a connection id hashes to itself, cut to the width of size_t.
struct ConnectionKeyHash {
  size_t operator()(const ConnectionKey& key) const { return static_cast<size_t>(key.GetHash()); }
};

// The connection builder that accepts peers and connects to them: one single-connection builder per peer, keyed by
// connection id or address, with admission limits, a hello rate limit and error statistics every 10 s.
class ConnectionAcceptorImpl : public ConnectionBuilderInterface, public SingleConnectionBuilder::Delegate {
 public:
  static constexpr unsigned kStatsIntervalMs = 10000;

  ConnectionAcceptorImpl(PlatformInterface* platform, NetworkInterface* network, ConnectionBuilderEvent* event,
                         const KutConfig* config, CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt_helper,
                         KeyExchangePrivateKeySource* key_source);
  ~ConnectionAcceptorImpl() override;

  // NetworkInterface::EventCallback.
  void OnPacketReceived(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                        const memory::MemSliceSpan& datagram) override;
  void OnPacketSent(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                    const memory::MemSliceSpan& datagram) override;

  // ConnectionBuilderInterface.
  void RegisterEventVisitor(ConnectionBuilderEvent* event) override { event_ = event; }
  bool Connect(const NetworkAddress& peer, ConnectParams params) override;
  void SetFromConfig(const KutConfig::BuilderConfig& config) override;

  // SingleConnectionBuilder::Delegate.
  void OnEstablishedError(SingleConnectionBuilder* builder, const NetworkAddress& peer, ErrorEventType type) override;
  void OnHandshakeError(DanglingConnectionInterface* dangling, const NetworkAddress& peer,
                        ErrorEventType type) override;
  void OnClientReconnect(SingleConnectionBuilder* builder, NetworkInterface* network, const NetworkAddress& self,
                         const NetworkAddress& peer, const InitialPacket& syn) override;
  void OnConnectionAccepted(ConnectionInterfacePtr connection, std::vector<uint8_t> data) override;
  void OnConnectionClosed(SingleConnectionBuilder* builder) override;
  void OnOneRttHandshakeFinished(SingleConnectionBuilder* builder) override;

  // The statistics step the timer runs.
  void OnStatsTimer();

  // Includes handshakes still in progress; subtract dangling_count() to get the established ones.
  size_t connection_count() const { return builders_.size(); }
  uint64_t dangling_count() const { return dangling_count_; }
  // Counts since the last logged statistics line, which clears them. The type indexes the array
  // directly, so it must be below kErrorEventTypeCount.
  uint32_t error_count(ErrorEventType type) const { return errors_[type]; }
  HandshakeHelper* helper() { return &helper_; }

 private:
  using BuilderPtr = std::unique_ptr<SingleConnectionBuilder, SingleConnectionBuilderDeleter>;

  // Returns true once a builder has been created for the hello, and false when admission refuses
  // it.
  bool ProcessClientHello(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                          const ConnectionKey& key, const InitialPacket& hello);
  // The hello is null when the reset answers a data packet.
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                       const ConnectionKey& key, const InitialPacket* hello);
  // Does nothing for an unknown key, so callers need not check first.
  void RemoveConnection(const ConnectionKey& key);
  ConnectionKey KeyOf(SingleConnectionBuilder* builder, const NetworkAddress& peer) const;
  void CountError(ErrorEventType type) { ++errors_[type]; }

  // Not owned, and may be null, in which case results are not reported upward.
  ConnectionBuilderEvent* event_;
  // Owns the builders. It is declared before helper_, so default destruction would destroy helper_
  // first; the destructor therefore clears the map itself.
  std::unordered_map<ConnectionKey, BuilderPtr, ConnectionKeyHash> builders_;
  HandshakeHelper helper_;
  // Null means that hellos are not rate limited.
  std::unique_ptr<RateLimiter> rate_limiter_;
  std::array<uint32_t, kErrorEventTypeCount> errors_{};
  // Packets and bytes since the last statistics step, including empty and unparsable datagrams.
  uint64_t received_packets_ = 0;
  uint64_t received_bytes_ = 0;
  std::unique_ptr<base::Timer> stats_timer_;
  // Start of the span over which rates are computed; it moves only when statistics are printed.
  time::Time last_report_time_;
  bool print_stats_ = false;
  // When true, hellos over a connection or rate limit are dropped with no reset and no log line.
  bool silent_refusal_ = true;
  // Entries in builders_ whose handshake has not finished; it must never exceed the map's size,
  // since the difference is reported as established.
  uint64_t dangling_count_ = 0;
};

}  // namespace kut
}  // namespace kelto

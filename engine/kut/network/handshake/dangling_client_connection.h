/*
 * Drives the connecting end of a handshake as a state machine with three states, each with a
 * DoHandshakeWhen method of its own for incoming initial packets. Connect opens the attempt and
 * names only the peer; packets that arrive later enter through ProcessInitialPacket and
 * ProcessDataPacket with both addresses. Both hellos, the client response, the certificate pieces
 * and the crypto block are members, because they are needed across several packets and outlive the
 * call that filled them.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/crypto/server/key_exchange_private_key_source.h"
#include "engine/kut/crypto/system_crypto/sys_proof_verifier.h"
#include "engine/kut/network/bound_verdict.h"
#include "engine/kut/network/handshake/cached_data_packets.h"
#include "engine/kut/network/handshake/connect_params.h"
#include "engine/kut/network/handshake/dangling_connection_interface.h"
#include "engine/kut/network/handshake/handshake_tags.h"
#include "engine/utils/tools/alarm.h"

namespace kelto {
namespace kut {

class Clock;
class PlatformInterface;
class Random;

enum ConnectionState : uint32_t { kUnconnected = 0, kSynSent = 1, kSynReceived = 2 };
std::ostream& operator<<(std::ostream& os, ConnectionState state);

// The client's side of a handshake: sends and repeats the hello, answers a crossing hello, collects the server's
// certificate pieces, checks its proof, derives the keys and hands the result to its delegate.
class DanglingClientConnection : public DanglingConnectionInterface, public DelayedDestructor {
 public:
  // The client's key exchange and crypto block.
  class CryptoClientConfig {
   public:
    CryptoClientConfig(const PrivateKey& key, uint32_t kex, uint32_t aead);
    CryptoClientConfig(Random* random, uint32_t kex, uint32_t aead);

    void set_key_exchange(const PrivateKey& key, uint32_t kex);
    void set_key_exchange(Random* random, uint32_t kex);
    // The algorithm is written to the tag map and has no field of its own, so the map is the one
    // place that holds it.
    void set_aead(uint32_t aead) { map_.set_tag(kAEAD, aead); }
    uint32_t aead() const;
    void set_nonce(strings::StringPiece nonce);

    // Lends the exchange while the unique_ptr keeps ownership: the pointer is null when none is
    // held and must not be kept across a later set_key_exchange.
    const SynchronousKeyExchange* key_exchange() const { return key_exchange_.get(); }
    const KutTagValueMap& map() const { return map_; }

   private:
    void SetExchange(std::unique_ptr<SynchronousKeyExchange> exchange);

    std::unique_ptr<SynchronousKeyExchange> key_exchange_;
    KutTagValueMap map_;
  };

  // The certificate pieces of one server hello.
  class CachedCertChainPieces {
   public:
    // The widths match the kPEID tag that the server writes: piece count in bits 0 to 7, piece
    // index in bits 8 to 15, compressed length in bits 16 to 31. Four pieces, index 2 and length
    // 3000 give 0x0BB80204.
    CachedCertChainPieces(uint8_t count, uint16_t length, uint32_t base)
        : count_(count), length_(length), base_(base) {}
    // False when the index is already held.
    bool AddPiece(uint8_t index, strings::StringPiece bytes);
    // Empty until count / 2 pieces are held.
    std::string PieceTogether() const;
    // Half of the pieces, rounded down, is enough: two of 5, four of 8. The server counts on this,
    // since with one copy configured it sends just n / 2 of n pieces.
    bool complete() const { return pieces_.size() >= static_cast<size_t>(count_ / 2); }
    size_t size() const { return pieces_.size(); }
    uint8_t count() const { return count_; }
    uint32_t base() const { return base_; }

   private:
    // Keyed by piece index, so the pieces stay in index order however they arrive, and a piece
    // that comes twice finds its key taken.
    std::map<uint8_t, std::string> pieces_;
    uint8_t count_;
    uint16_t length_;
    uint32_t base_;
  };

  static constexpr uint32_t kMaxCachedPacketDistance = 100;

  // The delegates, platform, network, helper and key source are held as plain pointers, so the
  // caller has to keep them alive as long as the connection; the configuration is held by value in
  // config_.
  DanglingClientConnection(PlatformInterface* platform, NetworkInterface* network, Delegate* delegate,
                           CertChainDelegate* cert_delegate, const KutConfig* config,
                           ZeroRttHandshakeHelper* zero_rtt_helper, const KeyExchangePrivateKeySource* key_source);
  ~DanglingClientConnection() override;

  void SetFromConfig(const KutConfig& config);
  // False when the attempt cannot start.
  bool Connect(const NetworkAddress& peer, ConnectParams params);

  bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                            const InitialPacket& packet) override;
  bool ProcessDataPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                         memory::MemSlice packet) override;
  // One delegate is held at a time: registering another replaces it, and later reports go to the
  // new one.
  void RegisterDelegate(Delegate* delegate) override { delegate_ = delegate; }
  // Returns a reference to the member, not a copy: it follows later changes and is valid only
  // while the connection lives.
  const Optional<uint64_t>& connection_id() const override { return connection_id_; }
  uint64_t GetContext() const override { return context_; }

  ConnectionState state() const { return state_; }
  const InitialPacket& client_hello() const { return client_hello_; }
  uint32_t copies() const { return copies_; }
  uint64_t cached_bytes() const { return cached_packets_.counted_bytes(); }
  Perspective perspective() const { return perspective_; }

 private:
  void ResetState();
  bool SetUpCrypto();
  bool SendClientHello(NetworkInterface* network, const NetworkAddress& peer, bool rebuild);
  bool SendClientResponse(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                          const InitialPacket& answered);
  bool SendClientResponse(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer);
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                       const InitialPacket* answered, Optional<ErrorEventType> error);
  // The local address is optional because Connect and SendClientHello know only the peer's.
  bool Send(NetworkInterface* network, const Optional<NetworkAddress>& self, const NetworkAddress& peer,
            InitialPacket* packet, uint32_t count);
  void UpdateRetransmissionAlarm();
  void OnRetransmissionTimeout();
  void TimeToReconnect();
  bool DoHandshakeWhenUnconnected(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                  const InitialPacket& packet);
  bool DoHandshakeWhenSynSent(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                              const InitialPacket& packet);
  bool DoHandshakeWhenSynReceived(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                  const InitialPacket& packet);
  bool MaybeEstablishConnection(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                const InitialPacket& own_hello, const InitialPacket& syn, const InitialPacket& last,
                                bool send_response);
  bool MaybeEstablishedConnectionInZeroRtt(const NetworkAddress& peer);
  void HandOffZeroRtt(const NetworkAddress& peer);
  bool OnPeerReset(const NetworkAddress& peer, const InitialPacket& packet);
  bool IsValidPktToCache(const memory::MemSlice& packet) const;
  bool enable_strictly_handshake_check() const;
  std::string Prefix() const;

  Delegate* delegate_;
  CertChainDelegate* cert_delegate_;
  KutConfig config_;
  PlatformInterface* platform_;
  NetworkInterface* network_;
  const Clock* clock_;
  Random* random_;
  std::vector<uint8_t> early_data_;
  uint16_t version_ = 0;
  uint8_t disguise_type_ = 0;
  ConnectionState state_ = kUnconnected;
  std::unique_ptr<base::Alarm> retransmission_alarm_;
  std::unique_ptr<base::Alarm> reconnect_alarm_;
  std::unique_ptr<base::Alarm> handshake_timeout_alarm_;
  // The handshake time-out is told only once the peer's datagrams that waited when it was reached were read.
  BoundVerdict handshake_verdict_;
  std::unique_ptr<base::Alarm> zero_rtt_alarm_;
  uint32_t tries_ = 0;
  // Three is also the upper limit that the server side puts on a configured number of copies.
  uint32_t copies_ = 3;
  time::Time start_time_;
  std::string hostname_;
  std::unique_ptr<CryptoClientConfig> crypto_config_;
  std::unique_ptr<ProofVerifier> proof_verifier_;
  std::unique_ptr<CachedCertChainPieces> cert_pieces_;
  std::unique_ptr<CrypterPair> crypters_;
  Optional<uint64_t> connection_id_;
  // The server compares later initial packets with the hello it stored: an equal one is ignored as
  // a duplicate, while a different SYN without ACK is reported as a reconnect.
  InitialPacket client_hello_;
  InitialPacket peer_hello_;
  // The server accepts a response only if it repeats the packet number of the client hello and
  // acknowledges a number in the range of the server hello.
  InitialPacket client_response_;
  CachedDataPackets cached_packets_;
  NetworkAddress peer_;
  bool explicit_perspective_ = false;
  // The server end takes the other role: kServer by default, and kClient when the hello carries
  // kP2PP with a value other than 0.
  Perspective perspective_ = kClient;
  std::vector<uint8_t> options_;
  uint64_t context_ = 0;
  // Empty at first, because an attempt starts without a known local address.
  Optional<NetworkAddress> self_;
  bool zero_rtt_enabled_ = false;
  ZeroRttHandshakeHelper* zero_rtt_helper_;
  const KeyExchangePrivateKeySource* key_source_;
  time::Time response_time_;
  // Starts negative, which no measured delay is. The server side reads its own negative delay as
  // not fixed yet and uses a random, growing one instead.
  time::Time::Delta fixed_retransmission_delay_ = time::Time::Delta::FromMicroseconds(-1);
};

}  // namespace kut
}  // namespace kelto

/*
 * Holds what a server keeps for one peer between the client hello and an established connection.
 * The shared key and the proof are asked for separately, and each has its own pending flag,
 * request method and result method. MaybePrepareServerHelloAndSend is where the two paths meet.
 * Two alarms belong to the object: one handed in through the constructor for the handshake as a
 * whole, the other for the server hello. Collaborators held as raw pointers are borrowed and have
 * to outlive the object.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/base/scoped_refptr.h"
#include "engine/kut/crypto/server/key_exchange_manager.h"
#include "engine/kut/crypto/server/proof_source.h"
#include "engine/kut/crypto/server/server_config_cache.h"
#include "engine/kut/network/bound_verdict.h"
#include "engine/kut/network/handshake/cached_data_packets.h"
#include "engine/kut/network/handshake/dangling_connection_interface.h"
#include "engine/utils/tools/alarm.h"

namespace kelto {
namespace kut {

class Clock;
class PlatformInterface;
class Random;

// The server's side of a handshake: checks the client hello, gathers the shared key and the proof (either may come
// later), sends and repeats the server hello, and hands the result to its delegate on the client's response.
class DanglingServerConnection : public DanglingConnectionInterface {
 public:
  // Takes the timeout alarm. The manager, proof source and cache may be null.
  DanglingServerConnection(Delegate* delegate, CertChainDelegate* cert_delegate, base::Alarm* timeout_alarm,
                           time::Time start, const time::Time::Delta& timeout, const NetworkAddress& peer,
                           PlatformInterface* platform, NetworkInterface* network, bool crypto_mandatory,
                           KeyExchangeManager* key_exchange_manager, scoped_refptr<ProofSource> proof_source,
                           ServerConfigCache* server_config_cache, const NetworkAddress& self);
  ~DanglingServerConnection() override;

  void SetFromConfig(const KutConfig& config);

  bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                            const InitialPacket& packet) override;
  bool ProcessDataPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                         memory::MemSlice packet) override;
  // Replaces the delegate given to the constructor. The pointer is stored unchecked and without
  // ownership, so its target has to stay alive for as long as it is registered here.
  void RegisterDelegate(Delegate* delegate) override { delegate_ = delegate; }
  const Optional<uint64_t>& connection_id() const override { return connection_id_; }
  // Server handshakes have no caller context, so SingleConnectionAcceptor::OnHandshakeError passes
  // 0 to its event for them.
  uint64_t GetContext() const override { return 0; }

  const InitialPacket& client_hello() const { return client_hello_; }
  // Refers to the live vector, so copy it if the list must survive later sends or this object.
  const std::vector<InitialPacket>& sent_hellos() const { return sent_hellos_; }
  uint64_t copies() const { return copies_; }

 private:
  // As nested classes, the two callbacks may call the private OnSharedKeyCalculated and
  // OnProofGot.
  class SharedKeyCallback;
  class ProofCallback;

  bool ProcessClientHello(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                          const InitialPacket& hello);
  bool MaybeRequestSharedKeyCalc(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer);
  bool MaybeRequestProofSource(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer);
  // Unlike the request methods, the two result methods get no network argument, which leaves
  // network_ for any sending they lead to.
  void OnSharedKeyCalculated(bool ok, std::string key, const NetworkAddress& self, const NetworkAddress& peer,
                             uint32_t number);
  void OnProofGot(bool ok, const std::vector<std::string>& chain, const std::string& signature,
                  const NetworkAddress& self, const NetworkAddress& peer, uint32_t number);
  void MaybePrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& self,
                                      const NetworkAddress& peer);
  void PrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer);
  void SendServerHello(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                       InitialPacket* packet, uint64_t count);
  void UpdateServerHelloAlarm();
  void OnServerHelloTimeout();
  uint32_t server_hello_piece_count() const;
  bool IsValidAck(const InitialPacket& packet) const;
  bool OnClientResponse(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                        const InitialPacket& packet);
  bool MaybeEstablishConnection(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                HandshakeType type, const InitialPacket& packet);
  void OnPeerReset(const NetworkAddress& peer, const InitialPacket& packet);
  void SendResetPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                       const InitialPacket* answered, ErrorEventType error);
  std::string Prefix() const;

  Delegate* delegate_;
  CertChainDelegate* cert_delegate_;
  NetworkAddress peer_;
  std::unique_ptr<base::Alarm> timeout_alarm_;
  // The handshake time-out is told only once the peer's datagrams that waited when it was reached were read.
  BoundVerdict handshake_verdict_;
  time::Time start_time_;
  // While this points at the object itself, the reference count cannot reach zero, so it has to be
  // reset before the object can be destroyed through shared ownership.
  std::shared_ptr<DanglingServerConnection> self_reference_;
  Random* random_;
  const Clock* clock_;
  NetworkInterface* network_;
  // A plain copy, so a handshake already under way does not see a later change of the helper's
  // flag.
  bool crypto_mandatory_;
  KeyExchangeManager* key_exchange_manager_;
  // Counted, unlike the raw manager and cache pointers around it: if the helper swaps in a new
  // proof source, this handshake keeps its old one alive.
  scoped_refptr<ProofSource> proof_source_;
  ServerConfigCache* server_config_cache_;
  uint64_t copies_ = 3;
  InitialPacket client_hello_;
  std::unique_ptr<InitialPacket> last_server_hello_;
  CachedDataPackets cached_packets_;
  KutTagValueMap server_config_;
  bool ok_ = true;
  // True from construction on, so the key counts as outstanding even before a calculation was
  // requested; proof_pending_ starts the same way.
  bool shared_key_pending_ = true;
  std::string premaster_;
  bool proof_pending_ = true;
  std::vector<std::string> chain_;
  std::string signature_;
  KutConfig config_;
  uint32_t retries_ = 0;
  std::unique_ptr<base::Alarm> server_hello_alarm_;
  std::vector<InitialPacket> sent_hellos_;
  NetworkAddress self_;
  Optional<uint64_t> connection_id_;
  // Starts at -1 microsecond, a value no real delay can have, which keeps it distinct from a delay
  // of zero.
  time::Time::Delta fixed_repeat_delay_ = time::Time::Delta::FromMicroseconds(-1);
};

}  // namespace kut
}  // namespace kelto

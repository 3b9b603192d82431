/*
 * Answers a client hello and carries the server's side of the handshake up to the hand-off to its
 * delegate. The hello starts up to two requests, for the shared key and for the certificate proof;
 * each good result clears its pending flag, and the server hello goes out when no flag is left.
 * After that a client response, a data packet or an accepted zero-RTT hello leads to
 * MaybeEstablishConnection, which derives the keys and passes everything on. These steps share the
 * stored client hello, the copied server configuration and last_server_hello_, which also marks
 * that a hello has been sent.
 */
#include "engine/kut/network/handshake/dangling_server_connection.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/handshake/crypto_handshake_utils.h"
#include "engine/kut/network/handshake/handshake_packets.h"
#include "engine/kut/network/handshake/handshake_tags.h"
#include "engine/kut/network/handshake/packet_writer_impl.h"
#include "engine/kut/network/platform_interface.h"

namespace kelto {
namespace kut {

// Calls Prefix(), so it works only in members of the connection; the callback classes use KUT_LOG,
// as they may have no connection left to ask.
#define PEER_LOG(severity) KUT_LOG(severity) << Prefix()

namespace {

using time::Time;

// A missing tag and a tag with an empty value look the same to the caller.
std::string TagOrEmpty(const InitialPacket& packet, uint32_t tag) {
  strings::StringPiece value;
  return packet.get_tag(tag, &value) ? value.as_string() : std::string();
}

}  // namespace

// Results come back through weak references: one for a connection already gone is dropped.
class DanglingServerConnection::SharedKeyCallback : public KeyExchangeManager::SharedKeyCallback {
 public:
  // The addresses are held by value because the result can come after the requesting call has
  // returned. The number is that of the hello the request was made for, so a result for another
  // hello can be told apart.
  SharedKeyCallback(std::weak_ptr<DanglingServerConnection> connection, NetworkAddress self, NetworkAddress peer,
                    uint32_t number)
      : connection_(std::move(connection)), self_(std::move(self)), peer_(std::move(peer)), number_(number) {}

  void OnSharedKeyCalculated(bool ok, std::string key) override {
    // The deleter behind this shared_ptr does nothing: a successful lock shows that the connection
    // still exists but does not prolong its life.
    std::shared_ptr<DanglingServerConnection> connection = connection_.lock();
    if (!connection) {
      KUT_LOG(1) << "the shared key is calculated but now that connection does not exist, drop it";
      return;
    }
    connection->OnSharedKeyCalculated(ok, std::move(key), self_, peer_, number_);
  }

 private:
  std::weak_ptr<DanglingServerConnection> connection_;
  NetworkAddress self_;
  NetworkAddress peer_;
  uint32_t number_;
};

// Follows the scheme of SharedKeyCallback for the proof: weak reference, copied addresses and the
// number of the hello.
class DanglingServerConnection::ProofCallback : public ProofSource::Callback {
 public:
  ProofCallback(std::weak_ptr<DanglingServerConnection> connection, NetworkAddress self, NetworkAddress peer,
                uint32_t number)
      : connection_(std::move(connection)), self_(std::move(self)), peer_(std::move(peer)), number_(number) {}

  void Run(bool ok, const std::vector<std::string>& chain, const std::string& signature) override {
    std::shared_ptr<DanglingServerConnection> connection = connection_.lock();
    if (!connection) {
      KUT_LOG(1) << "the proof is got but now that connection does not exist, drop it";
      return;
    }
    connection->OnProofGot(ok, chain, signature, self_, peer_, number_);
  }

 private:
  std::weak_ptr<DanglingServerConnection> connection_;
  NetworkAddress self_;
  NetworkAddress peer_;
  uint32_t number_;
};

// The time-out is armed at once, so it covers the wait for key and proof as well as the wait for
// the client. self_reference_ has an empty deleter and owns nothing; it exists so that weak
// references made from it expire when the connection is destroyed.
DanglingServerConnection::DanglingServerConnection(Delegate* delegate, CertChainDelegate* cert_delegate,
                                                   base::Alarm* timeout_alarm, Time start, const Time::Delta& timeout,
                                                   const NetworkAddress& peer, PlatformInterface* platform,
                                                   NetworkInterface* network, bool crypto_mandatory,
                                                   KeyExchangeManager* key_exchange_manager,
                                                   scoped_refptr<ProofSource> proof_source,
                                                   ServerConfigCache* server_config_cache, const NetworkAddress& self)
    : delegate_(delegate),
      cert_delegate_(cert_delegate),
      peer_(peer),
      timeout_alarm_(timeout_alarm),
      handshake_verdict_(platform),
      start_time_(start),
      self_reference_(this, [](DanglingServerConnection*) {}),
      random_(platform->GetRandom()),
      clock_(platform->GetClock()),
      network_(network),
      crypto_mandatory_(crypto_mandatory),
      key_exchange_manager_(key_exchange_manager),
      proof_source_(std::move(proof_source)),
      server_config_cache_(server_config_cache),
      server_hello_alarm_(platform->CreateAlarm(nullptr)),
      self_(self) {
  server_hello_alarm_->SetCallback(&DanglingServerConnection::OnServerHelloTimeout, this);
  timeout_alarm_->SetCallback([this] {
    // A client response that waits on the socket is read before the verdict, and its hand-off ends the wait.
    handshake_verdict_.Request([this] {
      if (delegate_ != nullptr) delegate_->OnHandshakeError(this, peer_, kHandshakeTimedOut);
    });
  });
  // The deadline counts from start and not from now, so time that passed before construction is
  // part of the bound.
  timeout_alarm_->Update(start + timeout, Time::Delta::FromMilliseconds(1));
  KUT_LOG(1) << "create dangling server connection " << this;
}

DanglingServerConnection::~DanglingServerConnection() {
  KUT_LOG(1) << "destroy dangling server connection " << this;
}

std::string DanglingServerConnection::Prefix() const { return "[remote:" + peer_.ToDebugString() + "] "; }

// Keeps copies_ between 1 and 3: a configured 7 becomes 3, and 0 becomes 1, because with 0 the
// send loop would not run at all. Without a configured value copies_ stays as it was.
void DanglingServerConnection::SetFromConfig(const KutConfig& config) {
  if (config.initial_packet_copies) {
    copies_ = std::min<uint64_t>(*config.initial_packet_copies, 3);
    if (copies_ == 0) copies_ = 1;
  }
}

// The order of the checks matters. A reset is looked at first because it can come at any stage. A
// hello is stored before there is anything to compare with; flags of 0 mean none is stored, since
// an accepted one has kSyn set. A new SYN is checked before last_server_hello_, so that a client
// that starts over is not refused while the key is still being calculated.
bool DanglingServerConnection::ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self,
                                                    const NetworkAddress& peer, const InitialPacket& packet) {
  if (packet.flags() & kRst) {
    OnPeerReset(peer, packet);
    return false;
  }
  if (client_hello_.flags() == 0) return ProcessClientHello(network, self, peer, packet);
  if (packet == client_hello_) {
    PEER_LOG(0) << "duplicate client hello, ignore " << packet << ", client hello " << client_hello_;
    return false;
  }
  if ((packet.flags() & kSyn) && (packet.flags() & kAck) == 0) {
    PEER_LOG(1) << "new syn " << packet << " found in client response, start reconnection";
    if (delegate_ != nullptr) delegate_->OnClientReconnect(network, self, peer, packet);
    return false;
  }
  if (!last_server_hello_) {
    PEER_LOG(1) << "initial packet received when calculating the shared key and it is not a client hello, reply rst";
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return false;
  }
  return OnClientResponse(network, self, peer, packet);
}

// Stores the hello before it asks for key or proof, because a result may arrive inside the request
// and its handler compares numbers with client_hello_. True means that neither request has failed
// so far; the server hello may still be waiting for a result.
bool DanglingServerConnection::ProcessClientHello(NetworkInterface* network, const NetworkAddress& self,
                                                  const NetworkAddress& peer, const InitialPacket& hello) {
  if ((hello.flags() & (kSyn | kAck)) != kSyn) {
    PEER_LOG(1) << "invalid ack from new client hello, response rst";
    SendResetPacket(network, self, peer, &hello, kInvalidHandshake);
    return false;
  }
  // config_ takes in the client's options. SetFromConfig reads the number of copies from it, and
  // the hand-off passes it on as the peer's configuration.
  if (!hello.options().empty()) config_.SerializeFrom(hello.options());
  SetFromConfig(config_);
  client_hello_ = hello;
  if (HasConnectionId(hello)) connection_id_ = hello.connection_id();
  // The key request has to come first, because it fills server_config_, which the proof request
  // serializes. The send call below serves a hello that needs neither result, and does nothing if
  // a result handler has already sent the server hello.
  if (MaybeRequestSharedKeyCalc(network, self, peer) && MaybeRequestProofSource(network, self, peer)) {
    MaybePrepareServerHelloAndSend(network, self, peer);
    return true;
  }
  return false;
}

// Without kCPTO there is no key to wait for, and the handshake goes on without crypto unless it is
// mandatory. With it, the client's block must hold kPUBS, kKEXS and kAEAD, and a server
// configuration must exist for that pair of key exchange and algorithm; otherwise a reset ends the
// attempt.
bool DanglingServerConnection::MaybeRequestSharedKeyCalc(NetworkInterface* network, const NetworkAddress& self,
                                                         const NetworkAddress& peer) {
  shared_key_pending_ = HasTag(client_hello_, kCPTO);
  if (!shared_key_pending_) {
    if (!crypto_mandatory_) return true;
    PEER_LOG(1) << "receive non-crypto handshake while crypto is mandatory, reply rst. " << client_hello_;
    SendResetPacket(network, self, peer, &client_hello_, kInvalidHandshake);
    return false;
  }
  if (key_exchange_manager_ == nullptr) {
    PEER_LOG(1) << "client demand crypto while it is not supported, reply rst. " << client_hello_;
    SendResetPacket(network, self, peer, &client_hello_, kInvalidHandshake);
    return false;
  }
  strings::StringPiece bytes, client_public;
  KutTagValueMap block;
  uint32_t kex = 0, aead = 0;
  client_hello_.get_tag(kCPTO, &bytes);
  if (!block.SerializeFrom(bytes) || !block.get_tag(kPUBS, &client_public) || !block.get_tag(kKEXS, &kex) ||
      !block.get_tag(kAEAD, &aead)) {
    PEER_LOG(1) << "not enough info in client hello: " << client_hello_ << ", client config: " << block;
    SendResetPacket(network, self, peer, &client_hello_, kInvalidCryptoHandshake);
    return false;
  }
  const KutTagValueMap* config = server_config_cache_ ? server_config_cache_->GetServerConfig(kex, aead) : nullptr;
  if (config == nullptr) {
    PEER_LOG(1) << "not enough info in client hello: " << client_hello_;
    SendResetPacket(network, self, peer, &client_hello_, kInvalidCryptoHandshake);
    return false;
  }
  // A copy, so that the proof, the server hello and the key derivation work from the same
  // configuration even if the cache changes in between.
  server_config_ = *config;
  key_exchange_manager_->CalculateSharedKeyPreferAsync(
      kex, client_public.as_string(),
      std::make_unique<SharedKeyCallback>(self_reference_, self, peer, client_hello_.packet_number()));
  // OnSharedKeyCalculated clears ok_ on failure. If it ran inside the call above, the failure
  // shows here; if the result is still to come, ok_ tells nothing about it.
  return ok_;
}

// Handles a result that comes inside the request or later. It replies through network_, because
// the callback carries the addresses but no network interface.
void DanglingServerConnection::OnSharedKeyCalculated(bool ok, std::string key, const NetworkAddress& self,
                                                     const NetworkAddress& peer, uint32_t number) {
  if (number != client_hello_.packet_number()) {
    ok_ = false;
    PEER_LOG(1) << "the shared key is calculated but the connection from " << peer.ToDebugString()
                << " is not the original one, drop it";
    return;
  }
  if (!ok) {
    ok_ = false;
    PEER_LOG(1) << "fail to caculate premaster key";
    SendResetPacket(network_, self, peer, &client_hello_, kInvalidCryptoComputeSharedKey);
    return;
  }
  PEER_LOG(0) << "the shared key is calculated. got all data needed for server hello: "
              << (proof_pending_ && HasTag(client_hello_, kPDMD) ? "false" : "true");
  // The key is stored before the next call, because with no proof pending that call sends the
  // hello and, for zero RTT, derives the keys from premaster_ at once.
  premaster_ = std::move(key);
  shared_key_pending_ = false;
  MaybePrepareServerHelloAndSend(network_, self, peer);
}

// A client that sends no kPDMD gets a server hello with neither signature nor certificate pieces.
// One that does must also name the host in kSNI, since the proof source is asked by host name.
bool DanglingServerConnection::MaybeRequestProofSource(NetworkInterface* network, const NetworkAddress& self,
                                                       const NetworkAddress& peer) {
  proof_pending_ = HasTag(client_hello_, kPDMD);
  if (!proof_pending_) return true;
  if (!proof_source_) {
    PEER_LOG(1) << "not found proof source for client proof demand";
    SendResetPacket(network, self, peer, &client_hello_, kInvalidProofDemand);
    return false;
  }
  strings::StringPiece hostname;
  if (!client_hello_.get_tag(kSNI, &hostname)) {
    PEER_LOG(1) << "fail to get hostname from client hello: " << client_hello_;
    SendResetPacket(network, self, peer, &client_hello_, kInvalidProofDemand);
    return false;
  }
  std::string hello_bytes = SerializedBytes(client_hello_);
  std::string config_bytes = SerializedBytes(server_config_);
  proof_source_->GetProof(self, hostname.as_string(), config_bytes,
                          std::make_unique<ProofCallback>(self_reference_, self, peer, client_hello_.packet_number()),
                          hello_bytes);
  return ok_;
}

// Mirrors OnSharedKeyCalculated: a result for another hello is dropped without a reset, a failure
// is answered with one, and a good result is stored before the send call, which may build the
// hello from chain_ and signature_ right away.
void DanglingServerConnection::OnProofGot(bool ok, const std::vector<std::string>& chain,
                                          const std::string& signature, const NetworkAddress& self,
                                          const NetworkAddress& peer, uint32_t number) {
  if (number != client_hello_.packet_number()) {
    ok_ = false;
    PEER_LOG(1) << "the proof is got but the connection from " << peer.ToDebugString()
                << " is not the original one, drop it";
    return;
  }
  if (!ok) {
    ok_ = false;
    PEER_LOG(1) << "fail to get proof";
    SendResetPacket(network_, self, peer, &client_hello_, kInvalidProofDemand);
    return;
  }
  PEER_LOG(0) << "the proof is got. got all data needed for server hello: " << (shared_key_pending_ ? "false" : "true");
  chain_ = chain;
  signature_ = signature;
  proof_pending_ = false;
  MaybePrepareServerHelloAndSend(network_, self, peer);
}

void DanglingServerConnection::MaybePrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& self,
                                                              const NetworkAddress& peer) {
  // ProcessClientHello and both result handlers come through here, so one handshake can pass
  // several times; once a hello has been sent, last_server_hello_ stops a second one.
  if (shared_key_pending_ || proof_pending_ || last_server_hello_) return;
  PrepareServerHelloAndSend(network, self, peer);
}

// The proof decides the form of the hello. Without one, or with a single certificate piece,
// copies_ copies of one packet go out. With more pieces, each travels once in a packet of its own,
// and surplus pieces take the place of copies.
void DanglingServerConnection::PrepareServerHelloAndSend(NetworkInterface* network, const NetworkAddress& self,
                                                         const NetworkAddress& peer) {
  PEER_LOG(0) << "Got all the data we need, reply syn|ack";
  InitialPacket hello(random_->RandUint32() & kInitialPacketNumberMask, client_hello_.version(),
                      client_hello_.packet_number());
  hello.set_flags(kAck | kSyn);
  if (HasConnectionId(client_hello_)) hello.set_connection_id(client_hello_.connection_id());
  if (HasTag(client_hello_, kCPTO)) CryptoHandshakeUtils::FillCryptoInfo(server_config_, &hello);
  if (!HasTag(client_hello_, kPDMD)) {
    SendServerHello(network, self, peer, &hello, 0);
    sent_hellos_.push_back(hello);
  } else {
    if (HasTag(client_hello_, kCCS)) PEER_LOG(1) << "Client has common chain set";
    if (HasTag(client_hello_, kCCRT)) PEER_LOG(1) << "Client has cached certificates";
    uint32_t length = 0;
    std::vector<std::string>* chain = &chain_;
    // One branch is a temporary, so the conditional yields a copy in either case, and the
    // reference keeps that copy alive to the end of the block. A missing delegate shows up as an
    // empty list, just like a failed compression.
    const std::vector<std::string>& pieces = cert_delegate_ == nullptr
                                                 ? std::vector<std::string>()
                                                 : cert_delegate_->GetCompressedChain(
                                                       chain, TagOrEmpty(client_hello_, kCCS),
                                                       TagOrEmpty(client_hello_, kCCRT), &length);
    // A hello without its certificate piece cannot be verified: refuse as a failed proof.
    if (pieces.empty() || length > 0xFFFF) {
      PEER_LOG(1) << "fail to get proof";
      SendResetPacket(network, self, peer, &client_hello_, kInvalidProofDemand);
      return;
    }
    hello.set_tag(kPROF, signature_);
    size_t n = pieces.size();
    if (n < 2) {
      // The length sits in the upper 16 bits of kPEID, which is why one above 0xFFFF was refused.
      // With one piece and index 0, a length of 900 gives 0x03840001.
      hello.set_tag(kPEID, static_cast<uint32_t>(n | (length << 16)));
      hello.set_tag(kCRT, pieces[0]);
      SendServerHello(network, self, peer, &hello, 0);
      sent_hellos_.push_back(hello);
    } else {
      size_t h = n / 2;
      // The client needs count / 2 pieces, so h is the least that is sent, and each further copy
      // adds half of h. With 10 pieces h is 5: one copy sends 5, two send 5 + 5 / 2 = 7, three
      // send all 10. With 5 pieces and three copies, 2 + 4 / 2 = 4 go out.
      size_t m = std::min<size_t>(n, h + ((copies_ - 1) * h) / 2);
      uint32_t number = hello.packet_number();
      for (size_t i = 0; i < m; ++i) {
        InitialPacket piece(number, client_hello_.version(), client_hello_.packet_number());
        piece.set_flags(kAck | kSyn);
        if (HasConnectionId(client_hello_)) piece.set_connection_id(client_hello_.connection_id());
        if (HasTag(client_hello_, kCPTO)) CryptoHandshakeUtils::FillCryptoInfo(server_config_, &piece);
        piece.set_tag(kPROF, signature_);
        piece.set_tag(kPEID, static_cast<uint32_t>(n | (i << 8) | (length << 16)));
        piece.set_tag(kCRT, pieces[i]);
        SendServerHello(network, self, peer, &piece, 1);
        sent_hellos_.push_back(piece);
        // Consecutive numbers let IsValidAck accept an answer to an earlier piece as well as to
        // the last one; the mask makes the count wrap to 0.
        number = (number + 1) & kInitialPacketNumberMask;
      }
    }
  }
  // Armed before the zero-RTT hand-off below, which cancels it; in the other order the alarm would
  // keep running after the hand-off.
  UpdateServerHelloAlarm();
  // Copies the last packet sent, whose number is the upper end of the range that IsValidAck
  // accepts. It must be set before MaybeEstablishConnection, which dereferences it.
  last_server_hello_ = std::make_unique<InitialPacket>(sent_hellos_.back());
  if (HasTag(client_hello_, k0RTT)) {
    if (HasTag(client_hello_, kCPTO)) {
      strings::StringPiece client_scid, server_scid;
      // The client can only have used this server's configuration for its early keys if both kSCID
      // values agree. On a mismatch just the early hand-off is skipped: the hello is already out,
      // and the handshake goes on as one RTT.
      if (!client_hello_.get_tag(kSCID, &client_scid) || !server_config_.get_tag(kSCID, &server_scid) ||
          client_scid != server_scid) {
        PEER_LOG(1) << "ignore zero rtt because scid not match";
        return;
      }
    }
    MaybeEstablishConnection(network, self, peer, kZeroRtt, client_hello_);
  }
}

// Sends resets as well as hellos. A count of 0 stands for copies_. The packet is serialized once,
// but each copy needs a new span because the span is moved into the send. Nothing is sent if
// serializing fails.
void DanglingServerConnection::SendServerHello(NetworkInterface* network, const NetworkAddress& self,
                                               const NetworkAddress& peer, InitialPacket* packet, uint64_t count) {
  memory::MemSlice slice;
  if (!packet->SerializeTo(&slice)) return;
  if (count == 0) count = copies_;
  for (uint64_t i = 0; i < count; ++i) {
    memory::MemSliceSpan span;
    span.EmplaceBack(slice);
    network->SendBuffer(self, peer, std::move(span));
  }
}

void DanglingServerConnection::UpdateServerHelloAlarm() {
  Time::Delta delay = fixed_repeat_delay_;
  if (delay < Time::Delta::Zero()) {
    // Draws a base of 150 to 249 ms and doubles it for each retry up to the shift limit: a draw of
    // 50 gives 200 ms at first, and 400 ms after one retry if the limit allows it.
    int64_t base_us = static_cast<int64_t>(random_->RandUint32() % 100) * 1000 + 150000;
    delay = Time::Delta::FromMicroseconds(base_us << std::min(retries_, kMaxBackoffShift));
  }
  server_hello_alarm_->Update(clock_->Now() + delay, Time::Delta::FromMilliseconds(1));
}

// While no fixed delay is set, the whole hello is repeated, since the server does not know which
// pieces were lost, and retries_ grows to lengthen the next wait. Once a data packet has fixed the
// delay, only the last packet is repeated to ask for the response, with no further growth.
void DanglingServerConnection::OnServerHelloTimeout() {
  if (fixed_repeat_delay_ < Time::Delta::Zero()) {
    for (InitialPacket& hello : sent_hellos_) {
      hello.set_tag(kREXF, strings::StringPiece());
      SendServerHello(network_, self_, peer_, &hello, 1);
    }
    ++retries_;
  } else if (last_server_hello_) {
    last_server_hello_->set_tag(kREXF, strings::StringPiece());
    SendServerHello(network_, self_, peer_, last_server_hello_.get(), 1);
  }
  UpdateServerHelloAlarm();
}

// A hello without kPEID is a single packet, so the range in IsValidAck shrinks to one number.
uint32_t DanglingServerConnection::server_hello_piece_count() const {
  uint32_t peid = 0;
  if (!last_server_hello_ || !last_server_hello_->get_tag(kPEID, &peid)) return 1;
  return peid & 0xFF;
}

// Masked distances keep the test right when the numbers wrap. With last 1 and 4 pieces, first is
// 0xFFFFFE and span is 3: an ack of 0xFFFFFF lies 2 behind and passes, while an ack of 2 lies
// 0xFFFFFF behind and fails.
bool DanglingServerConnection::IsValidAck(const InitialPacket& packet) const {
  if (!last_server_hello_ || (packet.flags() & kAck) == 0) return false;
  uint32_t last = last_server_hello_->packet_number();
  uint32_t acked = packet.acked() & kInitialPacketNumberMask;
  uint32_t first = (last - server_hello_piece_count() + 1) & kInitialPacketNumberMask;
  // Serial distances in 24 bits: the ack lies in [first, last].
  uint32_t behind_last = (last - acked) & kInitialPacketNumberMask;
  uint32_t span = (last - first) & kInitialPacketNumberMask;
  return behind_last <= span;
}

// A response carries the same packet number as the client hello and acknowledges the server hello.
// If either does not fit, the reset also reports the error to the delegate.
bool DanglingServerConnection::OnClientResponse(NetworkInterface* network, const NetworkAddress& self,
                                                const NetworkAddress& peer, const InitialPacket& packet) {
  if (packet.packet_number() != client_hello_.packet_number()) {
    PEER_LOG(1) << "client response " << packet << " pkt no not same with client hello " << client_hello_
                << " response rst";
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return false;
  }
  if (!IsValidAck(packet)) {
    PEER_LOG(1) << "ack sequence not valid, response rst";
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return false;
  }
  PEER_LOG(0) << "handshake complete, establish connection";
  return MaybeEstablishConnection(network, self, peer, kOneRtt, packet);
}

// Expects last_server_hello_ to be set, which its three callers see to. The packet is the client's
// latest: the hello itself for zero RTT, the real response, or the one that ProcessDataPacket
// builds.
bool DanglingServerConnection::MaybeEstablishConnection(NetworkInterface* network, const NetworkAddress& self,
                                                        const NetworkAddress& peer, HandshakeType type,
                                                        const InitialPacket& packet) {
  std::unique_ptr<CrypterPair> crypters;
  // Keys are derived only if both hellos carry kCPTO; otherwise crypters stays null and is handed
  // on that way.
  if (HasTag(client_hello_, kCPTO) && last_server_hello_ && HasTag(*last_server_hello_, kCPTO)) {
    crypters = CryptoHandshakeUtils::DeriveCryptoPairForServer(premaster_, client_hello_, server_config_);
    if (!crypters) {
      PEER_LOG(1) << "derive crypto key fail, response reset";
      SendResetPacket(network, self, peer, &packet, kInvalidCryptoHandshake);
      return false;
    }
  }
  Perspective perspective = kServer;
  uint32_t peer_perspective = 0;
  // This end is kServer unless the client sends kP2PP with a value other than 0, which makes it
  // kClient.
  if (client_hello_.get_tag(kP2PP, &peer_perspective)) {
    perspective = peer_perspective == 0 ? kServer : kClient;
    PEER_LOG(1) << "explicit notified perspective by peer, set local " << "perspective to: "
                << Utils::PerspectiveToString(perspective);
  }
  Connection::InitialInfo info;
  // The hellos use up their numbers, so data starts at the next one, with 0 following the highest.
  // The client's response does not count, as it repeats the number of its hello.
  info.peer_initial_packet_number = PacketNumber((client_hello_.packet_number() + 1) & kInitialPacketNumberMask);
  info.self_initial_packet_number = PacketNumber((last_server_hello_->packet_number() + 1) & kInitialPacketNumberMask);
  // Zero RTT has no round trip to measure, so -1 stands for unknown. The one-RTT value runs from
  // start_time_ and so includes the waits for key and proof.
  info.initial_rtt = type == kOneRtt ? clock_->Now() - start_time_ : Time::Delta::FromMicroseconds(-1);
  if (HasConnectionId(packet)) info.connection_id = packet.connection_id();
  info.perspective = perspective;
  info.keep_statistics = true;
  uint32_t forged = 0;
  if (client_hello_.get_tag(kFGPT, &forged)) info.forged_protocol = static_cast<ForgedProtocolType>(forged & 0xFF);

  auto writer = std::make_unique<PacketWriterImpl>(network, self, peer);
  std::vector<uint8_t> received = packet.early_data();
  // Early data is decrypted with the number of the packet that carried it; without a decrypter it
  // is passed on as received.
  if (!received.empty() && crypters && crypters->decrypter) {
    received = CryptoHandshakeUtils::DecryptEarlyData(crypters.get(), packet.packet_number(), received);
  }
  std::vector<memory::MemSlice> cached = cached_packets_.Take();
  server_hello_alarm_->Cancel();
  // The handshake's bound ends with the handshake: the connection has bounds of its own.
  if (type == kOneRtt) {
    // Skipped after a zero-RTT hand-off, so the bound still runs while the client's answer is
    // outstanding.
    timeout_alarm_->Cancel();
    handshake_verdict_.Cancel();
  }
  delegate_->OnHandshakeFinished(std::move(writer), type, info, std::move(cached), std::move(config_), {},
                                 std::move(received), *last_server_hello_, packet, std::move(crypters), 0);
  return true;
}

// Before a server hello exists there is no number that a reset could acknowledge, so any reset
// ends the attempt. Afterwards it must acknowledge a number in the hello's range, so a stray or
// late reset is ignored.
void DanglingServerConnection::OnPeerReset(const NetworkAddress& peer, const InitialPacket& packet) {
  if (!last_server_hello_) {
    if (delegate_ != nullptr) delegate_->OnHandshakeError(this, peer, kResetByPeer);
    return;
  }
  if ((packet.flags() & kAck) && IsValidAck(packet)) {
    PEER_LOG(1) << "Recieve valid RST: " << packet << ", current server hello no: "
                << last_server_hello_->packet_number() << ", reset connection";
    if (delegate_ != nullptr) delegate_->OnHandshakeError(this, peer, kResetByPeer);
    return;
  }
  PEER_LOG(1) << "Recieve invalid RST: " << packet << ", current server hello no: "
              << last_server_hello_->packet_number() << ", ignore";
}

bool DanglingServerConnection::ProcessDataPacket(NetworkInterface* network, const NetworkAddress& self,
                                                 const NetworkAddress& peer, memory::MemSlice packet) {
  if (!last_server_hello_) {
    SendResetPacket(network, self, peer, nullptr, kInvalidDataPacket);
    return false;
  }
  // Cached ahead of both branches, so that this packet is among those that the hand-off passes to
  // the new connection.
  cached_packets_.Keep(packet);
  if (HasTag(client_hello_, kCPTO) && !HasTag(client_hello_, kNELD)) {
    // Only the first data packet brings on a repeat and fixes the delay; later ones are just
    // cached, so a burst of data does not cause a burst of hellos.
    if (fixed_repeat_delay_ >= Time::Delta::Zero()) return false;
    // The time since the start becomes the repeat interval: data that arrives after 120 ms makes
    // the hello go out every 120 ms.
    fixed_repeat_delay_ = clock_->Now() - start_time_;
    PEER_LOG(1) << "lost client response in crypto handshake," << " reqeust rexfer. Reset server hello timeout to "
                << fixed_repeat_delay_.ToMicroseconds() / 1000 << " ms";
    last_server_hello_->set_tag(kREXF, strings::StringPiece());
    SendServerHello(network, self, peer, last_server_hello_.get(), 1);
    UpdateServerHelloAlarm();
    return false;
  }
  // Builds the response that has not come, from the client hello's own options, early data and
  // connection id. It keeps the hello's packet number, so MaybeEstablishConnection can decrypt
  // that early data under the number it was sent with.
  InitialPacket response(client_hello_.packet_number(), client_hello_.version(), last_server_hello_->packet_number());
  response.set_flags(kAck);
  if (!client_hello_.options().empty()) response.set_opt(client_hello_.options());
  if (!client_hello_.early_data().empty()) response.set_early_data(client_hello_.early_data());
  if (HasConnectionId(client_hello_)) response.set_connection_id(client_hello_.connection_id());
  PEER_LOG(0) << "received data packet from dangling connection," << " try establish connection";
  return MaybeEstablishConnection(network, self, peer, kOneRtt, response);
}

// Sends one reset and then reports the error, so a caller only has to return. Without a packet to
// answer, kAck is left out because nothing is acknowledged. The connection id is added only if a
// stored client hello supplied one.
void DanglingServerConnection::SendResetPacket(NetworkInterface* network, const NetworkAddress& self,
                                               const NetworkAddress& peer, const InitialPacket* answered,
                                               ErrorEventType error) {
  InitialPacket reset(0, answered != nullptr ? answered->version() : 0,
                      answered != nullptr ? answered->packet_number() : 0);
  reset.set_flags(answered != nullptr ? (kRst | kAck) : kRst);
  if (connection_id_) reset.set_connection_id(*connection_id_);
  SendServerHello(network, self, peer, &reset, 1);
  if (delegate_ != nullptr) delegate_->OnHandshakeError(this, peer, error);
}

}  // namespace kut
}  // namespace kelto

/*
 * Drives the connecting end of a handshake, which may also meet another connecting end and then
 * settles which of the two acts as server. Connect prepares keys, options and alarms and sends a
 * hello. ProcessInitialPacket feeds replies through a state machine whose handlers share
 * client_hello_, peer_hello_, client_response_ and crypters_. Once keys and any demanded proof are
 * in order, MaybeEstablishConnection hands writer, keys and cached data packets to the delegate.
 * Alarms repeat the last message, restart after stray data, or end the wait. Connect has to come
 * first, since a packet met while unconnected is answered with a reset.
 */
#include "engine/kut/network/handshake/dangling_client_connection.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/rs_fec.h"
#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/network/handshake/crypto_handshake_utils.h"
#include "engine/kut/network/handshake/handshake_packets.h"
#include "engine/kut/network/handshake/packet_writer_impl.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace kut {

// Calls Prefix(), so it compiles only inside member functions that can reach it, not in the free
// helpers below.
#define PEER_LOG(severity) KUT_LOG(severity) << Prefix()

namespace {

using time::Time;

// False covers both a missing kCPTO tag and a block that does not parse, so callers cannot tell
// the two apart.
bool ReadBlock(const InitialPacket& packet, KutTagValueMap* block) {
  strings::StringPiece bytes;
  return packet.get_tag(kCPTO, &bytes) && block->SerializeFrom(bytes);
}

// 0 counts as client, any other value as server.
Optional<Perspective> PeerPerspective(const InitialPacket& packet) {
  // A missing tag gives an empty result rather than kClient, because the callers treat an unstated
  // role differently from a stated one.
  uint32_t value = 0;
  if (!packet.get_tag(kP2PP, &value)) return Optional<Perspective>();
  return Optional<Perspective>(value == 0 ? kClient : kServer);
}

Perspective Opposite(Perspective perspective) { return perspective == kClient ? kServer : kClient; }

}  // namespace

std::ostream& operator<<(std::ostream& os, ConnectionState state) {
  switch (state) {
    case kUnconnected:
      return os << "Unconnected";
    case kSynSent:
      return os << "Syn-sent";
    case kSynReceived:
      return os << "Syn-received";
  }
  return os;
}

// The key exchange may fail to be created here without any error from the constructor;
// key_exchange() is then null, which the connection checks before it derives keys.
DanglingClientConnection::CryptoClientConfig::CryptoClientConfig(const PrivateKey& key, uint32_t kex, uint32_t aead) {
  set_aead(aead);
  set_key_exchange(key, kex);
}

DanglingClientConnection::CryptoClientConfig::CryptoClientConfig(Random* random, uint32_t kex, uint32_t aead) {
  set_aead(aead);
  set_key_exchange(random, kex);
}

void DanglingClientConnection::CryptoClientConfig::set_key_exchange(const PrivateKey& key, uint32_t kex) {
  SetExchange(CreateLocalSynchronousKeyExchange(kex, key));
}

void DanglingClientConnection::CryptoClientConfig::set_key_exchange(Random* random, uint32_t kex) {
  SetExchange(CreateLocalSynchronousKeyExchange(kex, random));
}

// With a null exchange the method stops before the tags, so the map holds neither kPUBS nor kKEXS
// from this call. Otherwise both are taken from the same object, which keeps the advertised public
// value in step with the private half used for derivation.
void DanglingClientConnection::CryptoClientConfig::SetExchange(std::unique_ptr<SynchronousKeyExchange> exchange) {
  key_exchange_ = std::move(exchange);
  if (!key_exchange_) return;
  map_.set_tag(kPUBS, key_exchange_->public_value());
  map_.set_tag(kKEXS, key_exchange_->type());
}

// Gives 0 when the map has no kAEAD tag.
uint32_t DanglingClientConnection::CryptoClientConfig::aead() const {
  uint32_t aead = 0;
  map_.get_tag(kAEAD, &aead);
  return aead;
}

void DanglingClientConnection::CryptoClientConfig::set_nonce(strings::StringPiece nonce) { map_.set_tag(kNONC, nonce); }

// The first piece stored under an index wins: emplace leaves it in place and the result is false
// for a repeat. The caller treats false like an incomplete chain, so a repeated last piece does
// not start a second attempt to establish.
bool DanglingClientConnection::CachedCertChainPieces::AddPiece(uint8_t index, strings::StringPiece bytes) {
  return pieces_.emplace(index, bytes.as_string()).second;
}

// Empty until the set is complete. Half of the pieces count as data and half as repair for the
// decoder: a count of 4 gives k = 2 and m = 2, while a count of 0 or 1 gives k = 1 and m = 0, a
// single piece without repair.
std::string DanglingClientConnection::CachedCertChainPieces::PieceTogether() const {
  if (!complete()) return std::string();
  size_t k = count_ < 2 ? 1 : count_ / 2;
  size_t m = count_ < 2 ? 0 : count_ / 2;
  std::string chain = RsFecDecode(pieces_, k, m);
  // The decoder can return more bytes than the chain has, so the tail beyond the announced length
  // is cut before the result is decompressed. A shorter result is left as it is.
  if (chain.size() > length_) chain.resize(length_);
  return chain;
}

// The platform is used at once for clock, random source and alarms, so it must not be null,
// whereas a null config simply leaves the defaults. The alarms start without a callback and are
// bound in the body, once the members exist.
DanglingClientConnection::DanglingClientConnection(PlatformInterface* platform, NetworkInterface* network,
                                                   Delegate* delegate, CertChainDelegate* cert_delegate,
                                                   const KutConfig* config, ZeroRttHandshakeHelper* zero_rtt_helper,
                                                   const KeyExchangePrivateKeySource* key_source)
    : delegate_(delegate),
      cert_delegate_(cert_delegate),
      platform_(platform),
      network_(network),
      clock_(platform->GetClock()),
      random_(platform->GetRandom()),
      retransmission_alarm_(platform->CreateAlarm(nullptr)),
      reconnect_alarm_(platform->CreateAlarm(nullptr)),
      handshake_verdict_(platform),
      zero_rtt_helper_(zero_rtt_helper),
      key_source_(key_source) {
  KUT_LOG(1) << "create dangling client connection " << this;
  if (config != nullptr) SetFromConfig(*config);
  retransmission_alarm_->SetCallback(&DanglingClientConnection::OnRetransmissionTimeout, this);
  reconnect_alarm_->SetCallback(&DanglingClientConnection::TimeToReconnect, this);
}

DanglingClientConnection::~DanglingClientConnection() {
  KUT_LOG(1) << "destroy dangling client connection " << this;
}

std::string DanglingClientConnection::Prefix() const { return "[remote:" + peer_.ToDebugString() + "] "; }

void DanglingClientConnection::SetFromConfig(const KutConfig& config) {
  config_ = config;
  // Clamps the number of copies to 1 through 3: a configured 0 becomes 1 and a configured 9
  // becomes 3. An unset value leaves copies_ as it was.
  if (config_.initial_packet_copies) {
    copies_ = static_cast<uint32_t>(std::min<uint64_t>(*config_.initial_packet_copies, 3));
    if (copies_ == 0) copies_ = 1;
  }
  if (config_.enable_connection_id && *config_.enable_connection_id && disguise_type_ == 0) {
    // Zero is drawn again, so a generated id is never 0. Connect drops the id later if the attempt
    // uses a disguise type.
    uint64_t id = 0;
    while (id == 0) id = random_->RandUint64();
    connection_id_ = id;
  }
  if (config_.crypto_config) config_.crypto_config->mandatory = true;
}

bool DanglingClientConnection::enable_strictly_handshake_check() const {
  const Optional<bool>& strict = config_.builder_config.enable_strictly_handshake_check;
  return strict && *strict;
}

// Chooses the key exchange and AEAD and keeps or makes the crypto config for them; false when it cannot.
bool DanglingClientConnection::SetUpCrypto() {
  // Readiness of the platform crypto picks the default pair, and explicit settings then override
  // either half on its own. An override that names kAESG or kP256 while the platform is not ready
  // makes the whole setup fail instead of falling back.
  bool ready = platform_->IsCryptoReady();
  uint32_t aead = ready ? kAESG : kTAES;
  uint32_t kex = ready ? kP256 : kTIDH;
  if (config_.crypto_config->aead) aead = *config_.crypto_config->aead;
  if (config_.crypto_config->key_exchange) kex = *config_.crypto_config->key_exchange;
  if (!ready && (aead == kAESG || kex == kP256)) {
    PEER_LOG(2) << "[Config] crypto is not ready for crypto_config," << "key exchange: " << KutTagToString(kex)
                << ", aead: " << KutTagToString(aead);
    return false;
  }
  // A config that already matches both choices is kept, along with its key pair and nonce, so a
  // second Connect with the same settings does not generate new ones. A change of either half
  // replaces the whole config.
  if (!crypto_config_ || !crypto_config_->key_exchange() || crypto_config_->key_exchange()->type() != kex ||
      crypto_config_->aead() != aead) {
    if (key_source_ != nullptr) {
      // The shared pointer has to stay in scope while key is in use, because key points into the
      // store it holds. The first entry of the wanted type is taken; a missing or empty key fails
      // the setup rather than making a random one.
      std::shared_ptr<KeyExchangePrivateKeyStore> keys = key_source_->GetPrivateKeys();
      const PrivateKey* key = nullptr;
      for (const auto& entry : keys->keys()) {
        if (entry.first == kex) {
          key = &entry.second;
          break;
        }
      }
      if (key == nullptr || key->empty()) {
        PEER_LOG(2) << "[Config] not found key exchange: " << KutTagToString(kex) << " in private key source";
        return false;
      }
      crypto_config_ = std::make_unique<CryptoClientConfig>(*key, kex, aead);
      crypto_config_->set_nonce(key_source_->nonce());
    } else {
      crypto_config_ = std::make_unique<CryptoClientConfig>(random_, kex, aead);
      std::string nonce;
      CryptoUtils::GenerateNonce(clock_->Now(), random_, strings::StringPiece(), &nonce);
      crypto_config_->set_nonce(nonce);
    }
  }
  return true;
}

// False means the attempt was refused before a hello was sent: either a hostname demands proof
// while crypto is not ready, or SetUpCrypto failed. By then peer_ has been replaced and ResetState
// has stopped the resend alarm.
bool DanglingClientConnection::Connect(const NetworkAddress& peer, ConnectParams params) {
  DelayedDestructor::Guard guard(this);
  peer_ = peer;
  ResetState();
  if (!params.hostname.empty()) {
    if (!platform_->IsCryptoReady()) {
      PEER_LOG(2) << "[Config] crypto is not ready for " << "proof demand config's hostname: " << params.hostname;
      return false;
    }
    hostname_ = params.hostname;
    if (!proof_verifier_) proof_verifier_ = ProofVerifier::Create();
  }

  if (config_.crypto_config && !SetUpCrypto()) return false;

  early_data_ = std::move(params.early_data);
  options_.clear();
  params.config.SerializeTo(&options_);
  tries_ = 0;

  // Drops a timeout verdict still pending from an earlier attempt, which would otherwise be
  // reported against this one.
  handshake_verdict_.Cancel();
  if (params.handshake_timeout != Time::Delta::Infinite()) {
    if (!handshake_timeout_alarm_) handshake_timeout_alarm_.reset(platform_->CreateAlarm(nullptr));
    // The peer is captured by value, so the error names the address this timeout was armed for
    // even if peer_ changes later.
    handshake_timeout_alarm_->SetCallback([this, peer] {
      // A server hello that waits on the socket is read before the verdict, and its hand-off ends the wait.
      handshake_verdict_.Request([this, peer] {
        if (delegate_ != nullptr) delegate_->OnHandshakeError(this, peer, kHandshakeTimedOut);
      });
    });
    handshake_timeout_alarm_->Update(clock_->Now() + params.handshake_timeout, Time::Delta::FromMilliseconds(1));
  } else if (handshake_timeout_alarm_ && handshake_timeout_alarm_->IsSet()) {
    handshake_timeout_alarm_->Cancel();
  }

  context_ = params.context;
  self_ = params.local_address;

  if (params.enable_zero_rtt) {
    // Without a helper the attempt carries on as an ordinary handshake; the request for zero round
    // trips is logged and not treated as an error.
    if (zero_rtt_helper_ == nullptr) {
      PEER_LOG(2) << "Fail to enable zero rtt because no ZeroRttHandshakeHelper " << "is provided";
    } else {
      // Marking the role as explicit stops ResetState from turning it back to kClient, and makes
      // both hello and response announce it in kP2PP.
      explicit_perspective_ = true;
      perspective_ = zero_rtt_helper_->GetPerspective(peer);
      zero_rtt_enabled_ = true;
    }
  }

  disguise_type_ = params.disguise_type;
  if (disguise_type_ != 0) connection_id_ = Optional<uint64_t>();
  // The result is dropped because a failed send is not final: SendClientHello arms the resend
  // alarm whether or not the network accepted the packet.
  SendClientHello(network_, peer, false);
  return true;
}

// Forgets the peer's side of the exchange but keeps client_hello_, client_response_ and tries_.
// The restart in DoHandshakeWhenSynReceived relies on this, as it goes on to compare the new syn
// with the hello already sent. A delay of -1 microsecond means that no fixed delay is known.
void DanglingClientConnection::ResetState() {
  retransmission_alarm_->Cancel();
  state_ = kUnconnected;
  peer_hello_ = InitialPacket();
  if (!explicit_perspective_) perspective_ = kClient;
  response_time_ = Time::Zero();
  fixed_retransmission_delay_ = Time::Delta::FromMicroseconds(-1);
}

// Serialises once and sends the same bytes count times. A failed copy does not stop the later
// ones, since the send stands on the left of the && and so still runs; the result is true only if
// all copies were accepted.
bool DanglingClientConnection::Send(NetworkInterface* network, const Optional<NetworkAddress>& self,
                                    const NetworkAddress& peer, InitialPacket* packet, uint32_t count) {
  memory::MemSlice slice;
  if (!packet->SerializeTo(&slice)) return false;
  bool ok = true;
  for (uint32_t i = 0; i < count; ++i) {
    memory::MemSliceSpan span;
    span.EmplaceBack(slice);
    ok = (self ? network->SendBuffer(*self, peer, std::move(span)) : network->SendBuffer(peer, std::move(span))) && ok;
  }
  return ok;
}

bool DanglingClientConnection::SendClientHello(NetworkInterface* network, const NetworkAddress& peer, bool rebuild) {
  // Flags of 0 mean that no hello was ever built. Without rebuild an existing hello goes out again
  // unchanged, keeping its packet number, so that an answer to an earlier copy still matches in
  // acked().
  if (client_hello_.flags() == 0 || rebuild) {
    state_ = kSynSent;
    cert_pieces_.reset();
    client_hello_ = InitialPacket(random_->RandUint32() & kInitialPacketNumberMask, version_, 0);
    if (connection_id_) client_hello_.set_connection_id(*connection_id_);
    client_hello_.set_flags(kSyn);
    if (crypto_config_) CryptoHandshakeUtils::FillCryptoInfo(crypto_config_->map(), &client_hello_);
    if (proof_verifier_) {
      client_hello_.set_tag(kPDMD, strings::StringPiece());
      client_hello_.set_tag(kSNI, hostname_);
      std::string hashes = cert_delegate_ != nullptr ? cert_delegate_->GetCachedCertHashes() : std::string();
      if (!hashes.empty()) client_hello_.set_tag(kCCRT, hashes);
    }
    // This has to run before the early data below is sealed, because a zero round trip attempt
    // derives crypters_ in here. It may also add kSCID to the hello, so the hello must already
    // exist and must not yet have been sent.
    if (MaybeEstablishedConnectionInZeroRtt(peer)) client_hello_.set_tag(k0RTT, strings::StringPiece());
    if (!early_data_.empty()) {
      // With crypto configured but no keys yet, EncryptEarlyData gets a null pair and returns
      // nothing, so the hello carries no early data instead of carrying it in the clear. The data
      // stays in early_data_ for the response.
      if (crypto_config_) {
        client_hello_.set_early_data(
            CryptoHandshakeUtils::EncryptEarlyData(crypters_.get(), client_hello_.packet_number(), early_data_));
      } else {
        client_hello_.set_early_data(early_data_);
      }
    } else if (crypto_config_) {
      // Tells the peer that crypto is on but no early data will come. ProcessDataPacket reads the
      // same tag from a peer's hello to decide whether it must wait for another packet.
      client_hello_.set_tag(kNELD, strings::StringPiece());
    }
    if (!options_.empty()) client_hello_.set_opt(options_);
    if (explicit_perspective_) client_hello_.set_tag(kP2PP, static_cast<uint32_t>(perspective_));
    if (disguise_type_ != 0) client_hello_.set_tag(kFGPT, static_cast<uint32_t>(disguise_type_));
  }
  // Stamped once and kept through resends, so the first round trip time handed to the connection
  // counts from the first hello.
  if (start_time_ < Time::FromMicroseconds(1)) start_time_ = clock_->Now();
  bool ok = Send(network, self_, peer, &client_hello_, copies_);
  UpdateRetransmissionAlarm();
  PEER_LOG(1) << "start " << tries_ << "th connect, send client hello " << client_hello_;
  return ok;
}

// The response reuses the packet number of the hello and acknowledges the packet it answers. The
// number therefore stays the one the peer already knows from the hello, and the data packet
// numbering can still start right after it.
bool DanglingClientConnection::SendClientResponse(NetworkInterface* network, const NetworkAddress& self,
                                                  const NetworkAddress& peer, const InitialPacket& answered) {
  client_response_ = InitialPacket(client_hello_.packet_number(), version_, answered.packet_number());
  if (explicit_perspective_) client_response_.set_tag(kP2PP, static_cast<uint32_t>(perspective_));
  if (connection_id_) client_response_.set_connection_id(*connection_id_);
  // A bare syn means the peer is connecting too and has not yet seen our crypto block, so the
  // answer is syn plus ack with the block attached. A syn plus ack gets a plain ack without it.
  bool syn = (answered.flags() & kAck) == 0;
  client_response_.set_flags(syn ? (kAck | kSyn) : kAck);
  if (!early_data_.empty()) {
    if (crypters_ && crypters_->encrypter) {
      client_response_.set_early_data(
          CryptoHandshakeUtils::EncryptEarlyData(crypters_.get(), client_response_.packet_number(), early_data_));
    } else {
      client_response_.set_early_data(early_data_);
    }
  }
  if (crypto_config_ && syn) CryptoHandshakeUtils::FillCryptoInfo(crypto_config_->map(), &client_response_);
  return SendClientResponse(network, self, peer);
}

// Resends client_response_ as it stands, including a tag such as kREXF that the caller has just
// set, and arms the resend alarm again.
bool DanglingClientConnection::SendClientResponse(NetworkInterface* network, const NetworkAddress& self,
                                                  const NetworkAddress& peer) {
  bool ok = Send(network, Optional<NetworkAddress>(self), peer, &client_response_, copies_);
  UpdateRetransmissionAlarm();
  PEER_LOG(1) << "current in " << tries_ << "th connect, send client response " << client_response_;
  return ok;
}

// Goes out as a single copy, unlike hello and response. With an answered packet the reset carries
// its number and the ack flag, which is the form OnPeerReset accepts on the other end. An empty
// error sends the reset without telling the delegate.
void DanglingClientConnection::SendResetPacket(NetworkInterface* network, const NetworkAddress& self,
                                               const NetworkAddress& peer, const InitialPacket* answered,
                                               Optional<ErrorEventType> error) {
  InitialPacket reset(0, version_, answered != nullptr ? answered->packet_number() : 0);
  if (connection_id_) reset.set_connection_id(*connection_id_);
  reset.set_flags(answered != nullptr ? (kRst | kAck) : kRst);
  Send(network, Optional<NetworkAddress>(self), peer, &reset, 1);
  if (error && delegate_ != nullptr) delegate_->OnHandshakeError(this, peer, *error);
}

void DanglingClientConnection::UpdateRetransmissionAlarm() {
  // A fixed delay of zero or more replaces the backoff. Otherwise the base is 150 to 249 ms,
  // doubled per try up to kMaxBackoffShift: a draw of 30 gives 180 ms, and with tries_ at 2 it
  // becomes 720 ms. The random part keeps two ends from resending in step.
  Time::Delta delay = fixed_retransmission_delay_;
  if (delay < Time::Delta::Zero()) {
    int64_t base_us = static_cast<int64_t>(random_->RandUint32() % 100) * 1000 + 150000;
    delay = Time::Delta::FromMicroseconds(base_us << std::min(tries_, kMaxBackoffShift));
  }
  retransmission_alarm_->Update(clock_->Now() + delay, Time::Delta::FromMilliseconds(1));
}

// Each resend arms the alarm again, so the cycle lasts until the alarm is cancelled. While
// unconnected nothing is sent and the alarm lapses.
void DanglingClientConnection::OnRetransmissionTimeout() {
  ++tries_;
  if (state_ == kSynReceived) {
    // Before any response was built there is nothing to re-request: the hello goes again.
    if (client_response_.flags() == 0) {
      SendClientHello(network_, peer_, false);
      return;
    }
    // Marks the repeat as a request for the peer to send its part again, as the answer to our
    // response has not arrived.
    client_response_.set_tag(kREXF, strings::StringPiece());
    SendClientResponse(network_, self_ ? *self_ : NetworkAddress(), peer_);
  } else if (state_ == kSynSent) {
    SendClientHello(network_, peer_, false);
  }
}

// Builds a new hello with a fresh packet number, so replies to the abandoned one no longer match.
// The backoff restarts from the first step.
void DanglingClientConnection::TimeToReconnect() {
  reconnect_alarm_->Cancel();
  perspective_ = kClient;
  tries_ = 0;
  SendClientHello(network_, peer_, true);
}

bool DanglingClientConnection::ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self,
                                                    const NetworkAddress& peer, const InitialPacket& packet) {
  // The address the packet arrived on becomes the source for later resends, also when Connect was
  // given no local address.
  self_ = self;
  if (packet.flags() & kRst) {
    OnPeerReset(peer, packet);
    return false;
  }
  bool finished = false;
  // A handler returns false when it has changed the state and wants the same packet judged again
  // there. This cannot cycle: kSynSent passes on only packets with an ack, and kSynReceived passes
  // back only a syn without one. True is returned even if the handler answered with a reset.
  while (!finished) {
    switch (state_) {
      case kUnconnected:
        finished = DoHandshakeWhenUnconnected(network, self, peer, packet);
        break;
      case kSynSent:
        finished = DoHandshakeWhenSynSent(network, self, peer, packet);
        break;
      case kSynReceived:
        finished = DoHandshakeWhenSynReceived(network, self, peer, packet);
        break;
    }
  }
  return true;
}

bool DanglingClientConnection::DoHandshakeWhenUnconnected(NetworkInterface* network, const NetworkAddress& self,
                                                          const NetworkAddress& peer, const InitialPacket& packet) {
  PEER_LOG(1) << "unknown initail pkt " << packet << ", state: " << state_ << ", send rst";
  SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
  return true;
}

bool DanglingClientConnection::DoHandshakeWhenSynSent(NetworkInterface* network, const NetworkAddress& self,
                                                      const NetworkAddress& peer, const InitialPacket& packet) {
  if ((packet.flags() & kSyn) == 0) {
    if (packet.flags() & kAck) {
      PEER_LOG(1) << "not in " << "Syn-received" << " and recv ack " << packet;
    } else {
      PEER_LOG(1) << "invalid initial pkt: " << packet << ", send rst";
    }
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return true;
  }
  // The state moves on before the checks, so it is kSynReceived even when one of them ends in a
  // reset. The resend alarm copes with that by repeating the hello if no response was ever built.
  state_ = kSynReceived;
  // Both ends must agree on crypto. The comparison refuses a peer that offers it when we have none
  // as well as one that lacks it when we require it.
  if (HasTag(packet, kCPTO) != (crypto_config_ != nullptr)) {
    PEER_LOG(1) << "the demand for crypto at the remote end is different from ours. " << packet;
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return true;
  }
  if (HasTag(packet, kPDMD)) {
    PEER_LOG(1) << "remote demand proof but it is not supported, reply rst. " << packet;
    SendResetPacket(network, self, peer, &packet, kInvalidProofDemand);
    return true;
  }
  // A syn with an ack answers our hello, so the kSynReceived handler takes it within the same
  // call. What follows deals with a bare syn from a peer that is connecting at the same time.
  if (packet.flags() & kAck) return false;

  // Equal numbers leave the comparison below without a winner, and both ends would settle on
  // kClient.
  if (packet.packet_number() == client_hello_.packet_number()) {
    PEER_LOG(1) << "same syn from remote " << packet << ", fail to determine perspective for both side"
                << ", reconnect";
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return true;
  }
  Optional<Perspective> peer_perspective = PeerPerspective(packet);
  // The peer claims the role we hold. A role of our own that was only the default gives way, but
  // an explicit one cannot, so two explicit equal roles end the attempt.
  if (peer_perspective && *peer_perspective == perspective_) {
    if (explicit_perspective_) {
      PEER_LOG(1) << "perspective conflict, local " << Utils::PerspectiveToString(perspective_)
                  << ", remote: " << Utils::PerspectiveToString(*peer_perspective) << ", pkt: " << packet;
      SendResetPacket(network, self, peer, &packet, kPerspectiveConflict);
      return true;
    }
    perspective_ = Opposite(*peer_perspective);
    PEER_LOG(1) << "explicit notified perspective by peer, set local " << "perspective to: "
                << Utils::PerspectiveToString(perspective_);
  } else if (!peer_perspective && !explicit_perspective_) {
    explicit_perspective_ = true;
    // Both ends compare the two numbers the same way: the higher hello takes the server role.
    perspective_ = packet.packet_number() < client_hello_.packet_number() ? kServer : kClient;
  }
  peer_hello_ = packet;
  PEER_LOG(1) << "new syn from remote " << packet << ", start handshake, client_hello_: " << client_hello_
              << ", self perspective: " << Utils::PerspectiveToString(perspective_);
  if (crypto_config_ && !crypters_) {
    KutTagValueMap peer_block;
    if (ReadBlock(peer_hello_, &peer_block) && crypto_config_->key_exchange()) {
      crypters_ = CryptoHandshakeUtils::DeriveCryptoPairForClient(*crypto_config_->key_exchange(),
                                                                  crypto_config_->map(), peer_block, perspective_);
    }
    if (!crypters_) {
      SendResetPacket(network, self, peer, &packet, kInvalidCryptoComputeSharedKey);
      return true;
    }
    if (zero_rtt_helper_ != nullptr) zero_rtt_helper_->SaveServerConfig(clock_->Now(), peer, peer_block);
  }
  // ProcessDataPacket measures from this moment to the first data packet to choose a fixed resend
  // delay.
  response_time_ = clock_->Now();
  SendClientResponse(network, self, peer, packet);
  return true;
}

bool DanglingClientConnection::DoHandshakeWhenSynReceived(NetworkInterface* network, const NetworkAddress& self,
                                                          const NetworkAddress& peer, const InitialPacket& packet) {
  bool has_peer_hello = peer_hello_.flags() != 0;
  // A packet without a syn is of use only if it carries an ack and a peer hello is already stored,
  // since that hello then supplies the peer's parameters.
  if ((packet.flags() & kSyn) == 0 && !((packet.flags() & kAck) && has_peer_hello)) {
    PEER_LOG(1) << "invalid initial pkt: " << packet << ", send rst";
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return true;
  }
  // Checked before the restart below; otherwise a repeated copy of the peer's syn would throw away
  // a handshake in progress.
  if (has_peer_hello && packet == peer_hello_) {
    PEER_LOG(0) << "duplicate server hello, ignore";
    return true;
  }
  // A different bare syn means the peer has started over. Its old hello is dropped and the packet
  // is judged again as if our hello had just gone out; the resend alarm is armed again because
  // ResetState cancelled it.
  if ((packet.flags() & kSyn) && (packet.flags() & kAck) == 0) {
    ResetState();
    state_ = kSynSent;
    UpdateRetransmissionAlarm();
    return false;
  }
  // The packet answers some other hello and is dropped in either mode. The strict setting only
  // decides whether the sender also gets a reset and the delegate an error.
  if (packet.acked() != client_hello_.packet_number()) {
    PEER_LOG(1) << "acked_pkt_no: " << packet << ",  not match syn pkt_no: " << client_hello_
                << ", strict check: " << (enable_strictly_handshake_check() ? "true" : "false");
    if (enable_strictly_handshake_check()) SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
    return true;
  }
  bool has_syn = (packet.flags() & kSyn) != 0;
  if (!proof_verifier_) {
    if (has_syn && has_peer_hello && packet.packet_number() != peer_hello_.packet_number()) {
      PEER_LOG(1) << "server hello pkt no not same from remote client " << packet << ", first syn: " << peer_hello_
                  << ", send rst";
      SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
      return true;
    }
  } else {
    uint32_t peid = 0;
    strings::StringPiece piece;
    if (!packet.get_tag(kPEID, &peid) || !packet.get_tag(kCRT, &piece)) {
      PEER_LOG(1) << "cert chain not found for proof verification in: " << packet;
      SendResetPacket(network, self, peer, &packet, kInvalidProofDemand);
      return true;
    }
    // The low byte of kPEID is the piece count, the next byte the index and the upper 16 bits the
    // chain length. For example, 0x0BB80204 means piece 2 of 4 in a chain of 3000 bytes.
    uint8_t index = static_cast<uint8_t>(peid >> 8);
    uint8_t count = static_cast<uint8_t>(peid);
    uint16_t length = static_cast<uint16_t>(peid >> 16);
    // Pieces are numbered in sequence, so number minus index is the same for the whole set. The
    // mask lets a set span the wrap: number 1 with index 2 gives base 0xFFFFFF.
    uint32_t base = (packet.packet_number() - index) & kInitialPacketNumberMask;
    if (has_syn && has_peer_hello) {
      uint32_t peer_peid = 0;
      uint32_t peer_index = peer_hello_.get_tag(kPEID, &peer_peid) ? ((peer_peid >> 8) & 0xFF) : 0;
      if (((peer_hello_.packet_number() - peer_index) & kInitialPacketNumberMask) != base) {
        PEER_LOG(1) << "server hello pkt no not same from remote client " << packet << ", first syn: " << peer_hello_
                    << ", send rst";
        SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
        return true;
      }
    }
    // The first piece fixes count, length and base for the set. Later pieces have to fit that
    // base, which keeps pieces of two different replies apart.
    if (!cert_pieces_) {
      cert_pieces_ = std::make_unique<CachedCertChainPieces>(count, length, base);
    } else if (((index + cert_pieces_->base()) & kInitialPacketNumberMask) != packet.packet_number()) {
      PEER_LOG(1) << "invalid piece for cert chain: " << packet;
      SendResetPacket(network, self, peer, &packet, kInvalidProofDemand);
      return true;
    }
    bool added = cert_pieces_->AddPiece(index, piece);
    if (!added || !cert_pieces_->complete()) {
      // Storing the latest piece lets the duplicate check catch its repeat. The base check above
      // allows for the index, so it does not matter which piece was stored last.
      peer_hello_ = packet;
      PEER_LOG(1) << "receive server hello piece id: " << static_cast<int>(index) << ", " << cert_pieces_->size()
                  << "/" << static_cast<int>(cert_pieces_->count()) << ", not complete";
      return true;
    }
    PEER_LOG(1) << "receive server hello piece id: " << static_cast<int>(index) << ", " << cert_pieces_->size() << "/"
                << static_cast<int>(cert_pieces_->count()) << ", complete";
  }
  // A final ack has no parameters of its own, so the stored peer hello stands in as the syn and
  // the packet itself is passed as last.
  const InitialPacket& syn = has_syn ? packet : peer_hello_;
  InitialPacket own_hello = client_hello_;
  if (!MaybeEstablishConnection(network, self, peer, own_hello, syn, packet, has_syn)) {
    SendResetPacket(network, self, peer, &packet, kInvalidHandshake);
  }
  return true;
}

// False means that keys or proof could not be established, and the caller sends the reset. Keys
// and proof come before the response, so a peer that fails either gets no response from here.
bool DanglingClientConnection::MaybeEstablishConnection(NetworkInterface* network, const NetworkAddress& self,
                                                        const NetworkAddress& peer, const InitialPacket& own_hello,
                                                        const InitialPacket& syn, const InitialPacket& last,
                                                        bool send_response) {
  Optional<Perspective> peer_perspective = PeerPerspective(syn);
  // The role may still flip at this point, which is why it is settled ahead of the key derivation
  // that depends on it.
  if (peer_perspective && *peer_perspective == perspective_) {
    perspective_ = Opposite(*peer_perspective);
    PEER_LOG(1) << "explicit notified perspective by peer, set local " << "perspective to: "
                << Utils::PerspectiveToString(perspective_);
  }
  KutTagValueMap peer_block;
  // Keys already derived from a bare syn are kept. After a zero round trip hand-off the pair has
  // gone to the delegate, so it is derived again here from the block in the peer's own hello.
  if (crypto_config_ && !crypters_ && ReadBlock(syn, &peer_block)) {
    strings::StringPiece own_scid, peer_scid;
    // Our hello carries kSCID only if a cached server config was used. A different id in the reply
    // means the early keys came from a config the server no longer uses.
    if (own_hello.get_tag(kSCID, &own_scid) && peer_block.get_tag(kSCID, &peer_scid) && own_scid != peer_scid) {
      PEER_LOG(1) << "client scid and server scid not match," << " stop zero rtt handshake connection";
      return false;
    }
    if (crypto_config_->key_exchange()) {
      crypters_ = CryptoHandshakeUtils::DeriveCryptoPairForClient(*crypto_config_->key_exchange(),
                                                                  crypto_config_->map(), peer_block, perspective_);
    }
    if (!crypters_) return false;
    // Stored so that a later zero round trip attempt to this peer can find it through
    // LookupServerConfig.
    if (zero_rtt_helper_ != nullptr) zero_rtt_helper_->SaveServerConfig(clock_->Now(), peer, peer_block);
  }
  if (proof_verifier_) {
    if (!cert_pieces_ || !cert_pieces_->complete()) {
      PEER_LOG(1) << "not enough cert chain for proof verification in: " << syn;
      return false;
    }
    strings::StringPiece signature;
    if (!syn.get_tag(kPROF, &signature)) {
      PEER_LOG(1) << "not enough info for proof verification in: " << syn;
      return false;
    }
    std::string chain = cert_pieces_->PieceTogether();
    std::vector<std::string> certificates;
    if (cert_delegate_ == nullptr || !cert_delegate_->GetDecompressedChain(chain, &certificates)) {
      PEER_LOG(1) << "Fail to decompress cert chain for buffer: "
                  << base::BinaryToHexString(chain.data(), chain.size());
      return false;
    }
    strings::StringPiece server_block;
    syn.get_tag(kCPTO, &server_block);
    std::string details;
    // The proof is checked against our serialised hello as well as the server block, so own_hello
    // must be the hello that was actually sent; a rebuilt one would not match.
    if (!proof_verifier_->VerifyProof(hostname_, peer.GetPort(), server_block, SerializedBytes(own_hello), certificates,
                                      signature, &details)) {
      PEER_LOG(1) << "Fail to verify remote identity in " << syn;
      return false;
    }
  }
  // This needs the keys from above to seal early data, and it arms the resend alarm, so the
  // cancels have to come after it.
  if (send_response) SendClientResponse(network, self, peer, syn);
  tries_ = 0;
  retransmission_alarm_->Cancel();
  reconnect_alarm_->Cancel();

  Connection::InitialInfo info;
  // Data numbering starts one past each hello, wrapping within the mask: a hello numbered 0xFFFFFF
  // is followed by 0.
  info.peer_initial_packet_number = PacketNumber((syn.packet_number() + 1) & kInitialPacketNumberMask);
  info.self_initial_packet_number = PacketNumber((own_hello.packet_number() + 1) & kInitialPacketNumberMask);
  info.initial_rtt = clock_->Now() - start_time_;
  info.connection_id = connection_id_;
  info.perspective = perspective_;
  info.keep_statistics = true;
  info.forged_protocol = static_cast<ForgedProtocolType>(disguise_type_);

  KutConfig peer_config;
  if (!syn.options().empty()) peer_config.SerializeFrom(syn.options());
  // Early data can come with the peer's syn or with its final packet, and the syn is preferred.
  std::vector<uint8_t> received = !syn.early_data().empty() ? syn.early_data() : last.early_data();
  auto writer = std::make_unique<PacketWriterImpl>(network, self, peer);
  if (!received.empty() && crypters_ && crypters_->decrypter) {
    // The syn's number also fits data taken from last, because a response built as in
    // SendClientResponse repeats the number of its sender's hello.
    received = CryptoHandshakeUtils::DecryptEarlyData(crypters_.get(), syn.packet_number(), received);
  }
  std::vector<memory::MemSlice> cached = cached_packets_.Take();
  // The handshake's bound ends with the handshake: the connection has bounds of its own.
  if (handshake_timeout_alarm_) handshake_timeout_alarm_->Cancel();
  handshake_verdict_.Cancel();
  delegate_->OnHandshakeFinished(std::move(writer), kOneRtt, info, std::move(cached), std::move(peer_config),
                                 early_data_, std::move(received), client_response_, last, std::move(crypters_),
                                 context_);
  return true;
}

// Attempts the early hand-off and returns true if it has been scheduled. The alarm doubles as the
// mark of a previous attempt, so a rebuilt hello does not hand the connection over again. A
// failure here only means the normal handshake goes on.
bool DanglingClientConnection::MaybeEstablishedConnectionInZeroRtt(const NetworkAddress& peer) {
  if (!zero_rtt_enabled_ || zero_rtt_alarm_) return false;
  if (crypto_config_) {
    uint32_t kex = crypto_config_->key_exchange() ? crypto_config_->key_exchange()->type() : 0;
    uint32_t aead = crypto_config_->aead();
    // A cached config is usable only for the same peer, key exchange and AEAD; 0 is looked up when
    // there is no exchange object.
    const KutTagValueMap* cached = zero_rtt_helper_->LookupServerConfig(peer, kex, aead);
    if (cached == nullptr) {
      PEER_LOG(1) << "Fail to enable zero due to server " << "config not found in cache";
      return false;
    }
    strings::StringPiece scid;
    if (!cached->get_tag(kSCID, &scid)) {
      PEER_LOG(1) << "Fail to find  kSCID tag in server config";
      return false;
    }
    if (crypto_config_->key_exchange()) {
      crypters_ = CryptoHandshakeUtils::DeriveCryptoPairForClient(*crypto_config_->key_exchange(),
                                                                  crypto_config_->map(), *cached, perspective_);
    }
    if (!crypters_) {
      PEER_LOG(1) << "Fail to enable zero due to crypter pair derive fail";
      return false;
    }
    client_hello_.set_tag(kSCID, scid);
  }
  zero_rtt_alarm_.reset(platform_->CreateAlarm(nullptr));
  zero_rtt_alarm_->SetCallback([this, peer] { HandOffZeroRtt(peer); });
  // Due at once, but run from the alarm and not from here: SendClientHello still has to seal the
  // early data with crypters_ and send the hello before the pair is given away.
  zero_rtt_alarm_->Update(clock_->Now(), Time::Delta::Zero());
  return true;
}

// Nothing has arrived from the peer yet, so its packet number is invalid, the round trip time is
// the unmeasured -1 and the writer gets no local address. The state machine keeps running, and the
// server's answer can later bring a second finish with kOneRtt.
void DanglingClientConnection::HandOffZeroRtt(const NetworkAddress& peer) {
  Connection::InitialInfo info;
  info.peer_initial_packet_number = PacketNumber(PacketNumber::kInvalid);
  info.self_initial_packet_number = PacketNumber((client_hello_.packet_number() + 1) & kInitialPacketNumberMask);
  info.initial_rtt = Time::Delta::FromMicroseconds(-1);
  info.connection_id = connection_id_;
  info.perspective = perspective_;
  info.keep_statistics = true;
  info.forged_protocol = static_cast<ForgedProtocolType>(disguise_type_);
  delegate_->OnHandshakeFinished(std::make_unique<PacketWriterImpl>(network_, peer), kZeroRtt, info, {}, KutConfig(),
                                 early_data_, {}, InitialPacket(), InitialPacket(), std::move(crypters_), context_);
}

// A reset counts only if it acknowledges the current hello's number, so a stale or unrelated one
// leaves the handshake running. A valid one also stops the resend alarm through ResetState.
bool DanglingClientConnection::OnPeerReset(const NetworkAddress& peer, const InitialPacket& packet) {
  if ((packet.flags() & kAck) == 0 || packet.acked() != client_hello_.packet_number()) {
    PEER_LOG(1) << "Recieve invalid RST: " << packet << ", current client hello no: " << client_hello_.packet_number()
                << ", ignore";
    return false;
  }
  PEER_LOG(1) << "Recieve valid RST: " << packet << ", current client hello no: " << client_hello_.packet_number()
              << ", reset connection";
  ResetState();
  if (delegate_ != nullptr) delegate_->OnHandshakeError(this, peer, kResetByPeer);
  return true;
}

// Tells whether a data packet plausibly follows the peer's hello. With a disguise type set the
// header is not examined and the packet is accepted.
bool DanglingClientConnection::IsValidPktToCache(const memory::MemSlice& packet) const {
  if (disguise_type_ != 0) return true;
  if (packet.length() < 4) return false;
  const uint8_t* bytes = packet.data();
  // Reads four bytes with the lowest first; the upper 24 bits are the packet number. Bytes 00 05
  // 00 00 give number 5, which after a hello numbered 0xFFFFFE is a distance of 7. A number just
  // behind the hello wraps to a distance near 2^24 and falls outside a small window.
  uint32_t header = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  // Serial distance in 24 bits, so the window also holds across the wrap of the numbers.
  uint32_t distance = ((header >> 8) - peer_hello_.packet_number()) & kInitialPacketNumberMask;
  return distance <= kMaxCachedPacketDistance;
}

// Handles data that overtakes the end of the handshake. True means the packet was kept for a peer
// that announced k0RTT, or that it completed the handshake; false can also mean it was cached
// while a response is still awaited.
bool DanglingClientConnection::ProcessDataPacket(NetworkInterface* network, const NetworkAddress& self,
                                                 const NetworkAddress& peer, memory::MemSlice packet) {
  self_ = self;
  if (state_ == kUnconnected || state_ == kSynSent) {
    if (!enable_strictly_handshake_check()) {
      PEER_LOG(1) << "received data packet, state: " << state_ << ", ignore.";
      return false;
    }
    PEER_LOG(1) << "received data packet, state: " << state_ << ", send rst";
    // The empty error keeps this from the delegate, since the attempt is not over: the reconnect
    // alarm set below starts it again.
    SendResetPacket(network, self, peer, nullptr, Optional<ErrorEventType>());
    uint32_t r = random_->RandUint32();
    ResetState();
    // A reconnect already scheduled is left alone, so a stream of stray packets cannot keep
    // pushing it back.
    if (!reconnect_alarm_->IsSet()) {
      // The backoff is capped at 3 s and 2 s are added, so the wait is between 2.2 s and 5 s. A
      // draw of 50 with tries_ at 2 gives 250 ms << 2, or 1 s, and 3 s in total.
      int64_t backoff = (static_cast<int64_t>(r % 100) * 1000 + 200000) << std::min(tries_, kMaxBackoffShift);
      int64_t delay = std::min<int64_t>(backoff, 3000000) + 2000000;
      reconnect_alarm_->Set(clock_->Now() + Time::Delta::FromMicroseconds(delay));
    }
    return false;
  }
  if (HasTag(peer_hello_, k0RTT)) {
    cached_packets_.Keep(packet);
    return true;
  }
  if (!IsValidPktToCache(packet)) {
    PEER_LOG(1) << "received data packet, state: " << state_ << ", fail to establish connection";
    SendResetPacket(network, self, peer, nullptr, kInvalidDataPacket);
    return false;
  }
  cached_packets_.Keep(packet);
  // The peer uses crypto and has not ruled out early data, so finishing now could lose what its
  // next handshake packet carries. The data packet stays cached and the response is asked for
  // again.
  if (HasTag(peer_hello_, kCPTO) && !HasTag(peer_hello_, kNELD)) {
    // Without a response of our own there is no time to measure and nothing to ask again.
    if (fixed_retransmission_delay_ < Time::Delta::Zero() && response_time_ > Time::Zero()) {
      // Set before the response goes out, because the send arms the alarm with it: a response at
      // 10.00 s and data at 10.08 s give an 80 ms interval. Once set, further data packets do not
      // trigger another request from here.
      fixed_retransmission_delay_ = clock_->Now() - response_time_;
      PEER_LOG(1) << "lost client response in crypto handshake," << " reqeust rexfer. Reset client response timeout "
                  << fixed_retransmission_delay_.ToMicroseconds() / 1000 << " ms";
      client_response_.set_tag(kREXF, strings::StringPiece());
      SendClientResponse(network, self, peer);
    }
    return false;
  }
  InitialPacket own_hello = client_hello_;
  InitialPacket syn = peer_hello_;
  // Data from the peer shows that it has moved on, so it stands in for an ack that was lost or is
  // late. The stored hello serves as both syn and last, and no further response is sent.
  if (MaybeEstablishConnection(network, self, peer, own_hello, syn, syn, false)) return true;
  PEER_LOG(1) << "received data packet, state: " << state_ << ", fail to establish connection";
  SendResetPacket(network, self, peer, nullptr, kInvalidDataPacket);
  return false;
}

}  // namespace kut
}  // namespace kelto

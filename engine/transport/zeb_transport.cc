#include "engine/transport/zeb_transport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/kut/base/kut_types.h"
#include "engine/transport/kut_network.h"
#include "engine/transport/network_transport_helper.h"

namespace kelto {
namespace transport {
namespace {

// Write results of kut's that its status enum does not name: the data was taken, or refused.
constexpr uint8_t kSendDataRefused = 1;
constexpr uint8_t kSendTakenToo = 2;

}  // namespace

ZebTransport::ZebTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
                           INetworkTransportHelper* helper, TransportType type, KutNetworkUniversal* network,
                           bool crypto)
    : factory_(std::make_unique<kut::DefaultStreamFactory>(nullptr)),
      observer_(observer),
      delegate_(std::move(delegate)),
      helper_(helper),
      type_(type),
      universal_(network),
      crypto_(crypto) {}

ZebTransport::~ZebTransport() {
  readable_timer_.reset();
  session_.reset();
  receive_.reset();
  streams_.clear();
  builder_.reset();
  // Not yet handed to a builder.
  delete universal_;
}

kut::KutConfig ZebTransport::AttemptConfig(bool crypto) {
  kut::KutConfig config;
  config.max_packet_size.emplace(1200);
  config.mtu_discovery_target.emplace(1200);
  config.initial_bandwidth.emplace(kut::Bandwidth::Zero());
  config.allow_duplicate_connections.emplace(true);
  config.priority_info_type.emplace(static_cast<kut::PriorityInfoType>(0));
  config.max_reordering_threshold.emplace(10);
  config.max_in_flight_expired_delay.emplace(time::Time::Delta::FromSeconds(10));
  config.debug_dump_interval.emplace(time::Time::Delta::FromSeconds(1));
  if (crypto) config.crypto_config.emplace(kut::KutConfig::CryptoConfig());
  return config;
}

void ZebTransport::Log(const char* format, ...) {
  if (helper_ == nullptr) return;
  auto delegate = helper_->GetIoDelegate();
  auto logger = delegate ? delegate->GetLogger() : nullptr;
  if (!logger) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  logger->Write(kLogWarning, "%s", line);
}

bool ZebTransport::Connect(const commons::ip::sockaddr_t& remote) {
  remote_ = remote;
  return StartAttempt();
}

bool ZebTransport::Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) {
  remote_ = remote;
  early_data_ = early_data;
  return StartAttempt();
}

bool ZebTransport::Connect(uint64_t id, const std::vector<uint8_t>& early_data) {
  peer_id_ = id;
  early_data_ = early_data;
  return StartAttempt();
}

void ZebTransport::Reset() {
  readable_timer_.reset();
  readable_due_.clear();
  session_ended_ = false;
  session_.reset();
  builder_.reset();
  receive_.reset();
  streams_.clear();
  current_stream_ = kNoStream;
  control_stream_ = kNoStream;
}

bool ZebTransport::StartAttempt() {
  Reset();
  kut::KutConfig config = AttemptConfig(crypto_);
  std::unique_ptr<kut::NetworkInterface> network;
  if (universal_ != nullptr) {
    universal_->set_visitor(this);
    universal_->set_tunnel_end_handler([this](KutNetworkUniversal::TunnelEnd end) { OnTunnelEnded(end); });
    network.reset(universal_);
    // The builder owns it from here and destroys it with itself; a later attempt has none to reuse.
    universal_ = nullptr;
  } else if (!nested()) {
    network.reset(KutNetwork::Create(helper_, this, remote_, true, false));
  }
  if (!network) return false;
  builder_ = KutSessionBuilderFactory::Create(delegate_, std::move(network), factory_.get(), this, &config);
  if (nested()) {
    // No UDP connection to wait for.
    OnConnect(true);
    return true;
  }
  return builder_ != nullptr;
}

void ZebTransport::OnConnect(bool connected) {
  if (!connected || !builder_) return;
  kut::ConnectParams params;
  params.early_data = std::move(early_data_);
  early_data_.clear();
  kut::NetworkAddress peer = peer_id_ != 0 ? kut::NetworkAddress(peer_id_)
                                           : kut::NetworkAddress(network::GeneralSocketAddress(remote_));
  builder_->Connect(peer, std::move(params));
}

void ZebTransport::OnSocketError() {
  if (observer_ == nullptr) return;
  Log("[zeb-trans] OnSocketError");
  observer_->OnError(this, kTransportErrorSocket);
}

void ZebTransport::OnHandshakeErrorWithContext(const kut::NetworkAddress&, kut::ErrorEventType type, uint64_t) {
  if (observer_ == nullptr) return;
  Log("[zeb-trans] OnHandshakeError, error: %d", static_cast<int>(static_cast<uint16_t>(type)));
  observer_->OnError(this, kTransportErrorKutHandshake);
}

void ZebTransport::OnSessionClosed(kut::SessionInterface*, kut::Source source, kut::ErrorCode code,
                                   const std::string& reason) {
  DestroyGuard<ZebTransport> guard(this);
  if (nested()) {
    // kut has told every stream it cut. What it still holds are streams whose peer ended them normally, handing
    // over what came before that end: the session stays, closed, for as long as this transport.
    session_ended_ = true;
    const bool peer = source == kut::Source::kPeer;
    SettleSessionCuts(peer && kut::IsNormalEnd(code), peer && code == kut::kTimedOut);
    if (destroy_pending_) return;
  } else {
    // The streams routed into nested sessions went with the link, as did what a tunnel the peer had ended still held.
    std::vector<KutNetworkUniversal*> tunnels;
    for (auto& entry : streams_) {
      if (entry.second.data_observer != nullptr && !entry.second.tunnel_told) {
        tunnels.push_back(entry.second.data_observer);
      }
    }
    Reset();
    for (KutNetworkUniversal* tunnel : tunnels) tunnel->EndTunnel(KutNetworkUniversal::TunnelEnd::kFailed);
  }
  if (observer_ == nullptr) return;
  Log("[zeb-trans] OnSessionClosed, error: %d, details: %s", static_cast<int>(code), reason.c_str());
  observer_->OnError(this, kTransportErrorKutClosed);
}

void ZebTransport::OnTunnelEnded(KutNetworkUniversal::TunnelEnd end) {
  // A session kut closed first was told already.
  if (session_ended_) return;
  DestroyGuard<ZebTransport> guard(this);
  const bool normal = end == KutNetworkUniversal::TunnelEnd::kNormal;
  Log("[zeb-trans] tunnel of the server session ended %s", normal ? "normally" : "with an error");
  if (session_) {
    session_ended_ = true;
    std::vector<uint16_t> ids;
    for (const auto& entry : streams_) ids.push_back(entry.first);
    for (uint16_t id : ids) {
      SettleReadWithTunnel(id);
      if (destroy_pending_) return;
    }
    // Nothing crosses the tunnel any more: kut ends the session at once. The read sides were settled; kut tells how
    // much of each send side the peer had, which the tunnel's end then settles.
    quiet_ = true;
    session_->CloseSession(kut::kNoError, "tunnel ended", time::Time::Delta::Zero());
    quiet_ = false;
    SettleSessionCuts(normal, !normal);
    if (destroy_pending_) return;
  }
  // Without a session yet, none can come.
  if (observer_ != nullptr) observer_->OnError(this, kTransportErrorKutClosed);
}

void ZebTransport::SettleReadWithTunnel(uint16_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !Sticky(it->second) || it->second.stream == nullptr) return;
  Configs& entry = it->second;
  if (entry.read_state != kReadLive || !(entry.flags & kReadSide) || (entry.owner_closed & kReadSide)) return;
  if (entry.stream->draining_received()) {
    // kut would hand every byte over before telling the end; the session goes now, so all of it moves here.
    entry.read_state = kReadEnded;
    TryToFillReadBuffer(stream, true);
  } else {
    entry.read_state = kReadFailed;
    DropBuffered(entry);
  }
}

void ZebTransport::SettleSessionCuts(bool normal, bool link_died) {
  std::vector<uint16_t> cut;
  for (auto& entry : streams_) {
    if (entry.second.session_cut != kNotCut) cut.push_back(entry.first);
  }
  for (uint16_t stream : cut) {
    auto it = streams_.find(stream);
    if (it == streams_.end()) continue;
    Configs& entry = it->second;
    const int end =
        entry.session_cut == kCutAcknowledged && DeliveredWhenCut(entry, normal, link_died) ? 0 : kStreamFailed;
    entry.session_cut = kNotCut;
    if (entry.send_waiting) {
      EndSendWait(stream, end);
    } else {
      entry.send_end = end;
      // The owner learns it by its next send, or by SendEnd once it closed the side.
      if (observer_ != nullptr && entry.owner_closed != kBothSides) observer_->OnStreamWritable(this, stream);
    }
    if (destroy_pending_) return;
    Settle(stream);
  }
}

void ZebTransport::OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>&) {
  if (!session) return;
  if (!receive_) {
    receive_ = std::make_unique<commons::stream_buffer>(
        [this](const char* data, size_t len) { return DeliverJoined(data, len); }, kReceiveCacheBytes);
  }
  session_ = std::move(session);
  session_->RegisterVisitor(this);
  if (observer_ != nullptr) observer_->OnConnect(this, true);
}

int ZebTransport::DeliverJoined(const char* data, size_t len) {
  auto it = streams_.find(current_stream_);
  if (it == streams_.end()) return static_cast<int>(len);
  if (it->second.data_observer != nullptr) {
    it->second.data_observer->OnData(data, len);
    return static_cast<int>(len);
  }
  return observer_ != nullptr ? observer_->OnData(this, data, len) : static_cast<int>(len);
}

bool ZebTransport::OnBidirectionalFrameReceived(const memory::MemSlice& slice, uint16_t stream) {
  DestroyGuard<ZebTransport> guard(this);
  current_stream_ = stream;
  if (receive_) receive_->receive(reinterpret_cast<const char*>(slice.data()), slice.length());
  return true;
}

int ZebTransport::CreateStream(uint16_t* stream_id, const std::string& meta, bool datagram) {
  if (!session_ || session_ended_ || stream_id == nullptr) return kStreamRefused;
  uint16_t type = datagram ? kut::DefaultStreamFactory::kDatagram
                           : nested() ? kut::DefaultStreamFactory::kReliable : kut::DefaultStreamFactory::kUnreliable;
  kut::StreamInterface* stream =
      session_->CreateBidirectionalStream(type, std::vector<uint8_t>(meta.begin(), meta.end()), 0);
  if (stream == nullptr) {
    Log("[zeb-trans] create stream failed");
    return kStreamRefused;
  }
  stream->NotifyRemoteInstantly();
  const uint16_t id = stream->stream_id();
  Configs& entry = streams_[id];
  entry.stream = stream;
  entry.flags = kBothSides;
  *stream_id = id;
  if (nested()) {
    WatchIntake(stream);
    entry.read_buffer = std::make_shared<zeb::SliceWatermarkedBuffer>(this);
    OnBelowLowWatermark(entry.read_buffer.get());
    stream->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this, id](const memory::MemSlice& slice) {
                                            auto it = streams_.find(id);
                                            if (it == streams_.end() || !it->second.read_buffer) return false;
                                            bool taken = it->second.read_buffer->Append(slice, false);
                                            TryToFillReadBuffer(id, false);
                                            return taken;
                                          }),
                                          kut::kTriggerOnce);
  } else {
    stream->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this, id](const memory::MemSlice& slice) {
                                            return OnBidirectionalFrameReceived(slice, id);
                                          }),
                                          kut::kTriggerAlways);
  }
  return 0;
}

void ZebTransport::OnBidirectionalStreamCreated(kut::StreamInterface* stream) {
  if (stream == nullptr) return;
  const uint16_t id = stream->stream_id();
  auto existing = streams_.find(id);
  // An entry the owner let go of that only waited for kut's word on an earlier stream of that id gives way.
  if (existing != streams_.end() && existing->second.owner_closed == kBothSides) streams_.erase(existing);
  if (streams_.find(id) == streams_.end()) {
    streams_[id].stream = stream;
  }
  const std::vector<uint8_t>& meta = stream->meta();
  if (!meta.empty() && meta[0] == 1) {
    current_stream_ = id;
    control_stream_ = id;
    if (meta.size() >= 3 && meta[1] == 1 && observer_ != nullptr) {
      DestroyGuard<ZebTransport> guard(this);
      observer_->OnData(this, reinterpret_cast<const char*>(meta.data()) + 2, meta.size() - 2);
      if (destroy_pending_) return;
    }
  }
  stream->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this, id](const memory::MemSlice& slice) {
                                          return OnBidirectionalFrameReceived(slice, id);
                                        }),
                                        kut::kTriggerAlways);
}

void ZebTransport::OnBelowLowWatermark(zeb::SliceWatermarkedBuffer* buffer) {
  for (auto& entry : streams_) {
    if (entry.second.read_buffer.get() == buffer) {
      TryToFillReadBuffer(entry.first, false);
      return;
    }
  }
}

void ZebTransport::TryToFillReadBuffer(uint16_t stream, bool force) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.read_buffer || it->second.stream == nullptr ||
      ReadCut(it->second.read_state) || (it->second.owner_closed & kReadSide)) {
    return;
  }
  zeb::SliceWatermarkedBuffer* buffer = it->second.read_buffer.get();
  size_t limit = SIZE_MAX;
  if (!force) {
    if (buffer->buffered() >= buffer->high_watermark()) return;
    limit = buffer->high_watermark() - buffer->buffered();
  }
  std::vector<memory::MemSlice> slices;
  it->second.stream->ReadStreamData(&slices, limit);
  for (const memory::MemSlice& slice : slices) buffer->Append(slice, true);
  if (!buffer->empty()) TellReadable(stream);
}

void ZebTransport::TellReadable(uint16_t stream) {
  if (observer_ == nullptr) return;
  if (reading_ == 0) {
    observer_->OnStreamReadable(this, stream);
    return;
  }
  // An owner that read from here would take bytes that come after those its running read still returns.
  readable_due_.insert(stream);
  if (!readable_timer_ && delegate_) {
    readable_timer_ = delegate_->CreateTimer([this] { OnReadableDue(); }, 0, false);
  }
}

void ZebTransport::OnReadableDue() {
  DestroyGuard<ZebTransport> guard(this);
  // Freed inside its own callback, which the facility's timers allow.
  readable_timer_.reset();
  std::set<uint16_t> due;
  due.swap(readable_due_);
  for (uint16_t stream : due) {
    if (destroy_pending_ || observer_ == nullptr) return;
    if (streams_.count(stream) != 0) observer_->OnStreamReadable(this, stream);
  }
}

int ZebTransport::ReadBuffer(char* buf, uint32_t len, uint16_t stream) {
  if (!session_ || !nested()) return kStreamRefused;
  const int unknown = type_ == kNestedStream ? 0 : kStreamUnknown;
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.read_buffer || (it->second.owner_closed & kReadSide)) {
    Log("[zeb-trans] stream %d not exist when read", stream);
    return unknown;
  }
  if (buf == nullptr || len == 0) return 0;
  if (it->second.read_state == kReadReset) {
    Log("[zeb-trans] stream %d read side reset by the peer", stream);
    return kStreamReset;
  }
  if (it->second.read_state == kReadFailed) {
    Log("[zeb-trans] stream %d read side failed", stream);
    return kStreamFailed;
  }
  if (it->second.read_buffer->empty()) {
    if (it->second.read_state == kReadLive) return kStreamWouldBlock;
    Log("[zeb-trans] stream %d read side is closed", stream);
    return kStreamEnded;
  }
  // A drain below the low watermark refills from kut, which may tell of more to read: that waits until this returns.
  // The refill may tell the owner writable, which may close the stream: the buffer stays until the read is over.
  DestroyGuard<ZebTransport> guard(this);
  const std::shared_ptr<zeb::SliceWatermarkedBuffer> buffer = it->second.read_buffer;
  ++reading_;
  const int copied = Drain(*buffer, buf, len);
  --reading_;
  return copied;
}

int ZebTransport::Drain(zeb::SliceWatermarkedBuffer& buffer, char* buf, uint32_t len) {
  if (type_ == kNestedDatagram) {
    const memory::MemSlice& front = buffer.Front();
    uint32_t copied = std::min(len, front.length());
    std::memcpy(buf, front.data(), copied);
    buffer.DrainFront();
    return static_cast<int>(copied);
  }
  uint32_t copied = 0;
  while (copied < len && !buffer.empty()) {
    // Read through a reference: a copy of the slice would take and drop a count on its block every time.
    const memory::MemSlice& front = buffer.Front();
    const uint32_t room = len - copied;
    if (front.length() <= room) {
      std::memcpy(buf + copied, front.data(), front.length());
      copied += front.length();
      buffer.DrainFront();
    } else {
      memory::MemSlice rest = front;
      std::memcpy(buf + copied, rest.data(), room);
      copied += room;
      rest.set_begin(rest.begin() + room);
      buffer.DrainFront();
      buffer.PushFront(rest);
      break;
    }
  }
  return static_cast<int>(copied);
}

int ZebTransport::SendMessage(const commons::packet& msg, uint16_t stream) {
  commons::packer p;
  msg.pack(p);
  return SendBuffer(p.data(), p.length(), stream);
}

int ZebTransport::SendBuffer(const char* data, size_t len, uint16_t stream) {
  if (!session_ || session_ended_) return kStreamRefused;
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.stream == nullptr || it->second.owner_closed == kBothSides) {
    Log("[zeb-trans] stream %d not exist when send", stream);
    return kStreamRefused;
  }
  if (!(it->second.flags & kSendSide) || (it->second.owner_closed & kSendSide)) {
    Log("[zeb-trans] stream %d send side is closed", stream);
    return kStreamSendClosed;
  }
  kut::StreamInterface* kut_stream = it->second.stream;
  if (type_ == kNestedDatagram && len > kMaxDatagram) return kStreamTooLong;
  if (nested()) {
    // Nothing is copied before the stream has room for it.
    const size_t room = type_ == kNestedStream ? kut_stream->GetAvailableSendBuffer() : len;
    if (IntakeFull(*kut_stream) || room == 0) {
      WatchWritable(kut_stream);
      return kStreamWouldBlock;
    }
    if (room < len) len = room;
  }
  // Bytes that follow the peer's end may still be needed by it after that end.
  const bool after_peer_end = PeerSideArrived(it->second);
  memory::MemSliceSpan bytes = CopyIntoSlices(data, len);
  if (bytes.length() != len) {
    Log("[zeb-trans] stream %d: no memory to hold %zu bytes to send", stream, len);
    return kStreamRefused;
  }
  kut::SendResult result = kut_stream->SendStreamData(std::move(bytes), 0, kut::kDefaultFramePriority, 0);
  int sent = kStreamRefused;
  switch (static_cast<uint8_t>(kut::SendStatusOf(result))) {
    case kut::kSendTaken:
    case kSendTakenToo:
      sent = static_cast<int>(len);
      break;
    case kut::kSendTruncated:
      sent = static_cast<int>(kut::SendBytesOf(result));
      break;
    case kSendDataRefused:
      return kStreamTooLong;
    case kut::kSendNoRoom:
      WatchWritable(kut_stream);
      return kStreamWouldBlock;
    case kut::kSendNotWritable:
      return kStreamCannotSend;
    default:
      return kStreamRefused;
  }
  if (sent > 0 && after_peer_end) it->second.sent_after_peer_end = true;
  return sent;
}

void ZebTransport::WatchWritable(kut::StreamInterface* stream) {
  const uint16_t id = stream->stream_id();
  stream->RegisterOutgoingStreamVisitor(
      [this, stream, id](size_t) {
        ZebTransport* self = this;
        const uint16_t writable = id;
        // Replacing the visitor ends this closure: use only the copies below.
        stream->RegisterOutgoingStreamVisitor(kut::OutgoingStreamVisitor(), kut::kTriggerAlways);
        if (self->observer_ != nullptr) self->observer_->OnStreamWritable(self, writable);
      },
      kut::kTriggerOnce);
}

void ZebTransport::DestroyBidirectionalStream(uint16_t stream, TransportDirection dir) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || dir == kDirectionNone || !session_) return;
  // kut may tell of an end from inside this call; an owner that destroys the transport then finds it here still.
  DestroyGuard<ZebTransport> guard(this);
  const uint8_t side = dir == kDirectionReceive ? kut::kIncomingDirection
                       : dir == kDirectionSend  ? kut::kOutgoingDirection
                                                : kut::kBothDirections;
  Configs& entry = it->second;
  const uint8_t kut_side = side & entry.flags & static_cast<uint8_t>(~entry.owner_closed);
  // The peer's side arrived whole and this one has nothing the peer could still need: it is delivered now, while kut
  // still sends its end (a link that dies meanwhile loses nothing).
  const bool delivered = (kut_side & kSendSide) && PeerSideArrived(entry) && !entry.sent_after_peer_end &&
                         entry.stream->unacked_send_bytes() == 0;
  entry.owner_closed |= side;
  if (side & kReadSide) {
    DropBuffered(entry);
    // The owner wants nothing more from this stream: a nested session routed into it is the owner's to end.
    entry.data_observer = nullptr;
  }
  if (kut_side & kSendSide) {
    // kut sends what the side holds, then its end, and tells how that went.
    entry.kut_send_pending = true;
    if (delivered) {
      entry.send_end = 0;
    } else {
      entry.send_waiting = true;
    }
  }
  entry.flags &= static_cast<uint8_t>(~kut_side);
  if (kut_side != 0) {
    session_->DestroyBidirectionalStream(stream, kut::kNoError, "Client Destroy", static_cast<kut::Direction>(kut_side),
                                         kut::DestroyStreamOption::Normal());
  }
  Settle(stream);
}

void ZebTransport::ResetBidirectionalStream(uint16_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !session_) return;
  DestroyGuard<ZebTransport> guard(this);
  Configs& entry = it->second;
  uint8_t kut_side = entry.flags & static_cast<uint8_t>(~entry.owner_closed);
  // A send side its owner closed that kut still sends (its bytes, then its end) is reset too: the peer must not take
  // that end for a whole one.
  if (entry.send_waiting && entry.kut_send_pending) kut_side |= kSendSide;
  entry.owner_closed = kBothSides;
  DropBuffered(entry);
  // Nothing of it is the owner's any more, and a nested session routed into it is the owner's to end.
  entry.data_observer = nullptr;
  entry.send_waiting = false;
  if (kut_side & kSendSide) entry.send_end = kStreamFailed;
  entry.flags &= static_cast<uint8_t>(~kut_side);
  if (kut_side != 0) {
    session_->DestroyBidirectionalStream(stream, kut::kReset, "Client Reset", static_cast<kut::Direction>(kut_side),
                                         kut::DestroyStreamOption::Normal());
  }
  Settle(stream);
}

int ZebTransport::SendEnd(uint16_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? kStreamRefused : it->second.send_end;
}

ZebTransport::Configs* ZebTransport::EntryOf(kut::StreamInterface* stream) {
  if (stream == nullptr) return nullptr;
  auto it = streams_.find(stream->stream_id());
  return it == streams_.end() || it->second.stream != stream ? nullptr : &it->second;
}

void ZebTransport::OnStreamSendEnded(kut::StreamInterface* stream, const CloseDetail& detail) {
  if (detail.end_acknowledged) {
    OnKutSendEnd(stream, 0);
    return;
  }
  if (!quiet_) {
    Log("[zeb-trans] stream %d send side ended with error: %u, detail: %s, every byte acknowledged: %d",
        stream != nullptr ? stream->stream_id() : 0, static_cast<unsigned>(detail.error), detail.reason.c_str(),
        detail.sent_acknowledged ? 1 : 0);
  }
  Configs* entry = EntryOf(stream);
  if (entry != nullptr && entry->send_waiting && nested() && detail.error == kut::kSessionClosed) {
    // The session's end cut the wait: how that end went decides, told next.
    entry->session_cut = detail.sent_acknowledged ? kCutAcknowledged : kCutUnacknowledged;
    OnKutSendEnd(stream, kStreamWouldBlock);
    return;
  }
  OnKutSendEnd(stream, kStreamFailed);
}

void ZebTransport::OnKutSendEnd(kut::StreamInterface* stream, int end) {
  Configs* entry = EntryOf(stream);
  if (entry == nullptr) return;
  const uint16_t id = stream->stream_id();
  DestroyGuard<ZebTransport> guard(this);
  // kut lets the pair go once this returns, when no side of it is open there.
  entry->kut_send_pending = false;
  if (end != kStreamWouldBlock) EndSendWait(id, end);
  Settle(id);
}

void ZebTransport::EndSendWait(uint16_t stream, int end) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.send_waiting) return;
  it->second.send_waiting = false;
  it->second.send_end = end;
  if (observer_ != nullptr && it->second.owner_closed != kBothSides) observer_->OnStreamWritable(this, stream);
}

void ZebTransport::Settle(uint16_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  Configs& entry = it->second;
  if (!KutHolds(entry)) entry.stream = nullptr;
  // A send side the session's end cut waits for that end to be told.
  const bool needed = entry.session_cut != kNotCut ||
                      (Sticky(entry) ? entry.owner_closed != kBothSides || entry.kut_send_pending : KutHolds(entry));
  if (!needed) streams_.erase(it);
}

bool ZebTransport::PeerSideArrived(const Configs& entry) {
  if (entry.read_state != kReadLive) return entry.read_state == kReadEnded;
  return entry.stream != nullptr && (entry.flags & kReadSide) && entry.stream->draining_received();
}

bool ZebTransport::DeliveredWhenCut(const Configs& entry, bool normal, bool link_died) {
  // As in TCP, once the peer's whole side came, a dying link loses nothing of a side that had every byte through.
  return normal || (link_died && PeerSideArrived(entry) && !entry.sent_after_peer_end);
}

void ZebTransport::DropBuffered(Configs& entry) {
  // The refill a drain may start finds the side failed or closed and takes nothing.
  while (entry.read_buffer && !entry.read_buffer->empty()) entry.read_buffer->DrainFront();
}

void ZebTransport::OnBidirectionalStreamClosedWithDetail(kut::StreamInterface* stream, const CloseDetail& detail) {
  if (stream == nullptr) return;
  const uint16_t id = stream->stream_id();
  const uint8_t side = detail.closed;
  Log("[zeb-trans] %s stream %d closed on direction %d with error: %u, detail: %s", nested() ? "server" : "client", id,
      side, static_cast<unsigned>(detail.error), detail.reason.c_str());
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.stream != stream) return;
  DestroyGuard<ZebTransport> guard(this);
  if ((side & kReadSide) && Sticky(it->second) && it->second.read_state == kReadLive) {
    // The peer's session closing ends its streams normally too, but with kSessionClosed: that end is the session's,
    // not the peer's own end of this stream, and whatever had not ended before it is cut.
    if (detail.complete && detail.error != kut::kSessionClosed) {
      // kut hands over everything before telling the end; whatever is left moves into the buffer.
      it->second.read_state = kReadEnded;
      TryToFillReadBuffer(id, true);
      it = streams_.find(id);
      if (it == streams_.end() || destroy_pending_) return;
    } else {
      // A reset came from the peer over a live session; any other end (the session's) failed the side.
      it->second.read_state = detail.error == kut::kReset ? kReadReset : kReadFailed;
      DropBuffered(it->second);
    }
  }
  Configs& entry = it->second;
  entry.flags &= static_cast<uint8_t>(~side);
  if ((side & kSendSide) && !(entry.owner_closed & kSendSide) && entry.send_end == kStreamWouldBlock) {
    // kut ended a send side its owner had not closed, its end never sent. Cut by the session's end, that end decides,
    // told next; ended by the peer, normally with every byte acknowledged, it lost nothing.
    if (nested() && detail.error == kut::kSessionClosed) {
      entry.session_cut = detail.sent_acknowledged ? kCutAcknowledged : kCutUnacknowledged;
    } else {
      entry.send_end = kut::IsNormalEnd(detail.error) && detail.sent_acknowledged ? 0 : kStreamFailed;
    }
  }
  KutNetworkUniversal::TunnelEnd tunnel_end = KutNetworkUniversal::TunnelEnd::kFailed;
  KutNetworkUniversal* tunnel = EndedTunnel(entry, side, detail, &tunnel_end);
  if (!Sticky(entry) && !KutHolds(entry)) {
    EraseStream(id);
  } else {
    Settle(id);
    // The owner learns each end by its next send or read; of a side the session's end cut, once that end is told.
    auto kept = streams_.find(id);
    if (!quiet_ && observer_ != nullptr && kept != streams_.end()) {
      if ((side & kSendSide) && kept->second.session_cut == kNotCut) observer_->OnStreamWritable(this, id);
      if ((side & kReadSide) && !destroy_pending_) TellReadable(id);
    }
  }
  // Told once the stream's own owner heard its end: the session in the tunnel then settles what it carried.
  if (tunnel != nullptr && !destroy_pending_) tunnel->EndTunnel(tunnel_end);
}

KutNetworkUniversal* ZebTransport::EndedTunnel(Configs& entry, uint8_t side, const CloseDetail& detail,
                                               KutNetworkUniversal::TunnelEnd* end) {
  if (nested() || entry.data_observer == nullptr || entry.tunnel_told) return nullptr;
  const bool failed = ((side & kReadSide) && !detail.complete) || ((side & kSendSide) && !kut::IsNormalEnd(detail.error));
  if (!failed && (entry.flags & kBothSides) != 0) return nullptr;
  entry.tunnel_told = true;
  *end = failed ? KutNetworkUniversal::TunnelEnd::kFailed : KutNetworkUniversal::TunnelEnd::kNormal;
  return entry.data_observer;
}

void ZebTransport::EraseStream(uint16_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  streams_.erase(it);
  if (observer_ == nullptr || quiet_) return;
  // A server link's reader learns the end of its stream by reading it, so it is told there is something to read.
  if (nested()) {
    TellReadable(stream);
  } else {
    observer_->OnStreamClosed(this, stream);
  }
}

void ZebTransport::SetDataStreamObserver(uint16_t stream, KutNetworkUniversal* network) {
  auto it = streams_.find(stream);
  if (it != streams_.end()) it->second.data_observer = network;
}

void ZebTransport::NotifyReadCallback(uint16_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.read_buffer || it->second.read_buffer->empty() || observer_ == nullptr) {
    return;
  }
  observer_->OnStreamReadable(this, stream);
}

int64_t ZebTransport::UnacknowledgedBytes(uint16_t stream) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return kStreamRefused;
  const Configs& entry = it->second;
  if (entry.stream != nullptr) return static_cast<int64_t>(entry.stream->unacked_send_bytes());
  // kut let the pair go: how its send side ended says it.
  return entry.send_end == 0 ? 0 : kStreamFailed;
}

void ZebTransport::GetCachedBufferSize(uint32_t* size, uint16_t stream) const {
  if (!session_ || size == nullptr) return;
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.read_buffer) return;
  *size = it->second.read_buffer->buffered();
}

}  // namespace transport
}  // namespace kelto

/*
 * Routes frames between one connection and its streams, and decides when a stream, a pair or the
 * whole session ends. A live stream sits in incoming_ or outgoing_, moves to the matching closing
 * map when its end begins, and leaves through Drop once that end is settled; its id then waits or
 * is retired. Writing is pulled: OnCanWrite takes ready streams from the scheduler until a write
 * is refused. Visitor and stream callbacks can come back into the session, so most entry points
 * hold a Guard that defers deletion, and streams are held by reference across such calls.
 */
#include "engine/kut/network/session/session.h"

#include <algorithm>
#include <sstream>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/protocol/frame_header.h"
#include "engine/kut/stream/stream_serializer.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace kut {
namespace {

// Null gives an empty string, so the log lines can pass a frame's options without a check.
std::string Hex(const std::vector<uint8_t>* bytes) {
  return bytes == nullptr ? std::string() : base::BinaryToHexString(*bytes);
}

// The deleter of BidirectionalPtr. Erasing a map entry therefore runs the pair's Destroy, which
// reports to this session and may put off the deletion while a call of the pair is still running.
void DestroyPair(BidirectionalStream* pair) { pair->Destroy(); }

}  // namespace

size_t Session::DefaultMaxFrameSize() {
  static const size_t size = 1000 - kMaxFrameOverhead();
  return size;
}

SessionInterfacePtr SessionInterface::Create(ConnectionInterfacePtr connection, StreamFactoryInterface* factory,
                                             SessionVisitor* visitor, PlatformInterface* platform,
                                             const KutConfig& config, Tracer* tracer) {
  // The caller owns the session through the returned pointer; the factory, visitor, platform and
  // tracer are passed as raw pointers and must outlive their use here.
  return SessionInterfacePtr(new Session(std::move(connection), factory, visitor, platform, config, tracer));
}

Session::Session(ConnectionInterfacePtr connection, StreamFactoryInterface* factory, SessionVisitor* visitor,
                 PlatformInterface* platform, const KutConfig& config, Tracer* tracer)
    : perspective_(connection ? connection->perspective() : kClient),
      connection_(std::move(connection)),
      factory_(factory),
      visitor_(visitor),
      platform_(platform),
      clock_(platform->GetClock()),
      close_alarm_(platform->CreateAlarm(nullptr)),
      id_manager_(perspective_),
      scheduler_(WriteScheduler::Create(kFairBytes)),
      uninitialized_cache_(this),
      tracer_(tracer),
      time_wait_(this, clock_) {
  // The fair scheduler made above stays in place when the configured type cannot be created, so
  // scheduler_ is not replaced by null.
  if (config.priority_info_type && *config.priority_info_type != kFairBytes) {
    if (auto scheduler = WriteScheduler::Create(*config.priority_info_type)) scheduler_ = std::move(scheduler);
  }
  ApplyLocalConfig(config);
  if (connection_) {
    size_t header = factory_ ? factory_->MaxStreamHeaderSize() : 0;
    // The stream header comes out of the frame size: with 980 bytes for the frame and a header of
    // 30, 950 are left for payload. The comparison keeps the unsigned subtraction from wrapping
    // when the header is the larger one.
    max_frame_payload_ = DefaultMaxFrameSize() > header ? DefaultMaxFrameSize() - header : 0;
    connection_->RegisterVisitor(this);
  }
  // The uninitialized-stream cache is also swept on a timer, so a peer that never opens its streams cannot keep
  // frames cached while no incoming stream is destroyed.
  sweep_timer_.reset(platform_->CreateTimer());
  if (sweep_timer_) sweep_timer_->Update(kSweepIntervalMs, &Session::OnSweepTimer, this);
  KUT_LOG(1) << Prefix() << "create session " << this;
}

Session::~Session() {
  // The timer goes first, so no sweep can start while the session is being taken apart.
  sweep_timer_.reset();
  // Runs while the connection, the scheduler and the maps still exist, because ending a stream
  // uses them and the visitor is told of each stream's end from here.
  DestroyAllStreamsInstantlyAndNotifyVisitor(kSessionClosed, "session destroyed");
  KUT_LOG(1) << Prefix() << "destroy session " << this;
  closing_incoming_.Clear();
  closing_outgoing_.Clear();
  bidirectional_.clear();
  sending_pairs_.clear();
  incoming_.Clear();
  outgoing_.Clear();
  close_alarm_.reset();
  connection_.reset();
}

std::string Session::Prefix() const {
  return "[remote:" + (connection_ ? connection_->remote().ToDebugString() : std::string()) + "] ";
}

void Session::ApplyLocalConfig(const KutConfig& config) {
  // Switching the limit off lifts a standing block, so streams can write without waiting for the
  // next OnCanWrite. Switching it on leaves write_blocked_ as it is.
  if (config.congestion_control_limit && !*config.congestion_control_limit) write_blocked_ = false;
  if (config.max_incoming_streams) max_incoming_streams_ = *config.max_incoming_streams;
  if (config.max_held_bytes) max_held_bytes_ = *config.max_held_bytes;
}

void Session::SetFromConfig(const KutConfig& config) {
  Guard guard(this);
  ApplyLocalConfig(config);
  if (connection_) connection_->SetFromConfig(config);
}

void Session::SetContext(uint64_t context) {
  if (connection_) connection_->SetContext(context);
}

uint64_t Session::GetContext() const { return connection_ ? connection_->GetContext() : 0; }

void Session::SetApplicationParams(Bandwidth first, Bandwidth second) {
  if (connection_) connection_->SetApplicationParams(first, second);
}

void Session::SetPaddingLimits(Bandwidth min, Bandwidth max) {
  if (connection_) connection_->SetPaddingLimits(min, max);
}

void Session::SetCongestionControlType(CongestionControlType type) {
  if (connection_) connection_->SetCongestionControlType(type);
}

void Session::SetLossDetectionType(LossDetectionType type) {
  if (connection_) connection_->SetLossDetectionType(type);
}

time::Time::Delta Session::LinkRtt() const { return connection_ ? connection_->LinkRtt() : time::Time::Delta(); }

SessionVisitor* Session::RegisterVisitor(SessionVisitor* visitor) {
  SessionVisitor* previous = visitor_;
  visitor_ = visitor;
  return previous;
}

// Silences the session before deletion: no visitor is left to call, and the live streams lose
// their callbacks, so nothing reaches an owner that considers the session gone.
void Session::Destroy() {
  visitor_ = nullptr;
  auto detach = [](uint16_t, StreamBase* stream) {
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor(), kTriggerAlways);
    stream->RegisterOutgoingStreamVisitor(OutgoingStreamVisitor(), kTriggerAlways);
    stream->RegisterStatsVisitor(nullptr);
  };
  incoming_.Walk(detach);
  outgoing_.Walk(detach);
  // An armed close alarm means a graceful close is still sending. Deletion is then left to
  // OnCloseAlarm; deleting now would cut off the remaining data.
  if (close_alarm_->IsSet()) {
    destroy_after_close_ = true;
    return;
  }
  DelayedDestructor::Destroy();
}

// Pairs are looked up first because a pair opened here shares its id with its outgoing half. A
// half found by its own id gives null: its owner is meant to hold the pair, not one of the streams
// inside.
StreamInterface* Session::GetStream(uint16_t id) const {
  auto pair = bidirectional_.find(id);
  if (pair != bidirectional_.end()) return pair->second.get();
  StreamBase* stream = outgoing_.Find(id);
  if (stream == nullptr) stream = incoming_.Find(id);
  if (stream == nullptr || IsHalf(stream)) return nullptr;
  return stream;
}

StreamInterface* Session::CreateOutgoingStream(uint16_t type, const std::vector<uint8_t>& meta, uint64_t context) {
  return CreateOutgoing(type, meta, kUnidirectional, context, Optional<uint16_t>());
}

StreamInterface* Session::CreateBidirectionalStream(uint16_t type, const std::vector<uint8_t>& meta, uint64_t context) {
  return CreateBidirectional(type, meta, context, Optional<uint16_t>());
}

// Common path for one-way streams and for the sending half of a pair. Null means that nothing was
// registered: the session is closing, the meta data is too large, no id is free, or the factory is
// absent or refused.
StreamBase* Session::CreateOutgoing(uint16_t type, const std::vector<uint8_t>& meta, CommunicationMode mode,
                                    uint64_t context, Optional<uint16_t> bidirectional_id) {
  if (closing_) {
    KUT_LOG(2) << Prefix() << "closed session cannot create outgoing stream!";
    return nullptr;
  }
  if (meta.size() > kMaxMetaSize) {
    KUT_LOG(2) << Prefix() << "fail to create stream because meta size too large: " << meta.size() << ", max size is "
               << kMaxMetaSize;
    return nullptr;
  }
  Guard guard(this);
  uint16_t id = 0;
  bool ok = id_manager_.GetAvailableStreamId(&id, clock_->Now());
  // An id that the manager hands out may still belong to a live or closing stream here. Using it
  // would put two streams under one id, so the creation fails instead.
  if (ok && (outgoing_.Find(id) != nullptr || closing_outgoing_.Find(id) != nullptr)) {
    KUT_LOG(2) << Prefix() << "Create not destroyed outgoing stream: " << id
               << ", max stream id: " << id_manager_.max_stream_id()
               << " available stream id count: " << id_manager_.available_count();
    ok = false;
  }
  if (!ok) {
    KUT_LOG(2) << Prefix() << "no available outgoing stream to create, current count: " << outgoing_.size();
    return nullptr;
  }
  // A pair opened here takes the id of its outgoing half: a half with id 6 gives pair 6. A pair
  // opened by the peer brings its id along and skips this.
  if (mode == kOutgoingHalf && !bidirectional_id) bidirectional_id = id;
  if (factory_ == nullptr) return nullptr;
  StreamBase* stream =
      factory_->CreateStream(id, this, type, meta, clock_, kOutgoingDirection, context, bidirectional_id);
  if (stream == nullptr) {
    KUT_LOG(2) << Prefix() << "Fail to create outgoing stream id: " << id << ", type " << type << " from factory";
    return nullptr;
  }
  stream->set_tracer(tracer_);
  scheduler_->RegisterStream(id, stream->priority());
  // A new stream is marked ready with 0 bytes so that the next OnCanWrite gives it a turn even
  // before it reports data of its own.
  scheduler_->MarkStreamReady(id, 0, true);
  outgoing_.Add(id, StreamMap::StreamPtr(stream));
  return stream;
}

// Without `bidirectional_id` the pair is opened from this side; with it, the peer opened the pair
// and this side adds its answering half.
BidirectionalStream* Session::CreateBidirectional(uint16_t type, const std::vector<uint8_t>& meta, uint64_t context,
                                                  Optional<uint16_t> bidirectional_id) {
  StreamBase* outgoing = CreateOutgoing(type, meta, kOutgoingHalf, context, bidirectional_id);
  if (outgoing == nullptr) return nullptr;
  uint16_t pair_id = bidirectional_id ? *bidirectional_id : outgoing->stream_id();
  // In a pair opened here this id is provisional. The peer's half arrives under an id of the
  // peer's choosing, and AttachIncomingStream then replaces it.
  StreamBase* incoming = factory_->CreateStream(pair_id, this, type, meta, clock_, kIncomingDirection, 0, pair_id);
  if (incoming == nullptr) {
    KUT_LOG(2) << Prefix() << "Fail to create incoming stream, type " << type
               << " from factory, bi stream id: " << pair_id;
    // Nothing would ever use the outgoing half alone: drop it at once.
    uint16_t id = outgoing->stream_id();
    scheduler_->UnregisterStream(id);
    StreamMap::StreamPtr half = outgoing_.Move(id);
    if (half) half->StartDestroying(Source::kSelf, kReset, "", DestroyStreamOption::Instant());
    // The reference is given up before the id is retired, so that no stream is held here under an
    // id that can be handed out again.
    half.reset();
    id_manager_.OnStreamIdRetired(id, clock_->Now());
    return nullptr;
  }
  scoped_refptr<StreamBase> incoming_ref(incoming);
  // For a pair opened by the peer the incoming id is final, so the half can receive at once. For
  // one opened here it stays out of incoming_ until the peer's opening frame names its id.
  if (bidirectional_id) {
    incoming->set_tracer(tracer_);
    incoming_.Add(pair_id, incoming_ref);
  }
  auto* pair = new BidirectionalStream(this, pair_id, scoped_refptr<StreamBase>(outgoing), incoming_ref);
  // emplace keeps an entry that is already there and would destroy the new pair instead, so an old
  // one has to go first.
  bidirectional_.erase(pair_id);
  bidirectional_.emplace(pair_id, BidirectionalPtr(pair, &DestroyPair));
  return pair;
}

// Sorts a frame by the state of its id: closing, recently ended, live, or new. A new id needs an
// opening frame whose options carry a stream type; other frames wait in the cache until that one
// comes.
void Session::OnStreamFrameReceived(const StreamFrame& frame) {
  Guard guard(this);
  const uint16_t id = frame.stream_id();
  // A stream that is still draining ignores the late copy. For any other closing stream the reset
  // is sent again, since the peer is evidently still sending.
  if (StreamBase* closing = closing_incoming_.Find(id)) {
    if (LateForEndedStream(closing, "stream")) return;
    connection_->CloseStream(id, kReset, "stream is closing.");
    return;
  }
  if (time_wait_.IsTimeWaitStream(id)) {
    KUT_LOG(1) << Prefix() << "Recent destroyed stream id: " << id
               << ", is handshake: " << (frame.opt() != nullptr ? "true" : "false");
    return;
  }
  // Until the peer may reuse an ended id, what comes under it is a copy of the ended stream's frames, whatever it
  // carries: opening a stream for it would hand old bytes over as new ones, and a reset could end a live stream.
  if (time_wait_.IsReuseWaitStream(id) && !PeerReusesIdsAtOnce()) {
    KUT_LOG_FIRST_N(1, 10) << Prefix() << "drop late frames of ended stream id " << id;
    return;
  }
  // Held by reference: a frame can end the whole session, and with it the map's reference, from inside the stream.
  if (StreamMap::StreamPtr stream{incoming_.Find(id)}) {
    stream->OnStreamFrameReceived(frame);
    return;
  }
  // Parity tells who opened an id, and this side's own parity cannot arrive as a new incoming
  // stream. A server drops 7 and accepts 8; a client accepts 7 and drops 8.
  if ((id % 2 == 1) == (perspective_ == kServer)) {
    KUT_LOG_FIRST_N(2, 10) << Prefix() << "invalid incoming stream id: " << id;
    return;
  }
  if (factory_ == nullptr) return;
  Options options;
  bool parsed = frame.opt() != nullptr && !frame.opt()->empty() && options.SerializeFrom(*frame.opt());
  Optional<uint64_t> type = parsed ? options.GetOption(kOptionStreamType) : Optional<uint64_t>();
  // Frames can overtake the opening one. A frame without usable options is kept under its id until
  // the opening frame arrives or the wait expires; a closing session keeps nothing, as it would
  // not open the stream for use.
  if (!parsed || !type) {
    if (!parsed) {
      KUT_LOG(0) << Prefix() << "invalid incoming stream option: " << Hex(frame.opt());
    } else {
      KUT_LOG(2) << Prefix() << "invalid incoming stream option, fail to find type id:" << Hex(frame.opt());
    }
    if (closing_) return;
    KUT_LOG(0) << Prefix() << "Cache uninitialized stream frame: " << id << ", size: " << frame.payload().length();
    uninitialized_cache_.AddCache(clock_->Now(), frame);
    return;
  }
  const uint16_t type_id = static_cast<uint16_t>(*type);
  const std::vector<uint8_t> meta = frame.meta() ? *frame.meta() : std::vector<uint8_t>();
  Optional<uint64_t> pair_option = options.GetOption(kOptionBidirectionalId);
  // A new peer stream, not the peer's half joining a pair opened here.
  const bool opens = !pair_option || (static_cast<uint16_t>(*pair_option) == id &&
                                      bidirectional_.find(id) == bidirectional_.end());
  // Streams that only hand over what came before their end are not the peer's to count.
  if (opens && incoming_.size() >= max_incoming_streams_) {
    // Ends the whole session rather than this one stream. The peer's half of a pair opened here is
    // not counted against the limit, since this side asked for it.
    OnUnrecoverableError(kIllegalOperation, "incoming stream " + std::to_string(id) + " is beyond the limit of " +
                                                std::to_string(max_incoming_streams_) + " streams");
    return;
  }
  // Three cases follow. A known pair id joins the peer's half to that pair; a pair id equal to the
  // stream id opens a new pair; a different, unknown pair id belongs to a pair that is already
  // gone, so the stream is reset.
  if (pair_option) {
    const uint16_t pair_id = static_cast<uint16_t>(*pair_option);
    auto existing = bidirectional_.find(pair_id);
    if (existing != bidirectional_.end()) {
      BidirectionalStream* pair = existing->second.get();
      // The halves of a waiting pair share one id. Differing ids mean that the incoming half was
      // attached before, or that the peer opened the pair itself, so a second opening breaks the
      // protocol and ends the session.
      if (pair->incoming()->stream_id() != pair->outgoing()->stream_id()) {
        OnUnrecoverableError(kIllegalOperation, "bidirectional stream id " + std::to_string(pair_id) +
                                                    " incoming part is illegal reinitialized");
        return;
      }
      StreamBase* half = pair->AttachIncomingStream(id);
      if (half == nullptr) {
        KUT_LOG_FIRST_N(1, 10) << Prefix() << "Bidirectional stream's incoming side is closed: " << pair_id
                               << ", from incoming stream: " << id;
        // The peer may open its half just after this side closed the incoming direction. The reset
        // tells it to stop sending on that stream.
        connection_->CloseStream(id, kReset, "Bidirectional stream's incoming side is closed.");
        return;
      }
      half->set_tracer(tracer_);
      incoming_.Add(id, StreamMap::StreamPtr(half));
    } else if (pair_id == id) {
      BidirectionalStream* pair = CreateBidirectional(type_id, meta, 0, Optional<uint16_t>(pair_id));
      if (pair != nullptr && visitor_ != nullptr) visitor_->OnBidirectionalStreamCreated(pair);
    } else {
      KUT_LOG_FIRST_N(1, 10) << Prefix() << "drop destroyed bidirectional stream: " << pair_id
                             << ", from incoming stream: " << id;
      connection_->CloseStream(id, kReset, "Bidirectional stream not found.");
      return;
    }
  } else {
    StreamBase* stream =
        factory_->CreateStream(id, this, type_id, meta, clock_, kIncomingDirection, 0, Optional<uint16_t>());
    if (stream == nullptr) {
      KUT_LOG_FIRST_N(2, 10) << Prefix() << "Fail to create incoming stream id: " << id << ", type " << type_id
                             << " from factory";
      return;
    }
    stream->set_tracer(tracer_);
    incoming_.Add(id, StreamMap::StreamPtr(stream));
    if (visitor_ != nullptr) visitor_->OnIncomingStreamCreated(stream);
  }
  // Looked up afresh, because the visitor called above may have ended the stream, and the creation
  // of a pair may have failed.
  StreamMap::StreamPtr stream(incoming_.Find(id));
  if (!stream) return;
  highest_incoming_id_ = std::max(highest_incoming_id_, id);
  // What arrived ahead of the opening frame is handed over first and the opening frame last. A
  // frame can end the stream, so destroying() is asked before each one.
  for (const StreamFrame& cached : uninitialized_cache_.TakeCache(id)) {
    if (stream->destroying()) return;
    stream->OnStreamFrameReceived(cached);
  }
  if (!stream->destroying()) stream->OnStreamFrameReceived(frame);
}

void Session::OnControlFrameReceived(const ControlFrame& frame) {
  Guard guard(this);
  const uint16_t id = frame.stream_id();
  switch (frame.type()) {
    case kWindowUpdate:
      // The closing map is searched too: a send side that has been closed normally may still have
      // data to send and needs the window for it.
      if (StreamBase* stream = FindOutgoingOrClosing(id)) {
        stream->OnWindowUpdate(frame.byte_offset());
        KUT_LOG(0) << Prefix() << "on window update from remote: " << id << ", recv offset: " << frame.byte_offset();
      } else {
        KUT_LOG(0) << Prefix() << "Fail to find stream for WindowUpdate frame: " << id;
      }
      break;
    case kBlocked:
    case kFinish: {
      // Both frame types concern data the peer sends, so they are matched against incoming
      // streams, and a closing one is handled as in OnStreamFrameReceived.
      if (StreamBase* closing = closing_incoming_.Find(id)) {
        if (LateForEndedStream(closing, frame.type() == kBlocked ? "Blocked" : "Finish")) break;
        connection_->CloseStream(id, kReset, "stream is closing.");
        break;
      }
      StreamBase* stream = incoming_.Find(id);
      if (frame.type() == kBlocked) {
        if (stream == nullptr) {
          KUT_LOG(0) << Prefix() << "Fail to find stream for Blocked frame: " << id;
          break;
        }
        stream->OnRemoteBlocked(frame.byte_offset());
        KUT_LOG(0) << Prefix() << "on stream block from remote: " << id << ", block offset: " << frame.byte_offset();
      } else {
        if (stream == nullptr) {
          KUT_LOG(0) << Prefix() << "Fail to find stream for Finish frame: " << id
                     << ", finish offset: " << frame.byte_offset();
          break;
        }
        KUT_LOG(0) << Prefix() << "on stream finish from remote: " << id << ", finish offset: " << frame.byte_offset();
        stream->OnRemoteFinished(frame.byte_offset());
      }
      break;
    }
    case kOptions:
      if (StreamBase* stream = FindOutgoingOrClosing(id)) {
        Optional<uint64_t> retry = frame.option().GetOption(kOptionMaxRetry);
        // Stored as a byte, so a value above 255 keeps its low eight bits: 258 arrives as 2.
        if (retry) stream->SetMaxRetryTimes(static_cast<uint8_t>(*retry), kSelfEndPoint);
        KUT_LOG(0) << Prefix() << "received Options frame";
      } else {
        KUT_LOG(0) << Prefix() << "Fail to find stream for Options frame: " << id;
      }
      break;
  }
}

// True means that the frame is to be dropped without an answer. False leaves the caller to reset
// the stream.
bool Session::LateForEndedStream(const StreamBase* stream, const char* what) const {
  // The peer ended it normally once it had every byte acknowledged: whatever comes now is a copy of what the stream
  // has, and a reset would make both ends drop it.
  if (!stream->draining_received()) return false;
  KUT_LOG(0) << Prefix() << "late " << what << " frame for ended stream: " << stream->stream_id();
  return true;
}

// The live stream wins; the closing map is asked when no live stream has the id. Frames that serve
// the sending side come through here, as that side goes on after its close.
StreamBase* Session::FindOutgoingOrClosing(uint16_t id) const {
  StreamBase* stream = outgoing_.Find(id);
  return stream != nullptr ? stream : closing_outgoing_.Find(id);
}

void Session::OnFrameAcked(const StreamFrame& frame, const Time::Delta& delay, Time now) {
  Guard guard(this);
  // The reference is needed because an acknowledgment can finish the stream and take it out of the
  // maps, while TellSendProgress below still uses it.
  StreamMap::StreamPtr stream(FindOutgoingOrClosing(frame.stream_id()));
  if (!stream) return;
  stream->OnStreamFrameAcked(frame, delay, now);
  TellSendProgress(stream.get());
}

void Session::OnFrameAckedInBulk(uint16_t stream_id, const StreamFrameList& frames, const Time::Delta& delay,
                                 Time now) {
  Guard guard(this);
  if (frames.empty()) return;
  StreamMap::StreamPtr stream(FindOutgoingOrClosing(stream_id));
  if (!stream) return;
  stream->OnStreamFrameAckedInBulk(frames, delay, now);
  TellSendProgress(stream.get());
}

void Session::OnFrameLost(const StreamFrame& frame) {
  Guard guard(this);
  // Counted even when the stream is gone, so the total covers the connection's losses and not just
  // those of streams still known.
  ++lost_frames_;
  StreamMap::StreamPtr stream(FindOutgoingOrClosing(frame.stream_id()));
  if (stream) stream->OnStreamFrameLost(frame);
}

void Session::OnFrameLostInBulk(uint16_t stream_id, const StreamFrameList& frames) {
  Guard guard(this);
  if (frames.empty()) return;
  lost_frames_ += frames.size();
  StreamMap::StreamPtr stream(FindOutgoingOrClosing(stream_id));
  if (stream) stream->OnStreamFrameLostInBulk(frames);
}

// The first refusal raises write_blocked_, and later writes are then turned away without asking
// the connection until OnCanWrite lowers it. frame_written_ hears of accepted frames alone.
WriteStatus Session::WriteData(const StreamFrame& frame) {
  if (write_blocked_ || !connection_) return kWriteBlocked;
  if (connection_->SendStreamData(frame)) {
    if (frame_written_) frame_written_(frame);
    return kWriteTaken;
  }
  write_blocked_ = true;
  return kWriteBlocked;
}

WriteStatus Session::WriteDataGroup(const std::list<const StreamFrame*>& frames) {
  if (write_blocked_ || !connection_) return kWriteBlocked;
  // The connection takes the group as a whole or not at all, so the hook runs for each frame after
  // the one answer.
  if (connection_->SendStreamDataGroup(frames)) {
    if (frame_written_) {
      for (const StreamFrame* frame : frames) frame_written_(*frame);
    }
    return kWriteTaken;
  }
  write_blocked_ = true;
  return kWriteBlocked;
}

void Session::SendBlocked(uint16_t id, uint64_t offset) {
  if (connection_) connection_->SendControlFrame(ControlFrame(kBlocked, 0, id, offset));
}

void Session::SendWindowUpdate(uint16_t id, uint64_t offset) {
  if (connection_) connection_->SendControlFrame(ControlFrame(kWindowUpdate, 0, id, offset));
}

void Session::SendFinish(uint16_t id, uint64_t offset) {
  if (connection_) connection_->SendControlFrame(ControlFrame(kFinish, 0, id, offset));
}

void Session::SendOption(uint16_t id, const Options& options) {
  if (connection_) connection_->SendControlFrame(ControlFrame(options, id));
}

bool Session::HoldReceivedBytes(uint64_t bytes) {
  // Compares with the room left, so no sum can overflow. With a limit of 100 and 70 held, 30 more
  // fit and 31 do not. If the limit was lowered below what is held, the inner minimum makes the
  // room 0 and not a huge unsigned number.
  if (bytes > max_held_bytes_ - std::min(held_bytes_, max_held_bytes_)) return false;
  held_bytes_ += bytes;
  return true;
}

// Releasing more than is held stops at 0, which keeps the unsigned counter from wrapping.
void Session::ReleaseReceivedBytes(uint64_t bytes) { held_bytes_ -= std::min(bytes, held_bytes_); }

void Session::MarkStreamReady(uint16_t id, size_t bytes) { scheduler_->MarkStreamReady(id, bytes, false); }

void Session::UpdateStreamPriority(uint16_t id, Priority priority) {
  // Ids without such a stream are ignored, so the scheduler gets no priority change for an id it
  // may have dropped already.
  if (incoming_.Find(id) != nullptr || outgoing_.Find(id) != nullptr || closing_outgoing_.Find(id) != nullptr) {
    scheduler_->UpdateStreamPriority(id, priority);
  }
}

// Gives ready streams their turns in the scheduler's order. The loop ends when a write raises
// write_blocked_ again or when no stream is ready, and in the second case the visitor may offer
// more data.
void Session::OnCanWrite(unsigned int* queueing_bytes) {
  Guard guard(this);
  write_blocked_ = false;
  while (!write_blocked_) {
    if (!scheduler_->HasReadyStreams()) {
      if (visitor_ != nullptr && !write_blocked_) visitor_->OnCanWrite();
      break;
    }
    uint16_t id = scheduler_->PopNextReadyStream();
    // The scheduler can still name a stream that has gone, which is skipped. A found one is held
    // by reference, since writing can end it.
    StreamMap::StreamPtr stream(FindOutgoingOrClosing(id));
    if (stream) stream->OnCanWrite();
  }
  if (queueing_bytes != nullptr) *queueing_bytes = static_cast<unsigned int>(queueing_bytes_);
}

void Session::OnWriteBlocked() {
  write_blocked_ = true;
  if (visitor_ != nullptr) visitor_->OnWriteBlocked();
}

void Session::OnRemoteAddressChanged(const NetworkAddress& old_address, const NetworkAddress& new_address) {
  if (visitor_ != nullptr) visitor_->OnRemoteAddressChanged(old_address, new_address);
}

void Session::OnMaxStreamFrameLengthChanged(unsigned int length) {
  Guard guard(this);
  size_t header = factory_ ? factory_->MaxStreamHeaderSize() : 0;
  // A length of 1200 with a header of 50 gives 1150 bytes of payload. A length no larger than the
  // header gives 0 instead of wrapping.
  size_t payload = length > header ? length - header : 0;
  KUT_LOG(0) << Prefix() << "on max stream frame payload length changed from " << max_frame_payload_ << " to "
             << payload;
  max_frame_payload_ = payload;
  if (visitor_ != nullptr) visitor_->OnMaxStreamFrameLengthChanged(static_cast<uint32_t>(payload));
}

void Session::OnQueueingBytesUpdated(int delta) {
  if (delta == 0) return;
  // Added up as signed numbers and floored at 0: a total of 100 with a delta of -150 becomes 0.
  int64_t total = static_cast<int64_t>(queueing_bytes_) + delta;
  queueing_bytes_ = total < 0 ? 0 : static_cast<uint64_t>(total);
  if (connection_ && visitor_ != nullptr) visitor_->OnQueueingBytesUpdated(queueing_bytes_);
}

void Session::OnHandshakeFinish(uint16_t id, const Time::Delta& network_delay, const Time::Delta& write_delay) {
  KUT_LOG(0) << Prefix() << "outgoing stream " << id << " handshake finish, "
             << "network delay: " << network_delay.ToMilliseconds()
             << "ms, write delay: " << write_delay.ToMilliseconds() << "ms";
}

// Closing.

StreamMap::StreamPtr Session::MoveToClosing(bool outgoing, uint16_t id, Source source, ErrorCode code,
                                            const std::string& reason, DestroyStreamOption option) {
  StreamMap::StreamPtr stream = (outgoing ? outgoing_ : incoming_).Move(id);
  // An id that is not live gives null and changes nothing, which makes a repeated close harmless
  // and tells EndStream that there is nobody to notify.
  if (!stream) return stream;
  (outgoing ? closing_outgoing_ : closing_incoming_).Add(id, stream);
  // The stream must be in the closing map before this call. OnStreamDestroyed, if reached from
  // inside it, takes a destroying stream missing from that map for one that ended itself and would
  // tell the owner.
  stream->StartDestroying(source, code, reason, option);
  return stream;
}

// Ends a one-way send side for its owner. Halves are left alone, as they are closed through their
// pair.
void Session::DestroyOutgoingStream(uint16_t id, ErrorCode code, const std::string& reason,
                                    DestroyStreamOption option) {
  Guard guard(this);
  StreamBase* stream = outgoing_.Find(id);
  if (stream != nullptr && !IsHalf(stream)) {
    // Records that the owner waits to hear how the sending turns out. The value stays false while
    // data may still get through and becomes true once AbandonOwnerSend has cut it.
    if (IsNormalEnd(code) && !option.skip_stream) owner_sends_.emplace(id, false);
    MoveToClosing(true, id, Source::kSelf, code, reason, option);
    return;
  }
  stream = closing_outgoing_.Find(id);
  // Asked again for a stream that is already closing: a failure code now cuts what is still being
  // sent, while a normal code changes nothing.
  if (stream != nullptr && !IsHalf(stream)) AbandonOwnerSend(stream, code, reason);
}

void Session::DestroyIncomingStream(uint16_t id, ErrorCode code, const std::string& reason,
                                    DestroyStreamOption option) {
  Guard guard(this);
  StreamBase* stream = incoming_.Find(id);
  if (stream != nullptr && !IsHalf(stream)) MoveToClosing(false, id, Source::kSelf, code, reason, option);
  // The stream may be closing yet still handing over what the peer sent before its end. This call
  // then gives that rest up.
  if (stream == nullptr) AbandonDrainingIncoming(id, code, reason, false);
}

void Session::DestroyBidirectionalStream(uint16_t id, ErrorCode code, const std::string& reason, Direction direction,
                                         DestroyStreamOption option) {
  Guard guard(this);
  BidirectionalStream* pair = nullptr;
  auto it = bidirectional_.find(id);
  if (it != bidirectional_.end()) {
    pair = it->second.get();
  } else {
    auto kept = sending_pairs_.find(id);
    // Here are pairs closed in both directions whose send side is still under way. Their owner may
    // still cut it by the same pair id.
    if (kept != sending_pairs_.end()) pair = kept->second.get();
  }
  if (pair == nullptr) return;
  StreamBase* outgoing = pair->outgoing();
  // Compared by pointer as well as by id, because the id alone could name a newer stream that took
  // it over.
  if ((direction & kOutgoingDirection) && outgoing_.Find(outgoing->stream_id()) == outgoing) {
    if (IsNormalEnd(code) && !option.skip_stream) owner_sends_.emplace(outgoing->stream_id(), false);
  } else if ((direction & kOutgoingDirection) && closing_outgoing_.Find(outgoing->stream_id()) == outgoing) {
    AbandonOwnerSend(outgoing, code, reason);
  }
  // Silent, since the owner asked for this close itself. The end of the send side still reaches it
  // later if owner_sends_ has an entry.
  pair->CloseDirection(direction, code, reason, kNotifySilently, option);
}

void Session::AbandonOwnerSend(StreamBase* stream, ErrorCode code, const std::string& reason) {
  auto wait = owner_sends_.find(stream->stream_id());
  // Three cases leave the send running as it is: a normal end, a side nobody waits for, and one
  // that has been cut before.
  if (IsNormalEnd(code) || wait == owner_sends_.end() || wait->second) return;
  StreamMap::StreamPtr keep(stream);
  if (!stream->AbandonSend(Source::kSelf, code, reason)) return;
  // Its reset reaches the peer as any end from this side; the owner hears of the failure once that is acknowledged.
  wait = owner_sends_.find(stream->stream_id());
  // The entry is looked up again above because AbandonSend can call back into the session and
  // change the map, which would leave the old iterator dangling.
  if (wait != owner_sends_.end()) wait->second = true;
}

// Called when a stream's own shutdown is through. A stream ended by the peer can be dropped at
// once; one ended here still needs its close sent, and Drop follows when OnStreamClosed reports
// that as acknowledged.
void Session::OnStreamDestroyed(uint16_t id, Source source, ErrorCode code, const std::string& reason) {
  Guard guard(this);
  // A stream that ended itself (a flow-control breach) is still live: treat it as closing from this side.
  bool self_ended = false;
  for (bool outgoing : {true, false}) {
    StreamMap& live = outgoing ? outgoing_ : incoming_;
    if (StreamBase* stream = live.Find(id)) {
      // Destroying but not in the closing map means that MoveToClosing did not start this end. The
      // move is made up for here and the owner told, since it did not ask for the end.
      if (stream->destroying() && (outgoing ? closing_outgoing_ : closing_incoming_).Find(id) == nullptr) {
        StreamMap::StreamPtr moved = live.Move(id);
        (outgoing ? closing_outgoing_ : closing_incoming_).Add(id, moved);
        TellOwner(moved.get(), outgoing, code, reason);
        self_ended = true;
      }
    }
  }
  // Nothing more is to be written for this stream, so it leaves the scheduler now and not when the
  // peer's answer comes.
  if (closing_outgoing_.Find(id) != nullptr) scheduler_->UnregisterStream(id);
  if (source == Source::kPeer && !self_ended) {
    Drop(id, source, code, reason);
    return;
  }
  if (connection_) connection_->CloseStream(id, code, reason);
}

// Two events arrive here. With kPeer as the source the other side ends the stream, which starts
// its shutdown; with another source the close sent from this side is through and the stream can be
// dropped.
void Session::OnStreamClosed(uint16_t stream_id, Source source, ErrorCode code, const std::string& reason) {
  Guard guard(this);
  if (source == Source::kPeer) {
    // Frames still cached for the id would have no stream to go to, so they are taken out and
    // discarded.
    uninitialized_cache_.TakeCache(stream_id);
    if (outgoing_.Find(stream_id) != nullptr) {
      MoveToClosing(true, stream_id, Source::kPeer, code, reason, DestroyStreamOption::Normal());
    } else if (incoming_.Find(stream_id) != nullptr) {
      MoveToClosing(false, stream_id, Source::kPeer, code, reason, DestroyStreamOption::Normal());
    } else if (StreamBase* closing = closing_outgoing_.Find(stream_id)) {
      // The peer ends a send side still sending before its normal end: what is left will never be read.
      auto wait = owner_sends_.find(stream_id);
      if (wait != owner_sends_.end() && !wait->second) {
        StreamMap::StreamPtr keep(closing);
        // A normal end from the peer cuts off data not yet delivered, which is a failure for the
        // sender, so the code is turned into kReset. The entry in owner_sends_ stays false and
        // Drop later tells the owner.
        closing->AbandonSend(Source::kPeer, IsNormalEnd(code) ? kReset : code, reason);
      }
    }
    return;
  }
  // An acknowledged reset of ours is never the end of a stream that still hands over what the peer ended normally.
  StreamBase* closing = closing_outgoing_.Find(stream_id) == nullptr ? closing_incoming_.Find(stream_id) : nullptr;
  if (closing != nullptr && closing->draining_received()) return;
  Drop(stream_id, source, code, reason);
}

// Last step for a closing stream: it leaves its map, the owner hears what it has not been told
// yet, and the id goes on to be reused or to wait. An unknown id just checks the close alarm.
void Session::Drop(uint16_t id, Source source, ErrorCode code, const std::string& reason) {
  const bool outgoing = closing_outgoing_.Find(id) != nullptr;
  StreamMap::StreamPtr stream = (outgoing ? closing_outgoing_ : closing_incoming_).Move(id);
  if (stream) {
    std::ostringstream line;
    line << Prefix() << Utils::SourceToString(static_cast<int>(source))
         << (outgoing ? " destroy outgoing stream: " : " destroy incoming stream: ") << id;
    if (Optional<uint16_t> pair = stream->GetBidirectionalStreamId()) line << ", bidirectional stream: " << *pair;
    line << " with error: " << Utils::ErrorCodeToString(code) << ", detail: " << reason;
    if (outgoing) {
      scheduler_->UnregisterStream(id);
      KUT_LOG(1) << line.str();
    } else {
      KUT_LOG(0) << line.str();
    }
    auto wait = outgoing ? owner_sends_.find(id) : owner_sends_.end();
    if (wait != owner_sends_.end()) {
      // Success needs all three: the end came from this side, its code is normal, and the send was
      // not abandoned in between.
      const bool acknowledged = source == Source::kSelf && IsNormalEnd(code) && !wait->second;
      owner_sends_.erase(wait);
      // Any other end here cut the side while it still sent.
      TellSendEnd(stream.get(), acknowledged, acknowledged, code, reason);
    } else if (source == Source::kPeer) {
      // Without an entry in owner_sends_ the owner is told just when the peer ended the stream.
      // `complete` is set for an incoming stream with a normal code.
      TellOwner(stream.get(), outgoing, code, reason, !outgoing && IsNormalEnd(code));
    }
    if (outgoing) {
      // A count of 1 means that the local reference is the last one. If a pair still holds the
      // stream, the id is retired later by OnBidirectionalStreamDestruct, so it is not reused
      // while the old stream exists.
      if (stream->ref_count() == 1) {
        id_manager_.OnStreamIdRetired(id, clock_->Now());
        KUT_LOG(0) << Prefix() << "outgoing stream id: " << id << " retired.";
      }
    } else {
      const Time now = clock_->Now();
      const Time ended = stream->end_started();
      uninitialized_cache_.OnIncomingStreamDestroyed(id, now);
      // The wait before the id is accepted again counts from the start of the stream's end, or
      // from now when no such time was set.
      time_wait_.OnIncomingStreamDestroyed(id, ended.IsInitialized() ? ended : now, now);
    }
  }
  MaybeFireCloseAlarmNow();
}

// A half reports through its pair, whose delegate call brings the news to the visitor; if the pair
// is gone, nobody is told. A one-way stream goes to the visitor directly.
void Session::TellOwner(StreamBase* stream, bool outgoing, ErrorCode code, const std::string& reason, bool complete) {
  if (Optional<uint16_t> pair_id = stream->GetBidirectionalStreamId()) {
    auto it = bidirectional_.find(*pair_id);
    if (it != bidirectional_.end()) {
      it->second->CloseDirection(outgoing ? kOutgoingDirection : kIncomingDirection, code, reason, kNotifyVisitor,
                                 DestroyStreamOption::Normal(), complete);
    }
    return;
  }
  if (visitor_ == nullptr) return;
  if (outgoing) {
    visitor_->OnOutgoingStreamClosedWithError(stream, code, reason);
  } else {
    visitor_->OnIncomingStreamClosedWithError(stream, code, reason);
  }
}

// Finds the object the owner knows for a sending stream: the stream itself, or its pair. The pair
// must hold this very stream, since a newer pair may have taken over the id; null means that no
// owner object is left.
StreamInterface* Session::OwnerStream(StreamBase* stream) const {
  Optional<uint16_t> pair_id = stream->GetBidirectionalStreamId();
  if (!pair_id) return stream;
  for (const auto* pairs : {&bidirectional_, &sending_pairs_}) {
    auto it = pairs->find(*pair_id);
    if (it != pairs->end() && it->second->outgoing() == stream) return it->second.get();
  }
  return nullptr;
}

void Session::TellSendEnd(StreamBase* stream, bool acknowledged, bool sent_acknowledged, ErrorCode code,
                          const std::string& reason) {
  StreamInterface* owned = OwnerStream(stream);
  if (owned != nullptr && visitor_ != nullptr) {
    // An unacknowledged end must not look like success, so kNoError becomes kReset here. Other
    // codes pass through, and an acknowledged end keeps its own.
    SessionVisitor::CloseDetail detail{acknowledged || code != kNoError ? code : kReset, reason, kOutgoingDirection};
    detail.sent_acknowledged = sent_acknowledged || acknowledged;
    detail.end_acknowledged = acknowledged;
    visitor_->OnStreamSendEnded(owned, detail);
  }
  Optional<uint16_t> pair_id = stream->GetBidirectionalStreamId();
  if (!pair_id) return;
  auto kept = sending_pairs_.find(*pair_id);
  // The pair is released after the visitor call, because it was the argument of that call. The
  // search above is repeated since the visitor may have changed the map.
  if (kept != sending_pairs_.end() && kept->second->outgoing() == stream) sending_pairs_.erase(kept);
}

// Reports what is still unacknowledged, and does so just while the send side drains after a close
// the owner waits on. An abandoned send, or a different stream now under the id, is passed over.
void Session::TellSendProgress(StreamBase* stream) {
  if (visitor_ == nullptr || !stream->send_draining()) return;
  auto wait = owner_sends_.find(stream->stream_id());
  if (wait == owner_sends_.end() || wait->second || closing_outgoing_.Find(stream->stream_id()) != stream) return;
  if (StreamInterface* owned = OwnerStream(stream)) visitor_->OnStreamSendProgress(owned, stream->unacked_send_bytes());
}

void Session::MaybeFireCloseAlarmNow() {
  if (close_alarm_->IsSet() && outgoing_.empty() && closing_outgoing_.empty()) {
    close_alarm_->Cancel();
    // Set to the present time and not called directly: OnCloseAlarm can delete the session, so it
    // should run from the alarm and not in the middle of the Drop that emptied the maps.
    close_alarm_->Set(clock_->Now());
  }
}

// Normal shutdown that also tells the owner. If the id was not live any more, the owner is not
// told a second time.
void Session::EndStream(bool outgoing, uint16_t id, ErrorCode code, const std::string& reason) {
  StreamMap::StreamPtr stream = MoveToClosing(outgoing, id, Source::kSelf, code, reason, DestroyStreamOption::Normal());
  if (stream) TellOwner(stream.get(), outgoing, code, reason);
}

void Session::DestroyAllStreamsAndNotifyBothSide(ErrorCode code, const std::string& reason) {
  // Set before the first callback, so a visitor told of a lost stream cannot open a new one while
  // the rest are being closed.
  if (code == kSessionClosed) closing_ = true;
  while (!bidirectional_.empty()) {
    uint16_t first = bidirectional_.begin()->first;
    bidirectional_.begin()->second->CloseDirection(kBothDirections, code, reason, kNotifyVisitor,
                                                   DestroyStreamOption::Normal());
    // CloseDirection normally takes the pair out of the map through the delegate. Whatever is
    // still there is erased, or the loop would meet the same pair forever.
    auto it = bidirectional_.find(first);
    if (it != bidirectional_.end()) bidirectional_.erase(it);
  }
  outgoing_.Walk([&](uint16_t id, StreamBase* stream) {
    // Halves were ended through their pairs above; telling their end here as well would report one
    // stream twice.
    if (!IsHalf(stream)) EndStream(true, id, code, reason);
  });
  incoming_.Walk([&](uint16_t id, StreamBase* stream) {
    if (!IsHalf(stream)) EndStream(false, id, code, reason);
  });
}

// Ends streams without waiting for the peer. With `keep_draining`, incoming streams that still
// hand over data after the peer's normal end are spared; `peer_closed_normally` lets finished
// sends count as acknowledged.
void Session::DestroyAllStreamsInstantlyAndNotifyVisitor(ErrorCode code, const std::string& reason,
                                                         bool keep_draining, bool peer_closed_normally) {
  if (code == kSessionClosed) closing_ = true;
  auto draining = [keep_draining](const StreamBase* incoming) {
    return keep_draining && incoming != nullptr && incoming->draining_received();
  };
  // The ids are copied first because closing a pair erases it and runs the visitor, either of
  // which would upset an iteration over the map itself.
  std::vector<uint16_t> pairs;
  for (const auto& entry : bidirectional_) pairs.push_back(entry.first);
  for (uint16_t id : pairs) {
    auto it = bidirectional_.find(id);
    if (it == bidirectional_.end()) continue;
    // A pair whose incoming half still hands over what the peer ended normally keeps that half open.
    const bool keep = draining(it->second->incoming());
    it->second->CloseDirection(keep ? kOutgoingDirection : kBothDirections, code, reason, kNotifyVisitor,
                               DestroyStreamOption::Instant());
    if (keep) continue;
    it = bidirectional_.find(id);
    if (it != bidirectional_.end()) bidirectional_.erase(it);
  }
  for (bool outgoing : {true, false}) {
    StreamMap& live = outgoing ? outgoing_ : incoming_;
    live.Walk([&](uint16_t id, StreamBase* stream) {
      // Keeps the stream valid for the visitor call below, as an instant end can take it out of
      // the closing map at once.
      StreamMap::StreamPtr keep(stream);
      MoveToClosing(outgoing, id, Source::kSelf, code, reason, DestroyStreamOption::Instant());
      if (!IsHalf(stream) && visitor_ != nullptr) {
        if (outgoing) {
          visitor_->OnOutgoingStreamClosedWithError(stream, code, reason);
        } else {
          visitor_->OnIncomingStreamClosedWithError(stream, code, reason);
        }
      }
    });
  }
  // Send sides the owner waits for: those that sent every byte and their end came through when the peer closed
  // normally after them; the others failed.
  closing_outgoing_.Walk([&](uint16_t id, StreamBase* stream) {
    auto wait = owner_sends_.find(id);
    if (wait == owner_sends_.end()) return;
    StreamMap::StreamPtr keep(stream);
    // A side no longer draining sent every byte and had it acknowledged; only its end may not have been.
    const bool sent_acknowledged = !wait->second && !stream->send_draining();
    // Example: a side with its bytes acknowledged and its end still open counts as acknowledged if
    // the peer closed normally. If the connection failed instead, the owner learns that the bytes
    // arrived but the end was not confirmed.
    const bool acknowledged = peer_closed_normally && sent_acknowledged;
    // Erased before the visitor is told, so a call made from inside it finds no entry and the end
    // is not reported again.
    owner_sends_.erase(wait);
    TellSendEnd(stream, acknowledged, sent_acknowledged, code, reason);
  });
  owner_sends_.clear();
  // Follows the walk above, because OwnerStream needs these pairs to find the object to report.
  sending_pairs_.clear();
  closing_outgoing_.Clear();
  closing_incoming_.Walk([&](uint16_t id, StreamBase* stream) {
    // Spared streams stay in the closing map and go on delivering after the rest of the session
    // has ended.
    if (draining(stream)) return;
    StreamMap::StreamPtr keep(stream);
    closing_incoming_.Erase(id);
    // A one-way stream that still handed over what the peer ended normally was never reported: it is now. A half's
    // end went through its pair above.
    if (stream->draining_received() && !IsHalf(stream) && visitor_ != nullptr) {
      visitor_->OnIncomingStreamClosedWithError(stream, code, reason);
    }
  });
  // The maps the scheduler's ids refer to have been emptied of send sides, so its leftover entries
  // would lead nowhere.
  scheduler_->Clear();
}

void Session::CloseSession(ErrorCode code, const std::string& reason, time::Time::Delta delay) {
  if (closing_) {
    KUT_LOG(0) << Prefix() << "Session is already in closing.";
    return;
  }
  Guard guard(this);
  KUT_LOG(0) << Prefix() << "api call to close session with error: " << Utils::ErrorCodeToString(code)
             << ", detail: " << reason;
  // A positive delay closes gracefully and 0 closes at once. A negative one depends on the code:
  // with kNoError it waits as long as allowed, with an error it closes at once.
  bool graceful = delay.ToMicroseconds() > 0 || (delay.ToMicroseconds() < 0 && code == kNoError);
  if (delay.ToMicroseconds() < 0) delay = kMaxCloseDelay;
  if (graceful) {
    DestroyAllStreamsAndNotifyBothSide(kSessionClosed, "session closed by local with delay");
  } else {
    DestroyAllStreamsInstantlyAndNotifyVisitor(kSessionClosed, "session closed by local instantly");
  }
  // Cleared after the streams have reported their ends. A close asked for by the owner does not
  // call OnSessionClosed, unlike the one in OnConnectionClosed.
  visitor_ = nullptr;
  // The wait is for send sides alone. If none is left, the connection is closed right away below.
  if (graceful && (!outgoing_.empty() || !closing_outgoing_.empty())) {
    // The delay is capped: asking for longer than kMaxCloseDelay waits kMaxCloseDelay. Code and
    // reason are kept because the connection is closed with them later, in OnCloseAlarm.
    graceful_close_ = GracefulClose{code, reason, std::min(delay, kMaxCloseDelay), clock_->Now()};
    close_alarm_->SetCallback(&Session::OnCloseAlarm, this);
    close_alarm_->Cancel();
    close_alarm_->Set(graceful_close_.start + graceful_close_.timeout);
    return;
  }
  if (connection_) connection_->CloseConnection(code, reason);
}

// Ends a graceful close, either because the time ran out or because MaybeFireCloseAlarmNow found
// no send side left. A Destroy that came during the wait is completed here.
void Session::OnCloseAlarm() {
  KUT_LOG(1) << Prefix() << "session close, delay: " << (clock_->Now() - graceful_close_.start).ToMilliseconds()
             << "ms, timeout: " << graceful_close_.timeout.ToMilliseconds()
             << "ms, unclosed outgoing stream count: " << outgoing_.size()
             << ", closing outgoing stream count: " << closing_outgoing_.size();
  if (connection_) connection_->CloseConnection(graceful_close_.code, graceful_close_.reason);
  if (destroy_after_close_) DelayedDestructor::Destroy();
}

void Session::OnConnectionClosed(Source source, ErrorCode code, const std::string& reason) {
  Guard guard(this);
  // Streams the peer ended normally have every byte here: they go on handing it over and tell their end after.
  DestroyAllStreamsInstantlyAndNotifyVisitor(kSessionClosed, "session closed by remote", true,
                                             source == Source::kPeer && IsNormalEnd(code));
  if (visitor_ != nullptr) {
    visitor_->OnSessionClosed(this, source, code, reason);
  } else if (close_alarm_->IsSet()) {
    // Nothing is left to wait for: the graceful close ends now, not by the alarm, which never fires once the endpoint
    // that runs it is gone (the connection also ends when its endpoint goes).
    close_alarm_->Cancel();
    // Reached when a graceful close was pending and the connection ended by itself. The alarm is
    // cancelled first, so that this does not run twice.
    OnCloseAlarm();
  }
}

void Session::OnUnrecoverableError(ErrorCode code, const std::string& reason) {
  Guard guard(this);
  KUT_LOG(1) << Prefix() << "on unrecoverable error: " << Utils::ErrorCodeToString(code) << ", detail: " << reason;
  DestroyAllStreamsInstantlyAndNotifyVisitor(kSessionClosed, "unrecoverable error occur: " + reason);
  // The visitor is taken out before the connection closes. Should closing call back into
  // OnConnectionClosed, no visitor is found there, and the owner hears of the end once, from the
  // line below.
  SessionVisitor* visitor = visitor_;
  visitor_ = nullptr;
  if (connection_) connection_->CloseConnection(code, reason);
  if (visitor != nullptr) visitor->OnSessionClosed(this, Source::kSelf, code, reason);
}

void Session::OnUninitializedStreamExpired(const std::vector<uint16_t>& stream_ids) {
  // An id at or below the highest the peer opened, and not live, was used before: what waited for it are late copies
  // for a stream that ended (a stream reopened under that id brings its opening frame well before this). Only ids the
  // peer never used end the session.
  std::string ended;
  std::string ids;
  // With 9 as the highest id the peer opened, an expired 7 goes to the first list and is logged,
  // while 13 goes to the second and ends the session.
  for (uint16_t id : stream_ids) {
    std::string& list = id <= highest_incoming_id_ ? ended : ids;
    list += (list.empty() ? "" : ",") + std::to_string(id);
  }
  if (!ended.empty()) KUT_LOG_FIRST_N(1, 10) << Prefix() << "drop late frames of ended stream id " << ended;
  if (!ids.empty()) OnUnrecoverableError(kUnitializedStream, "stream id " + ids + " uninitialized");
}

void Session::OnSweepTimer() {
  // The cache sweep can report expired ids and so end the session through a callback; the guard
  // keeps the object valid for the second sweep.
  Guard guard(this);
  uninitialized_cache_.OnTimer(clock_->Now());
  time_wait_.OnTimer(clock_->Now());
}

bool Session::PeerReusesIdsAtOnce() const {
  // Once the peer has handed out its last fresh id, it hands out retired ids without waiting.
  return highest_incoming_id_ >= StreamIdManager::LastFreshId(perspective_ == kServer ? kClient : kServer);
}

void Session::DestroyOutgoingStreamByBidirectional(uint16_t id, ErrorCode code, const std::string& reason,
                                                   DestroyStreamOption option) {
  // A half that the peer ended, or that ended itself, has left the live map already, so this
  // leaves it as it is.
  if (outgoing_.Find(id) != nullptr) MoveToClosing(true, id, Source::kSelf, code, reason, option);
}

void Session::DestroyIncomingStreamByBidirectional(uint16_t id, ErrorCode code, const std::string& reason,
                                                   DestroyStreamOption option) {
  if (incoming_.Find(id) != nullptr) {
    MoveToClosing(false, id, Source::kSelf, code, reason, option);
  } else {
    // The half is closing already and may still be handing over received data. Closing the pair's
    // incoming side gives that up.
    AbandonDrainingIncoming(id, code, reason, true);
  }
}

void Session::AbandonDrainingIncoming(uint16_t id, ErrorCode code, const std::string& reason, bool half) {
  StreamBase* stream = closing_incoming_.Find(id);
  // `half` must match, so the one-way call cannot end part of a pair, nor the pair call a one-way
  // stream. A stream with no drain to abandon is left to its normal end.
  if (stream == nullptr || IsHalf(stream) != half || !stream->AbandonDrain()) return;
  Drop(id, Source::kSelf, code, reason);
}

void Session::OnBidirectionalStreamCurrentDirectionChanged(uint16_t id, ErrorCode code, const std::string& reason,
                                                           StreamNotifyMode mode, Direction closed, bool complete) {
  auto it = bidirectional_.find(id);
  if (it == bidirectional_.end()) return;
  // Holds the pair until the method returns, so `pair` stays valid for the visitor after its map
  // entry is gone. The deleter then runs Destroy, which is put off while CloseDirection is still
  // on the stack.
  BidirectionalPtr taken(nullptr, &DestroyPair);
  BidirectionalStream* pair = it->second.get();
  // Zero means that both directions are closed. The pair leaves the map before the visitor is
  // told, so looking its id up from there no longer finds it.
  if (pair->StreamFlowStatus() == 0) {
    taken = std::move(it->second);
    bidirectional_.erase(it);
    // Its owner still waits to hear how its send side ends: the pair stays valid until then.
    if (owner_sends_.count(pair->outgoing()->stream_id()) != 0) {
      sending_pairs_.erase(id);
      sending_pairs_.emplace(id, std::move(taken));
    }
  }
  if (visitor_ != nullptr && mode == kNotifyVisitor) {
    SessionVisitor::CloseDetail detail{code, reason, closed, complete};
    if (closed & kOutgoingDirection) {
      // Told before a cut drops what the side holds; a side that ended before (the peer ended it, or it ended itself)
      // says what it had when it began to end.
      const StreamBase* outgoing = pair->outgoing();
      detail.sent_acknowledged =
          outgoing->destroying() ? outgoing->acknowledged_when_ending() : outgoing->unacked_send_bytes() == 0;
    }
    // The detail is built before CloseDirection has the streams destroyed, so it shows what the
    // send side had achieved up to this close.
    visitor_->OnBidirectionalStreamClosedWithDetail(pair, detail);
  }
}

void Session::OnBidirectionalStreamDestruct(const StreamBase* outgoing) {
  // Another reference besides the pair's means that the stream is still in use elsewhere, so its
  // id cannot be handed out yet.
  if (outgoing == nullptr || outgoing->ref_count() != 1) return;
  // A stream still in one of the maps is retired by Drop when it leaves; doing it here too would
  // give the id back twice.
  if (outgoing_.Find(outgoing->stream_id()) != nullptr || closing_outgoing_.Find(outgoing->stream_id()) != nullptr) {
    return;
  }
  id_manager_.OnStreamIdRetired(outgoing->stream_id(), clock_->Now());
  KUT_LOG(0) << Prefix() << "outgoing stream id: " << outgoing->stream_id() << " retired.";
}

}  // namespace kut
}  // namespace kelto

/*
 * Ties one connection together between its session (the visitor), its owner (the event visitor)
 * and the packet machinery. A received datagram is checked by number and parsed, and its frames go
 * to the ack collector, the visitor and loss detection; acks end in a congestion event, which
 * reports acked and lost frames and then writes again. Outgoing frames go to the sent packet
 * manager, which calls back for packets sent and for room to write. A low-resolution tick drives
 * statistics, expiry, feedback, pings and time-outs. Close notices raised while the connection is
 * in use are noted and told later, since a listener may free it.
 */
#include "engine/kut/network/connection.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "engine/kut/base/counter_record.h"
#include "engine/kut/base/data_reader.h"
#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/pacing_sender.h"
#include "engine/utils/tools/hex.h"

namespace kelto::kut {
namespace {

constexpr uint32_t kConnectionIdBytes = 8;
constexpr uint32_t kProbePayloadBytes = 1;
// One payload byte behind the 6-byte stream frame header. OnPacketSent recognises a time-out probe
// by exactly this much padding, so a change to the probe's payload or to the header must be made
// here too.
constexpr uint32_t kProbeFrameBytes = 7;
constexpr uint32_t kMinPacketSize = 576;
constexpr uint32_t kMaxPacketSize = 1452;
constexpr uint32_t kDefaultInitialWindowPackets = 20;
// The platform's clock moves in whole milliseconds, so a delay of 20 ms passes quietly and 21 ms
// is the first to be logged.
constexpr Time::Delta kSendDelayWarning = Time::Delta::FromMicroseconds(20001);
constexpr Time::Delta kPaddingInterval = Time::Delta::FromMilliseconds(50);
constexpr Time::Delta kMinLowResolutionInterval = Time::Delta::FromMilliseconds(200);
constexpr Time::Delta kMaxLowResolutionInterval = Time::Delta::FromSeconds(1);
// Bounds of the in-flight age. SetFromConfig clamps to them, and the age then governs loss by age,
// the forgetting of received numbers and the extra time AliveKeeper grants after data was sent.
constexpr Time::Delta kMinInflightExpiredDelay = Time::Delta::FromSeconds(2);
constexpr Time::Delta kMaxInflightExpiredDelay = Time::Delta::FromSeconds(10);
constexpr Time::Delta kLowPowerStatsInterval = Time::Delta::FromMilliseconds(1500);
constexpr Time::Delta kAdaptiveRttLimit = Time::Delta::FromMilliseconds(30);
constexpr uint32_t kFastPathFixedOffset = 4;
// 4 bytes of packet header, 4 of the word behind the optional connection id and 6 of the stream
// frame header; an id adds its 8 bytes, which makes 22. The fast path reads that far without
// further length checks, so a shorter datagram must not enter it.
constexpr uint32_t kFastPathMinLength = 14;
constexpr uint32_t kStreamFrameHeaderBytes = 6;
const Bandwidth kDefaultMinPacingRate(50000);
const Bandwidth kDefaultMaxPaddingBandwidth(0);
const Bandwidth kMinRecoverMtuProbePaddingBandwidth(10000);

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Reads the low byte first whatever the host's byte order. The top byte is widened to unsigned
// before its shift, because as an int a value of 128 or more shifted by 24 would reach the sign
// bit.
uint32_t ReadU32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

Connection* Connection::Create(PlatformInterface* platform, const InitialInfo& info,
                               std::unique_ptr<PacketWriterInterface> writer, std::unique_ptr<CrypterPair> crypters,
                               EventVisitor* event_visitor, ConnectionVisitor* visitor, const KutConfig* config) {
  Connection* connection =
      new Connection(platform, info, std::move(writer), std::move(crypters), event_visitor, visitor);
  // The configuration comes before the adaptive choice, because it may switch that choice on or
  // off, and because a short round trip is then able to override the congestion control type the
  // configuration asked for.
  if (config != nullptr) connection->SetFromConfig(*config);
  connection->MaybeAdaptiveChoosingCongestionControl(info.initial_rtt);
  return connection;
}

Connection::Connection(PlatformInterface* platform, const InitialInfo& info,
                       std::unique_ptr<PacketWriterInterface> writer, std::unique_ptr<CrypterPair> crypters,
                       EventVisitor* event_visitor, ConnectionVisitor* visitor)
    : perspective_(info.perspective),
      connection_id_(info.connection_id),
      has_connection_id_(info.connection_id.has_value()),
      event_visitor_(event_visitor),
      visitor_(visitor),
      platform_(platform),
      clock_(platform->GetClock()),
      crypters_(std::move(crypters)),
      receive_packet_(0, DataPacket::kDefaultMaxSize, crypters_.get()),
      mtu_prober_(this, clock_),
      incoming_stream_(info.peer_initial_packet_number),
      outgoing_stream_(clock_->Now(), mtu_prober_.current_mtu()),
      close_alarm_(platform->CreateAlarm(nullptr)),
      remote_timeout_verdict_(platform),
      send_alarm_(this, platform->CreateArenaScopedAlarm(&alarm_arena_, nullptr)),
      ack_alarm_(this, platform->CreateArenaScopedAlarm(&alarm_arena_, nullptr)),
      reorder_alarm_(this, platform->CreateArenaScopedAlarm(&alarm_arena_, nullptr)),
      ack_collector_(&ack_alarm_, clock_, this, false, Time::Delta::FromMicroseconds(10000)),
      sent_packet_manager_(this, clock_, &send_alarm_, &ack_collector_, nullptr, nullptr,
                           info.self_initial_packet_number, std::move(writer), &outgoing_stream_, crypters_.get(),
                           info.initial_rtt >= Time::Delta::Zero(), info.connection_id),
      reordering_tracker_(Time::Delta::FromSeconds(10)),
      padding_generator_(this, mtu_prober_.current_mtu(), kDefaultMaxPaddingBandwidth, kPaddingInterval),
      alive_keeper_(this, clock_->Now(), kDefaultRemoteTimeout, Time::Delta::FromSeconds(3)),
      retransmission_manager_(this, clock_, rtt_stats_, outgoing_stream_),
      probe_controller_(this, clock_->Now(), platform->GetRandom()),
      incoming_reordering_tracker_(this, &incoming_stream_, &reorder_alarm_, clock_) {
  Time now = clock_->Now();
  low_resolution_timer_.reset(platform->CreateTimer());
  probe_timer_.reset(platform->CreateTimer());
  last_stats_update_ = now;
  // Without statistics both records stay empty and stats() gives null, so its users test the
  // pointer first. The previous record exists whenever the current one does; UpdateStats relies on
  // that and reads it without a test.
  if (info.keep_statistics) {
    stats_.emplace();
    previous_stats_.emplace();
  }
  retransmission_manager_.set_stats(stats());
  feedback_manager_.emplace(clock_, this, stats());
  sent_packet_manager_.set_congestion_feedback_manager(&feedback_manager_.value());
  abnormal_network_detector_.emplace();
  loss_differentiation_.emplace();
  bandwidth_limit_detector_.emplace();
  traffic_policing_detector_.emplace(outgoing_stream_);
  rtt_stats_.set_recent_min_rtt_window(Time::Delta::FromSeconds(10));
  // A round trip below one microsecond, zero and negative values included, is replaced by 1 ms, so
  // the estimates start from a positive figure.
  rtt_stats_.set_initial_rtt(info.initial_rtt >= Time::Delta::FromMicroseconds(1) ? info.initial_rtt
                                                                                  : Time::Delta::FromMilliseconds(1));
  if (info.forged_protocol != kNoDisguise) {
    disguise_ = ForgedProtocolSerializer::Create(info.forged_protocol, platform->GetRandom());
    sent_packet_manager_.set_disguise_serializer(disguise_.get());
  }
  SetMaxPacketSize(DataPacket::kDefaultMaxSize);
  // Must exist before the first SetCongestionControlType: that call ends in
  // PointManagersAtSendAlgorithm, which writes through ack_algorithm_.
  ack_algorithm_ = std::make_unique<AckAlgorithm>(&ack_collector_, stats(), rtt_stats_, now);
  ref_count_ = 1;
  SetCongestionControlType(kBBRv1);
  SetLossDetectionType(kAdaptiveSequence);
  // Zero leaves the debug dump off until a configuration gives it an interval.
  EnableDebugStats(Time::Delta::Zero());
  SetLowResolutionTimerInterval(Time::Delta::FromMilliseconds(200));
  KUT_LOG(1) << RemotePrefix() << "create connection " << static_cast<const void*>(this)
             << ", self initial seq: " << info.self_initial_packet_number
             << ", peer initial seq: " << info.peer_initial_packet_number << ", initial rtt: " << info.initial_rtt
             << "ms, version: Unknown, forged protocol: " << static_cast<int>(info.forged_protocol)
             << ", connection_id: "
             << (info.connection_id.has_value() ? std::to_string(info.connection_id.value()) : std::string("null"))
             << ", perspective: " << Utils::PerspectiveToString(perspective_)
             << ", cc: " << CongestionControlTypeToString(send_algorithm_->GetCongestionControlType())
             << ", pacing: " << BoolText(send_algorithm_->IsPacing());
}

Connection::~Connection() {
  KUT_LOG(1) << RemotePrefix() << "destroy connection " << static_cast<const void*>(this);
}

// The count starts at 1 in the constructor. Destroy runs on the step from 1 to 0, and a release at
// 0 is ignored.
void Connection::Release() {
  if (ref_count_ > 0 && --ref_count_ == 0) Destroy();
}

Connection::EntryAlarm::EntryAlarm(Connection* connection, ArenaScopedPtr<base::Alarm> inner)
    : inner_(std::move(inner)) {
  // The inner alarm's callback enters the connection before it fires, so a component whose alarm
  // goes off needs no EntryScope of its own. The closure holds this wrapper and the connection as
  // plain pointers, so neither may go away while the inner alarm can still fire.
  inner_->SetCallback([this, connection] {
    EntryScope scope(connection);
    Fire();
  });
}

void Connection::EntryAlarm::UpdateImpl() {
  // The inner alarm holds one deadline at a time, so the old one is cancelled before the new one
  // is set.
  inner_->Cancel();
  inner_->Set(deadline());
}

void Connection::EntryTimer::UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) {
  // The closure copies the connection pointer and owns the function, so running it reads nothing
  // from this wrapper.
  inner_->UpdateInternal(interval_ms, [connection = connection_, fn = std::move(fn)] {
    EntryScope scope(connection);
    fn();
  });
}

void Connection::TellVisitorClosed(Source source, ErrorCode code, const std::string& reason) {
  ConnectionVisitor* visitor = visitor_;
  // Cleared before the notice goes out, so the session hears of the end once, and a call that
  // comes back in during the notice finds no visitor to tell again.
  visitor_ = nullptr;
  if (visitor != nullptr) TellClosed({visitor, nullptr, source, code, reason});
}

void Connection::TellEventVisitorClosed(bool drop) {
  EventVisitor* event_visitor = event_visitor_;
  if (event_visitor == nullptr) return;
  if (drop) event_visitor_ = nullptr;
  // A dropped visitor has to travel in the note, because event_visitor_ is already null when the
  // note is told. Otherwise the note names nobody, and Tell looks up the event visitor registered
  // at that moment, which may be a different one or none.
  TellClosed({nullptr, drop ? event_visitor : nullptr, Source::kSelf, kNoError, std::string()});
}

// While the connection is in use the notice is stored, since the listener may destroy the
// connection under code that is still running in it; TellNotedCloses delivers it later, in the
// order noted. Outside of use it is told at once, and the caller must expect the connection to be
// gone afterwards.
void Connection::TellClosed(NotedClose close) {
  if (in_use()) {
    noted_closes_.push_back(std::move(close));
  } else {
    Tell(close);
  }
}

void Connection::Tell(const NotedClose& close) {
  if (close.visitor != nullptr) {
    close.visitor->OnConnectionClosed(close.source, close.code, close.reason);
  } else if (close.dropped_event_visitor != nullptr) {
    close.dropped_event_visitor->OnConnectionClosed(this);
  } else if (event_visitor_ != nullptr) {
    event_visitor_->OnConnectionClosed(this);
  }
}

// Each tell may free what the connection's work used, so nothing but the noted closes is read from here on; a tell
// that reaches the connection again only notes, and what it notes is told in turn.
void Connection::TellNotedCloses() {
  // Goes by index and moves the note out first: a tell may append to the vector, and growth would
  // leave an iterator or a reference into it dangling. The size is read again on each round, so
  // notes added on the way are told in this same loop.
  for (size_t i = 0; i < noted_closes_.size(); ++i) {
    NotedClose close = std::move(noted_closes_[i]);
    Tell(close);
  }
  noted_closes_.clear();
}

std::string Connection::RemotePrefix() const { return "[remote:" + remote().ToDebugString() + "] "; }

const NetworkAddress& Connection::remote() const {
  static const NetworkAddress& kNone = *new NetworkAddress();  // never destroyed: read while the process exits
  return sent_packet_manager_.writer() != nullptr ? sent_packet_manager_.writer()->remote() : kNone;
}

const NetworkAddress& Connection::local() const {
  static const NetworkAddress& kNone = *new NetworkAddress();  // never destroyed: read while the process exits
  return sent_packet_manager_.writer() != nullptr ? sent_packet_manager_.writer()->local() : kNone;
}

std::string Connection::Descriptor() const {
  if (connection_id_.has_value()) return std::to_string(connection_id_.value());
  return local().ToDebugString() + "->" + remote().ToDebugString();
}

const ConnectionStats& Connection::GetStats() const {
  static const ConnectionStats& kEmpty = *new ConnectionStats();  // never destroyed: read while the process exits
  return stats_.has_value() ? stats_.value() : kEmpty;
}

Bandwidth Connection::PacingRate() const { return send_algorithm_->PacingRate(); }

Bandwidth Connection::BandwidthEstimate() const { return send_algorithm_->BandwidthEstimate(); }

// Swaps the keys and the writer for those of the finished handshake. A differing perspective
// refuses the swap before anything has changed; an uninitialised peer number leaves the receive
// window where it is. Assigning crypters_ frees the old pair, so the receive packet and the sent
// packet manager, which were given plain pointers to it, get the new one before the connection
// does anything else with packets.
bool Connection::OnOneRttHandshakeFinished(const InitialInfo& info, std::unique_ptr<PacketWriterInterface> writer,
                                           std::unique_ptr<CrypterPair> crypters) {
  KUT_LOG(1) << RemotePrefix() << "on 1rtt handshake finished  connection " << static_cast<const void*>(this)
             << ", self initial seq: " << info.self_initial_packet_number
             << ", peer initial seq: " << info.peer_initial_packet_number << ", initial rtt: " << info.initial_rtt
             << "ms, perspective: " << Utils::PerspectiveToString(info.perspective);
  if (info.perspective != perspective_) return false;
  if (info.peer_initial_packet_number.IsInitialized()) incoming_stream_.ResetInitial(info.peer_initial_packet_number);
  crypters_ = std::move(crypters);
  receive_packet_.set_crypters(crypters_.get());
  sent_packet_manager_.OnOneRttHandshakeFinished(std::move(writer), crypters_.get());
  MaybeAdaptiveChoosingCongestionControl(info.initial_rtt);
  return true;
}

Connection::EventVisitor* Connection::RegisterEventVisitor(EventVisitor* visitor) {
  EventVisitor* previous = event_visitor_;
  event_visitor_ = visitor;
  return previous;
}

ConnectionVisitor* Connection::RegisterVisitor(ConnectionVisitor* visitor) {
  ConnectionVisitor* previous = visitor_;
  visitor_ = visitor;
  // A session that registers late has missed the call made by SetMaxPacketSize, so it gets the
  // current frame limit here. The figure is read from the statistics; on a connection that keeps
  // none the session gets no such call at this point.
  if (visitor_ != nullptr && stats_.has_value()) visitor_->OnMaxStreamFrameLengthChanged(stats_->max_frame_size);
  return previous;
}

// ---- Receive path ----

bool Connection::OnPacketReceived(const NetworkAddress& local, const NetworkAddress& peer,
                                  const memory::MemSlice& datagram) {
  EntryScope scope(this);
  if (disguise_ == nullptr) return OnPacketReceivedInternal(local, peer, datagram);
  // The disguise is taken off a slice of this function's own, since the caller's is const. The
  // length counted and checked further on is that of the copy as the serializer left it.
  memory::MemSlice copy(datagram);
  if (!disguise_->SerializeFrom(&copy)) return false;
  return OnPacketReceivedInternal(local, peer, copy);
}

bool Connection::OnPacketReceivedInternal(const NetworkAddress&, const NetworkAddress& peer,
                                          const memory::MemSlice& datagram) {
  uint32_t length = datagram.length();
  // Counted before the checks, so datagrams dropped below are included. UpdateRecvSideStats counts
  // the accepted ones, and the gap between the two is what was discarded.
  if (ConnectionStats* s = stats()) {
    s->datagrams_received += 1;
    s->bytes_received += length;
  }
  if (length < 4) {
    KUT_LOG(2) << RemotePrefix() << "discard packet: buffer to small for data packet, raw buffer: "
               << base::BinaryToHexString(datagram.data(), length);
    return false;
  }
  uint32_t header = ReadU32(datagram.data());
  if ((header & kDataPacketFlag) == 0) return false;
  // The header word holds flags in its low 8 bits and the packet number in the 24 above them:
  // 0x00012C81 gives number 300. Testing the number first spares duplicates and numbers outside
  // the window the costlier parse. It is entered as received after a successful parse; entered
  // here, a damaged packet would make the good one with the same number look like a duplicate.
  PacketNumber pn(header >> 8);
  int validity = incoming_stream_.IsValidPktNoToBeReceived(pn);
  if (validity == IncomingPacketStream::kDuplicate) return false;
  if (validity == IncomingPacketStream::kOutOfWindow) {
    KUT_LOG(2) << RemotePrefix() << "discard packet: insane packet number received: " << pn
               << " largest received packet number: " << incoming_stream_.largest_received()
               << ", start pkt no: " << incoming_stream_.least_receivable();
    return false;
  }
  // The fast path reads fields straight from the datagram, which works only for packets that are
  // not encrypted. kNotTaken means that the layout did not match and the normal parse decides;
  // kDropped is final, so the datagram is not parsed a second time.
  if (crypters_ == nullptr) {
    FastPath fast = TryFastPath(peer, datagram, pn, header);
    if (fast != FastPath::kNotTaken) return fast == FastPath::kAccepted;
  }
  receive_packet_.Clear();
  if (!receive_packet_.SerializeFrom(datagram)) {
    KUT_LOG(2) << RemotePrefix() << "discard packet: fail to parse data packet, size: " << length
               << ", raw buffer: " << base::BinaryToHexString(datagram.data(), length);
    return false;
  }
  // An address change is followed once the packet has parsed, so a datagram that fails to parse
  // leaves the remote address alone. It comes before the processing, so what the frames cause to
  // be sent goes to the new address.
  if (has_connection_id_ && peer != remote()) OnConnectionMigration(peer);
  ProcessDataPacket(clock_->Now(), &receive_packet_);
  return true;
}

// Accepts a packet that opens with a stream frame in the plain layout and spares it the general
// parser. The steps mirror ProcessDataPacket for such a packet: ack state, delivery, the received
// number, the sign of life and the statistics. A change to the handling of stream packets
// therefore has to be made in both.
Connection::FastPath Connection::TryFastPath(const NetworkAddress& peer, const memory::MemSlice& datagram,
                                             PacketNumber pn, uint32_t header) {
  const uint8_t* data = datagram.data();
  uint32_t length = datagram.length();
  bool with_id = (header & kConnectionIdFlag) != 0;
  uint32_t fixed = kFastPathFixedOffset + (with_id ? kConnectionIdBytes : 0);
  if (length < kFastPathMinLength + (with_id ? kConnectionIdBytes : 0)) return FastPath::kNotTaken;
  uint32_t fixed_word = ReadU32(data + fixed);
  if ((fixed_word >> 24) != 1) return FastPath::kNotTaken;
  const uint8_t* frame = data + fixed + 4;
  uint16_t frame_header = ReadU16(frame);
  if ((frame_header & 0x1F) != 1 || ReadU16(frame + 4) != 0) return FastPath::kNotTaken;
  // The frame header keeps the type in its low 5 bits and the frame's length, header included, in
  // the 11 above. 0x0C81 is type 1 with length 100. In a datagram of 108 bytes without an id, 108
  // - (4 + 4) = 100 bytes are available, so that frame just fits.
  uint32_t frame_length = frame_header >> 5;
  uint32_t available = length - (fixed + 4);
  // Invalid lengths are the parse failure of both paths; the length below the header is the slow path's.
  if (frame_length > available || frame_length < kStreamFrameHeaderBytes) {
    KUT_LOG(2) << RemotePrefix() << "discard packet: fail to parse data packet, size: " << frame_length;
    return FastPath::kDropped;
  }
  Time now = clock_->Now();
  uint16_t stream_id = ReadU16(frame + 2);
  StreamFrame stream_frame(stream_id, 0);
  // The payload ends where the frame's length says, as in the normal parse.
  memory::MemSlice payload(datagram);
  // Without an id the payload starts 4 + 4 + 6 = 14 bytes in, with one 22. The begin moves first
  // because the end is set relative to it: a frame length of 100 leaves 94 bytes of payload,
  // whatever follows in the datagram.
  payload.set_begin(payload.begin() + fixed + 4 + kStreamFrameHeaderBytes);
  payload.SetRelativeEndPointer(frame_length - kStreamFrameHeaderBytes);
  memory::MemSliceSpan span;
  span.EmplaceBack(std::move(payload));
  stream_frame.set_payload(std::move(span));
  {
    AckCollector::PendingInstantAckFrame scope(&ack_collector_, now);
    // The masked part of the fixed word is the number the normal path gets from largest_acked().
    // The collector is told ahead of the visitor, so a reply sent from inside
    // OnStreamFrameReceived already finds this packet noted for acknowledgement.
    ack_collector_.OnDataPacketRecevied(now, pn, PacketNumber(fixed_word & PacketNumber::kMask),
                                        HAS_RETRANSMITTABLE_DATA);
    // Padding is acknowledged and counted like other stream frames, but the session does not see
    // it.
    if (visitor_ != nullptr && stream_id != kPaddingStreamId) visitor_->OnStreamFrameReceived(stream_frame);
    incoming_stream_.OnPacketReceived(pn, now);
    OnPeerHeard(now);
    incoming_reordering_tracker_.OnPacketReceived(pn, now);
    if (with_id && peer != remote()) OnConnectionMigration(peer);
    if (ConnectionStats* s = stats()) {
      s->received_stream_stats.AddBytes(stream_id, frame_length);
      UpdateRecvSideStats(length, frame_length, 0, stream_id == kPaddingStreamId ? frame_length : 0);
    }
  }
  return FastPath::kAccepted;
}

// Takes a parsed packet apart in a fixed order. The number, the sign of life and the ack state
// come first, so callbacks meet a connection that already knows this packet. Close frames come
// last: acting on the connection's close drops the visitor, and data or acks from the same packet
// would then reach nobody.
void Connection::ProcessDataPacket(Time now, DataPacket* packet) {
  if (stats_.has_value()) {
    UpdateRecvSideStats(packet->size(), packet->retransmittable_bytes(), packet->ack_bytes(),
                        packet->padding_bytes());
  }
  PacketNumber pn = packet->packet_number();
  incoming_stream_.OnPacketReceived(pn, now);
  OnPeerHeard(now);
  incoming_reordering_tracker_.OnPacketReceived(pn, now);
  AckCollector::PendingInstantAckFrame scope(&ack_collector_, now);
  ack_collector_.OnDataPacketRecevied(now, pn, packet->largest_acked(),
                                      packet->IsRetransmittable() ? HAS_RETRANSMITTABLE_DATA : NO_RETRANSMITTABLE_DATA);
  ProcessControlFrames(packet->control_frames());
  ProcessStreamFrames(packet->stream_frames());
  ProcessAckFrames(now, packet->ack_frames());
  ProcessCongestionFeedbackFrames(now, packet->feedback_frames());
  ProcessCloseFrames(now, packet->close_frames());
}

void Connection::ProcessControlFrames(const std::vector<ControlFrame>& frames) {
  for (const ControlFrame& frame : frames) {
    // Tested for each frame, because the callback for one may close the connection and clear
    // visitor_.
    if (visitor_ != nullptr) visitor_->OnControlFrameReceived(frame);
    if (ConnectionStats* s = stats()) {
      uint32_t size = static_cast<uint32_t>(frame.SerializedSize());
      // The last slot is the sum over the types; a type without a slot of its own is counted there
      // alone.
      if (frame.type() < ConnectionStats::kControlFrameKinds - 1) s->received_control_bytes[frame.type()] += size;
      s->received_control_bytes[ConnectionStats::kControlFrameKinds - 1] += size;
    }
  }
}

void Connection::ProcessStreamFrames(const container::SmallVector<StreamFrame, 1>& frames) {
  for (const StreamFrame& frame : frames) {
    if (ConnectionStats* s = stats()) {
      s->received_stream_stats.AddBytes(frame.stream_id(), static_cast<uint32_t>(frame.SerializedSize()));
    }
    if (visitor_ != nullptr && frame.stream_id() != kPaddingStreamId) visitor_->OnStreamFrameReceived(frame);
  }
}

void Connection::ProcessAckFrames(Time now, const UnclearVector<AckFrame>& frames) {
  if (frames.empty()) return;
  // Taken before DoAckPackets removes packets from flight: the congestion algorithm is given the
  // amount in flight as it was when the ack came.
  uint32_t prior = outgoing_stream_.bytes_in_flight();
  bool rtt_updated = DoAckPackets(frames, now);
  // An ack that settles nothing new, such as a repeat, ends here and starts neither loss detection
  // nor a congestion event.
  if (acked_packets_.empty()) return;
  retransmission_manager_.OnAckFrame(now, rtt_updated);
  if (abnormal_network_detector_.has_value()) {
    uint32_t in_flight = outgoing_stream_.bytes_in_flight();
    abnormal_network_detector_->OnAckFrame(now, in_flight, send_algorithm_->GetCongestionWindow(),
                                           rtt_stats_.latest_rtt() - rtt_stats_.smoothed_rtt());
    if (ConnectionStats* s = stats()) s->abnormal_link = abnormal_network_detector_->GetAbnormalLink();
    // An ack that settles something ends the stretched pacing OnAckStuckTimeout may have set. The
    // deadline for the next stuck ack is then worked out again, from the oldest unacknowledged
    // send plus one smoothed round trip.
    send_algorithm_->SetExtendedPacingDuration(Time::Delta::Zero());
    retransmission_manager_.set_ack_stuck_time(abnormal_network_detector_->GetAckStuckTimeout(
        now, outgoing_stream_.least_unacked_sent_time() + rtt_stats_.smoothed_rtt(), in_flight));
  }
  ReorderingStats reordering = reordering_tracker_.GetReorderingStats();
  if (ConnectionStats* s = stats()) {
    s->ack_frames_received += static_cast<uint32_t>(frames.size());
    s->max_reorder_delay = reordering.reordering_delay;
    s->reorder_ratio = reordering.reordering_ratio;
    s->reorder_sample_count = static_cast<int32_t>(reordering.reordered_packets);
    s->smoothed_rtt_ms = static_cast<uint64_t>(rtt_stats_.smoothed_rtt().ToMilliseconds());
  }
  // Probing after a time-out switches feedback off in OnTailLossProbeTimeout; a fresh round-trip
  // sample shows that acks flow again, so it comes back on.
  if (rtt_updated && feedback_manager_.has_value() && !feedback_manager_->enabled()) {
    feedback_manager_->set_enabled(true);
  }
  // Runs between the acks and the congestion event, so the algorithm gets the acked and the lost
  // packets of this ack in a single call.
  InvokeLossDetection(now, kUpToLargestAcked, Time::Delta(-1));
  MaybeInvokeCongestionEvent(rtt_updated, prior, now);
  // Without a visitor the acked frames wait in their lists (pointing into the records) until the stats tick.
  if (visitor_ != nullptr) EraseSettledRecords(now);
}

// Marks the packets named by the ack frames and gathers what others need of them: acked_packets_
// for the congestion algorithm, acked_frames_ for the visitor and acked_with_data_ for the release
// of payloads. The visitor hears of acked stream frames later, in MaybeInvokeCongestionEvent, once
// losses are known too. Returns whether a round-trip sample was taken.
bool Connection::DoAckPackets(const UnclearVector<AckFrame>& frames, Time now) {
  if (!outgoing_stream_.last_sent().IsInitialized() || !outgoing_stream_.GetLeastValidPacketNumber().IsInitialized()) {
    return false;
  }
  bool rtt_updated = false;
  // Calls made inside the loop may want to send. With queueing on, their frames wait until the
  // records have been walked; the write at the end of MaybeInvokeCongestionEvent lets them go.
  sent_packet_manager_.set_queue_frames(true);
  for (const AckFrame& frame : frames) {
    PacketNumber largest = frame.LargestAcked();
    if (!largest.IsInitialized()) continue;
    PacketNumber tracker_largest = outgoing_stream_.largest_acked();
    // An ack whose largest number is older than one already acknowledged has itself been
    // overtaken: with 120 acknowledged, a frame up to 110 counts as reordered. Its newly acked
    // packets feed the reordering tracker one by one, while a frame in order gives it a single
    // sample for the whole.
    bool reordered = tracker_largest.IsInitialized() && tracker_largest.IsNewerThan(largest);
    unsigned newly_acked = 0;
    for (const auto& interval : frame.packets()) {
      // Intervals are half open, so max() is one past the last acknowledged number. The end test
      // is for equality and not for order, because packet numbers have 24 bits and wrap, where a
      // plain less-than could end the loop too early.
      for (PacketNumber pn = interval.min(); pn != interval.max(); pn = pn.Next()) {
        const Time::Delta* receive_time = frame.received_packet_times().Find(pn);
        // The peer's ack delay belongs to the largest number, so the others are marked with -1 for
        // none, as is a packet without a receive time.
        PacketTransmissionInfo* info =
            outgoing_stream_.MarkAsAcked(pn, now, pn == largest ? frame.ack_delay() : Time::Delta(-1),
                                         receive_time != nullptr ? *receive_time : Time::Delta(-1));
        // Null means there is nothing new to settle, for example when a later ack repeats the
        // range. Skipping it keeps bytes, probes and frames from being counted twice.
        if (info == nullptr) continue;
        ++newly_acked;
        uint32_t size = static_cast<uint32_t>(info->packet.size());
        if (reordered) reordering_tracker_.OnPacketAcked(pn, now, now - info->sent_time);
        mtu_prober_.OnPacketAcked(size);
        if (ConnectionStats* s = stats()) {
          s->acked_bytes += size;
          if (traffic_policing_detector_.has_value() &&
              traffic_policing_detector_->MaybeUpdatePolicingDetectorState(
                  now, pn, s->acked_bytes, (rtt_stats_.smoothed_rtt() - rtt_stats_.min_rtt()).ToMilliseconds())) {
            s->policing_detected = traffic_policing_detector_->policing_detected();
          }
        }
        if (probe_controller_.IsInInterProbe()) {
          probe_controller_.OnPacketProcess(now, pn, size, info->peer_receive_time, info->sent_time,
                                            info->state == PacketTransmissionInfo::kAcked);
        }
        if (control_frame_manager_.has_value()) {
          for (const ControlFrame& control : info->packet.control_frames()) {
            control_frame_manager_->OnControlFrameAcked(control);
          }
        }
        for (const StreamFrame& stream_frame : info->packet.stream_frames()) {
          if (stream_frame.stream_id() != kPaddingStreamId) {
            // The list stores pointers into the sent record and not copies. The record therefore
            // has to stay until the visitor has been told in MaybeInvokeCongestionEvent or
            // ResetFrameLists has emptied the lists.
            FrameListEntry& entry = acked_frames_[stream_frame.stream_id()];
            entry.frames.push_back(&stream_frame);
            entry.used = true;
          }
        }
        if (!info->packet.stream_frames().empty()) acked_with_data_.push_back(pn);
        if (!info->packet.close_frames().empty()) OnCloseFrameAcked(now, info->packet.close_frames().front());
        // The packet had been declared lost before its ack arrived, so the detector learns that it
        // judged too early.
        if (info->acked_after_loss) {
          loss_algorithm_->SpuriousLossDetected(outgoing_stream_, rtt_stats_, now, info->sent_time, pn);
        }
        acked_packets_.push_back({pn.value(), size, Time::FromMicroseconds(info->peer_receive_time.ToMicroseconds()),
                                  info->rtt_less_ack_delay});
      }
    }
    const PacketTransmissionInfo* largest_info = outgoing_stream_.GetTransmissionInfo(largest);
    if (largest_info != nullptr && largest_info->sent_time.IsInitialized()) {
      Time::Delta sample = now - largest_info->sent_time;
      rtt_stats_.UpdateRtt(sample, frame.ack_delay(), now);
      if (!reordered) reordering_tracker_.OnNoReorderPacketsAcked(largest, now, sample, newly_acked);
      rtt_updated = true;
    }
  }
  outgoing_stream_.AdjustStartInflightIndex();
  sent_packet_manager_.set_queue_frames(false);
  return rtt_updated;
}

// Asks the detector for lost packets and spreads the news: MTU prober, probe controller, control
// frames and feedback at once, the congestion algorithm and the visitor through lists that
// MaybeInvokeCongestionEvent empties. In kUpToLargestAcked mode the search stops at the largest
// acknowledged number. The probe time-out and the stats tick look as far as the last packet sent,
// because no ack may ever come from behind the loss.
void Connection::InvokeLossDetection(Time now, LossDetectMode mode, const Time::Delta& max_loss_delay) {
  if (!outgoing_stream_.GetLeastUnacked().IsInitialized() || !outgoing_stream_.last_sent().IsInitialized() ||
      !outgoing_stream_.GetLeastValidPacketNumber().IsInitialized()) {
    return;
  }
  // The earlier state is put back at the end rather than switched off, so a caller that already
  // queues goes on queueing.
  bool was_queueing = sent_packet_manager_.queue_frames();
  sent_packet_manager_.set_queue_frames(true);
  PacketNumber largest = mode == kUpToLargestSent ? outgoing_stream_.last_sent() : outgoing_stream_.largest_acked();
  LostPacketVector lost = loss_algorithm_->DetectLostPackets(outgoing_stream_, now, rtt_stats_, largest, max_loss_delay);
  for (PacketNumber pn : lost) {
    PacketTransmissionInfo* info = outgoing_stream_.MarkAsLost(pn, now);
    if (info == nullptr) continue;
    uint32_t size = static_cast<uint32_t>(info->packet.size());
    mtu_prober_.OnPacketLost(size);
    probe_controller_.OnPacketProcess(now, pn, size, Time::Delta(-1), info->sent_time, false);
    // A lost packet above the current MTU was a size probe, and its loss says nothing about
    // congestion, so it is reported with size 0. At an MTU of 1400 a lost probe of 1452 bytes
    // weighs nothing, a lost packet of 1400 its full size.
    lost_packets_.push_back({pn.value(), size > mtu_prober_.current_mtu() ? 0 : size});
    if (control_frame_manager_.has_value()) {
      for (const ControlFrame& control : info->packet.control_frames()) control_frame_manager_->OnControlFrameLost(control);
    }
    // Stream data is not resent from here: the visitor gets the lost frames in bulk, and sending
    // them again is up to it. Without a visitor there is nobody to tell, so nothing is listed.
    if (visitor_ != nullptr) {
      for (const StreamFrame& stream_frame : info->packet.stream_frames()) {
        if (stream_frame.stream_id() != kPaddingStreamId) {
          FrameListEntry& entry = lost_frames_[stream_frame.stream_id()];
          entry.frames.push_back(&stream_frame);
          entry.used = true;
        }
      }
    }
    if (!info->packet.close_frames().empty()) sent_packet_manager_.SendFrame(now, info->packet.close_frames().front());
    if (feedback_manager_.has_value()) {
      for (const CongestionFeedbackFrame& feedback : info->packet.feedback_frames()) {
        feedback_manager_->OnCongestionFeedbackLost(now, feedback);
      }
    }
  }
  if (!lost.empty()) {
    outgoing_stream_.AdjustStartInflightIndex();
    ack_algorithm_->OnLossEvent(now);
  }
  sent_packet_manager_.set_queue_frames(was_queueing);
}

// Closes a round of acks and losses: the algorithm first, then the visitor, then the release of
// payloads and a new attempt to write. The algorithm leads, so that the window told to the visitor
// and used by the write is already the new one.
void Connection::MaybeInvokeCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time now) {
  if (!rtt_updated && acked_packets_.empty() && lost_packets_.empty()) return;
  send_algorithm_->OnCongestionEvent(rtt_updated, prior_in_flight, now, acked_packets_, lost_packets_);
  // Emptied before the visitor is called, so a packet is not reported to the algorithm a second
  // time in the next round.
  acked_packets_.clear();
  lost_packets_.clear();
  UpdateBandwidthLimitStatus(now);
  if (visitor_ != nullptr) {
    sent_packet_manager_.set_queue_frames(true);
    for (auto& entry : acked_frames_) {
      StreamFrameList& frames = entry.second.frames;
      if (frames.empty()) continue;
      // Tested again for each stream, since a callback may close the connection and clear
      // visitor_. The lists are emptied even then, because their pointers must not outlive the
      // records.
      if (visitor_ != nullptr) visitor_->OnFrameAckedInBulk(entry.first, frames, rtt_stats_.latest_rtt(), now);
      frames.clear();
    }
    for (auto& entry : lost_frames_) {
      StreamFrameList& frames = entry.second.frames;
      if (frames.empty()) continue;
      if (visitor_ != nullptr) visitor_->OnFrameLostInBulk(entry.first, frames);
      frames.clear();
    }
    if (visitor_ != nullptr) visitor_->OnCongestionWindowChange(send_algorithm_->GetCongestionWindow());
    sent_packet_manager_.set_queue_frames(false);
  }
  // Comes after the visitor's callbacks, which may still read the frames whose payloads are
  // dropped here.
  ReleaseAckedPayloads();
  // Sends what was queued during the callbacks and what the window now admits.
  sent_packet_manager_.WriteIfNotBlocked();
}

// The record of a sent packet stays for the link statistics and late acks, but an acked packet's data is done
// with: the stream's own cache keeps whatever may still be resent, so the data is bounded by the windows.
void Connection::ReleaseAckedPayloads() {
  for (PacketNumber pn : acked_with_data_) {
    // Looked up again by number, because the record may have been erased since the number was
    // listed; then there is nothing left to release.
    if (PacketTransmissionInfo* info = outgoing_stream_.GetTransmissionInfo(pn)) info->packet.ReleaseStreamPayloads();
  }
  acked_with_data_.clear();
}

// Runs at the stats interval and settles packets by age. Loss detection goes first, with the
// in-flight age as its limit, and the records are erased after the losses have been reported. The
// other way round, frames in old packets would vanish without the visitor hearing of it.
void Connection::CheckLostPacket(Time now) {
  uint32_t prior = outgoing_stream_.bytes_in_flight();
  InvokeLossDetection(now, kUpToLargestSent, max_inflight_expired_delay_);
  MaybeInvokeCongestionEvent(false, prior, now);
  Time oldest = outgoing_stream_.GetCacheBeginTime();
  if (oldest.IsInitialized() && oldest + max_inflight_expired_delay_ < now) {
    outgoing_stream_.EraseExpiredPackets(now, max_inflight_expired_delay_);
  }
  // The received numbers age on their own: on a healthy link settled sent records go long before the in-flight
  // age, so waiting for an old sent record kept every received number and stalled the peer half a number space on.
  incoming_stream_.EraseExpiredPackets(now, max_inflight_expired_delay_);
  EraseSettledRecords(now);
}

// Settled records serve only the link statistics' window: keeping them to the in-flight age made the record ring
// grow with the sending rate. Checked on every ack too, so the ring holds that window and not a tick more.
void Connection::EraseSettledRecords(Time now) {
  Time oldest = outgoing_stream_.GetCacheBeginTime();
  // With a link round trip of 100 ms and a link window of 2 s, settled records go after 2.1 s;
  // with an in-flight age of 2 s they go after 2 s. UpdateStats computes its link figures over the
  // same round trip plus window, so the two must change together.
  Time::Delta settled_age = std::min(max_inflight_expired_delay_, LinkRtt() + link_stats_interval_);
  if (oldest.IsInitialized() && oldest + settled_age < now) outgoing_stream_.EraseSettledPackets(now, settled_age);
}

// The time-out counterpart of ProcessAckFrames: there is no new ack and so no round-trip sample,
// but time has passed, and packets below the largest acknowledged number may count as lost by now.
void Connection::OnNormalLossTimeout(Time now) {
  EntryScope scope(this);
  uint32_t prior = outgoing_stream_.bytes_in_flight();
  InvokeLossDetection(now, kUpToLargestAcked, Time::Delta(-1));
  MaybeInvokeCongestionEvent(false, prior, now);
}

void Connection::ProcessCongestionFeedbackFrames(Time now, const UnclearVector<CongestionFeedbackFrame>& frames) {
  for (const CongestionFeedbackFrame& frame : frames) {
    // A stale or repeated frame is skipped whole, so older figures cannot replace newer ones.
    // Where feedback is turned off there is no manager to judge the order, and frames are taken as
    // they come. Accepted figures reach the algorithm through the statistics, so a connection that
    // keeps none does not pass them on.
    if (feedback_manager_.has_value() && !feedback_manager_->OnCongestionFeedbackReceived(now, frame)) continue;
    if (ConnectionStats* s = stats()) {
      DumpFeedbackFrame(frame, s);
      send_algorithm_->OnCongestionFeedback(s->peer_bandwidth_estimate.value_or(Bandwidth()),
                                            s->peer_sending_rate.value_or(Bandwidth()),
                                            s->peer_loss_rate.value_or(0.0f), {});
    }
  }
}

// ---- Send path ----

bool Connection::SendStreamData(const StreamFrame& frame) {
  EntryScope scope(this);
  if (KeysNearlyUsedUp()) return false;  // the rest of the key is kept for the close the next tick sends
  if (closing_) {
    KUT_LOG(2) << RemotePrefix() << "already closing, should not send stream data";
    return false;
  }
  Time now = clock_->Now();
  uint32_t size = static_cast<uint32_t>(frame.SerializedSize());
  // Offered bytes are counted before the window is asked and accepted ones after the frame has
  // gone to the manager, so the gap between the two is what the connection refused. A false return
  // means that the frame was not taken, and the session still has it to send.
  if (ConnectionStats* s = stats()) s->offered_input_bytes += size;
  if (!sent_packet_manager_.CanWrite(now, HAS_RETRANSMITTABLE_DATA)) return false;
  sent_packet_manager_.SendFrame(now, frame);
  if (ConnectionStats* s = stats()) {
    s->accepted_input_bytes += size;
    s->sent_stream_stats.AddBytes(frame.stream_id(), size);
  }
  padding_generator_.OnConsumedBytes(size);
  return true;
}

bool Connection::SendStreamDataGroup(const std::list<const StreamFrame*>& frames) {
  EntryScope scope(this);
  // A group of one takes the single path, which does its own checks and counting. An empty group
  // reports success further down, though not on a closing connection or one whose key is nearly
  // used up, since those tests come first.
  if (frames.size() == 1) return SendStreamData(*frames.front());
  if (KeysNearlyUsedUp()) return false;
  if (closing_) {
    KUT_LOG(2) << RemotePrefix() << "already closing, should not send stream data group";
    return false;
  }
  if (frames.empty()) return true;
  uint32_t total = 0;
  for (const StreamFrame* frame : frames) total += static_cast<uint32_t>(frame->SerializedSize());
  if (ConnectionStats* s = stats()) s->offered_input_bytes += total;
  if (!sent_packet_manager_.CanWrite(clock_->Now(), HAS_RETRANSMITTABLE_DATA)) return false;
  sent_packet_manager_.SendStreamFrameGroup(frames);
  if (ConnectionStats* s = stats()) {
    s->accepted_input_bytes += total;
    // The whole total is booked on the first frame's stream, so the per-stream figures are right
    // when the frames of a group belong to one stream.
    s->sent_stream_stats.AddBytes(frames.front()->stream_id(), total);
  }
  padding_generator_.OnConsumedBytes(total);
  return true;
}

void Connection::SendControlFrame(const ControlFrame& frame) {
  EntryScope scope(this);
  // Made on first use, so a connection that sends no control frames carries no manager, and the
  // ack, loss and write paths test has_value(). The sent packet manager gets a plain pointer into
  // the Optional, which holds as long as that is not reset.
  if (!control_frame_manager_.has_value()) {
    control_frame_manager_.emplace(this);
    sent_packet_manager_.set_control_frame_manager(&control_frame_manager_.value());
  }
  control_frame_manager_->WriteOrBufferControlFrame(frame);
}

void Connection::OnNeedToSendControlFrame(ControlFrame frame) {
  // Size and type are read before the frame is moved into the sent packet manager.
  if (ConnectionStats* s = stats()) {
    uint32_t size = static_cast<uint32_t>(frame.SerializedSize());
    if (frame.type() < ConnectionStats::kControlFrameKinds - 1) s->sent_control_bytes[frame.type()] += size;
    s->sent_control_bytes[ConnectionStats::kControlFrameKinds - 1] += size;
  }
  sent_packet_manager_.SendFrame(clock_->Now(), std::move(frame));
}

bool Connection::CanSendControlFrame() { return sent_packet_manager_.CanWrite(clock_->Now(), HAS_RETRANSMITTABLE_DATA); }

void Connection::OnComposedAckFrame(Time now, AckBytes&& frame) { sent_packet_manager_.SendFrame(now, std::move(frame)); }

void Connection::OnComposedCongestionFeedback(Time now, CongestionFeedbackFrame frame) {
  sent_packet_manager_.SendFrame(now, std::move(frame));
}

void Connection::TimeToPing(Time now) { sent_packet_manager_.SendFrame(now, PingFrame()); }

void Connection::OnPacketSent(Time now, DataPacket* packet) {
  bool retransmittable = packet->IsRetransmittable();
  uint32_t size = static_cast<uint32_t>(packet->size());
  PacketNumber pn = packet->packet_number();
  // A packet whose padding is just the 7 bytes of a time-out probe does not count as data, so
  // probing neither earns the peer the extension in AliveKeeper::OnTimer nor ends low-power mode.
  // Padding of another size does count.
  bool carries_data = !packet->stream_frames().empty() && packet->padding_bytes() != kProbeFrameBytes;
  alive_keeper_.OnPacketSent(now, carries_data);
  if (abnormal_network_detector_.has_value()) abnormal_network_detector_->OnPacketSent(now);
  if (ConnectionStats* s = stats()) {
    s->packets_sent += 1;
    if (retransmittable) s->retransmittable_packets_sent += 1;
    s->bytes_sent += size;
    s->padding_bytes_sent += packet->padding_bytes();
    s->frame_bytes_sent += packet->retransmittable_bytes();
    s->ack_bytes_sent += packet->ack_bytes();
    // The early ack bytes have gone back to the collector by now; their size is still counted.
    if (packet->ack_bytes() > 0) s->packets_sent_with_acks += 1;
    // Whatever is not stream payload counts as overhead: headers, acks and control frames alike.
    s->overhead_bytes_sent += size - packet->stream_payload_bytes();
  }
  if (probe_controller_.IsProbing() && retransmittable) probe_controller_.OnPacketSent(now, pn, size, true);
  // Read before outgoing_stream_ books the packet, so it is the amount in flight without it. Zero
  // together with a retransmittable packet means that nothing was waiting for an ack until now,
  // and the deadline for a stuck ack is started from this send.
  uint32_t prior = outgoing_stream_.bytes_in_flight();
  if (prior == 0 && retransmittable) OnExitQuiescence(now, size);
  send_algorithm_->OnPacketSent(now, prior, pn, size, retransmittable);
  outgoing_stream_.OnPacketSent(packet, now, stats_.has_value() ? stats_->bytes_sent : 0);
  retransmission_manager_.OnPacketSent(retransmittable, now);
}

void Connection::OnPacketSent(const NetworkAddress&, const NetworkAddress&, const memory::MemSliceSpan& datagram) {
  if (datagram.empty() || datagram[0].length() < 4) return;
  uint32_t header = ReadU32(datagram[0].data());
  if ((header & kDataPacketFlag) == 0) return;
  PacketNumber pn(header >> 8);
  const PacketTransmissionInfo* info = outgoing_stream_.GetTransmissionInfo(pn);
  if (info == nullptr || !info->sent_time.IsInitialized()) return;
  // The time since the packet was booked as sent. The record is found through the number in the
  // datagram's own header; datagrams that are no data packets, or whose record is gone, are passed
  // over above.
  Time::Delta delay = clock_->Now() - info->sent_time;
  if (delay >= kSendDelayWarning) KUT_LOG(0) << RemotePrefix() << "pkt_no: " << pn << ", sent delay: " << delay;
}

void Connection::OnWriteBlocked() {
  if (visitor_ != nullptr) visitor_->OnWriteBlocked();
}

void Connection::OnCanWrite(Time now) {
  // Room is given out by rank: control frames, then the session's data, then an MTU probe and last
  // padding. When the session has filled the window, the rest waits for a later call.
  if (control_frame_manager_.has_value() && control_frame_manager_->WillingToWrite()) {
    control_frame_manager_->OnCanWrite();
  }
  if (visitor_ != nullptr && visitor_->WillingToWrite()) {
    visitor_->OnCanWrite(stats_.has_value() ? &stats_->queued_bytes : nullptr);
    if (!sent_packet_manager_.CanWrite(now, HAS_RETRANSMITTABLE_DATA)) return;
  }
  mtu_prober_.MaybeProbeMtu(outgoing_stream_.last_sent());
  if (probe_controller_.IsProbing()) {
    // While bandwidth is being probed, padding runs at the pacing rate and in packets no larger
    // than the probe asks for. The generator's usual packet size is put back right after, since it
    // follows the connection's packet size, set in SetMaxPacketSize.
    unsigned size = padding_generator_.packet_size();
    padding_generator_.set_packet_size(std::min(size, probe_controller_.GetProbePaddingPacketSize()));
    padding_generator_.MaybeGeneratePadding(now, send_algorithm_->PacingRate());
    padding_generator_.set_packet_size(size);
  } else if (outgoing_stream_.largest_acked().IsInitialized()) {
    // Outside of probing, padding waits for the first acknowledged packet. If the window still has
    // room afterwards, the sender had too little to send, and the algorithm is told, so that it
    // does not take the low rate for the link's limit.
    padding_generator_.MaybeGeneratePadding(now, send_algorithm_->LimitedPaddingRate());
    if (sent_packet_manager_.CanWrite(now, HAS_RETRANSMITTABLE_DATA)) {
      send_algorithm_->OnApplicationLimited(now, outgoing_stream_.bytes_in_flight());
    }
  }
}

bool Connection::KeysNearlyUsedUp() const {
  // Without an encrypter there is no packet limit to run into, so a connection that sends in the
  // clear does not close for this reason.
  return crypters_ != nullptr && crypters_->encrypter != nullptr && crypters_->encrypter->NearsPacketLimit();
}

// Run from the tick, never from inside one of the session's own sends, so the session is not told of the close
// while it is writing.
void Connection::MaybeCloseForUsedUpKeys() {
  if (closing_ || IsDelayClosing() || !KeysNearlyUsedUp()) return;
  // Closed while the key can still seal the close frame, so the peer and the owner hear of it at once instead of
  // after a time-out.
  KUT_LOG(2) << RemotePrefix() << "packet keys used up, close connection";
  // Kept aside because CloseConnection clears visitor_ without telling it, as suits a close the
  // session asked for. Here the connection closes of its own accord, so the session is told
  // explicitly afterwards.
  ConnectionVisitor* visitor = visitor_;
  CloseConnection(kReset, kKeysUsedUpReason);
  if (visitor != nullptr) TellClosed({visitor, nullptr, Source::kSelf, kReset, kKeysUsedUpReason});
}

void Connection::OnSealFailed(Time) {
  if (closing_) return;
  // Nothing can be sent any more, not even a close frame.
  KUT_LOG(4) << RemotePrefix() << "fail to seal packet, close connection";
  // CloseInternal sets closing_, so a further seal failure returns at the top. The queue is
  // cleared because nothing in it can be sealed, and the end is reported without a wait for a last
  // ack, for no close frame is on its way.
  CloseInternal();
  sent_packet_manager_.Clear();
  NotifyConnectionClosed(Source::kSelf, kReset, "fail to seal packet");
}

bool Connection::TimeToSendPadding(Time now, unsigned bytes) {
  // Counted even when the window then refuses the padding, so this figure shows what was asked for
  // and not what was sent.
  if (ConnectionStats* s = stats()) s->requested_padding_bytes += bytes;
  if (!sent_packet_manager_.CanWrite(now, HAS_RETRANSMITTABLE_DATA)) return false;
  return AddPaddingPacket(now, bytes);
}

// Padding and probe payloads are zero bytes, so nothing of the heap reaches the wire. They all share one zeroed
// block (nothing writes to a payload), as long as the largest packet, so that growing probes fit.
memory::MemSliceSpan Connection::ZeroPayload(uint32_t length) {
  if (zero_block_.block() == nullptr || zero_block_.block()->capacity() < length) {
    // A first request for 1 byte still allocates 1452, so padding of a full packet later finds the
    // block long enough. A longer request replaces the block, and the slice handed out is cut to
    // the length asked for.
    uint32_t capacity = std::max(length, kMaxPacketSize);
    memory::MemBuf* buf = memory::MemBuf::Create(capacity);
    // Without room there is no padding or probe this time; nothing else depends on it.
    if (buf == nullptr) return memory::MemSliceSpan();
    std::fill(buf->data(), buf->data() + capacity, 0);
    zero_block_.Reset(buf);
  }
  memory::MemSliceSpan span;
  span.EmplaceBack(memory::MemSlice(zero_block_.block(), length));
  return span;
}

bool Connection::AddPaddingPacket(Time now, unsigned size) {
  // size is that of the whole packet, so the frame overhead comes off and, with a connection id,
  // another 8 bytes. The test against the larger overhead keeps small sizes away from the unsigned
  // subtraction, which would wrap around below zero.
  if (size < kMaxFrameOverhead()) return false;
  uint32_t payload = static_cast<uint32_t>(size - kMinFrameOverhead()) - (has_connection_id_ ? kConnectionIdBytes : 0);
  memory::MemSliceSpan zeros = ZeroPayload(payload);
  if (zeros.empty()) return false;
  StreamFrame padding(kPaddingStreamId, 0);
  padding.set_payload(std::move(zeros));
  sent_packet_manager_.SendFrame(now, std::move(padding));
  return true;
}

// Answers missing acks in three ways, by the count of time-outs in a row. Beyond max_pto_count_ a
// verdict on the peer is asked for. A count that is no multiple of 8 sends small probes, so 1 to 7
// probe, 8 resets and 9 to 15 probe again. The reset looks for losses up to the last packet sent
// and tells the algorithm of a retransmission time-out.
void Connection::OnTailLossProbeTimeout(Time now, uint64_t consecutive_pto_count, uint64_t probe_count) {
  EntryScope scope(this);
  if (consecutive_pto_count > max_pto_count_) {
    AskRemoteTimeoutVerdict(true);
    return;
  }
  if (consecutive_pto_count % 8 != 0) {
    // Feedback stays off while acks are missing; ProcessAckFrames turns it on again with the next
    // round-trip sample.
    if (feedback_manager_.has_value()) feedback_manager_->set_enabled(false);
    KUT_LOG(0) << RemotePrefix() << "send probe packet in PTO mode, consecutive_pto_count: " << consecutive_pto_count;
    // Probes go ahead of frames queued for a full window: only their sends re-arm the probe deadline, and the acks
    // they draw are what opens the window. Behind the queue nothing left until the packets in flight aged out.
    for (uint64_t i = 0; i < probe_count; ++i) {
      memory::MemSliceSpan zeros = ZeroPayload(kProbePayloadBytes);
      if (zeros.empty()) break;
      StreamFrame probe(kPaddingStreamId, 0);
      probe.set_payload(std::move(zeros));
      sent_packet_manager_.WriteFrame(now, std::move(probe));
    }
    retransmission_manager_.StopWaitingForProbes(now);
    return;
  }
  uint32_t prior = outgoing_stream_.bytes_in_flight();
  InvokeLossDetection(now, kUpToLargestSent, Time::Delta(-1));
  // Has to come before MaybeInvokeCongestionEvent, which empties lost_packets_; after it the
  // algorithm would be told that nothing was lost.
  send_algorithm_->OnRetransmissionTimeout(!lost_packets_.empty());
  MaybeInvokeCongestionEvent(false, prior, now);
  // No probe left here: were fewer than two packets resent, nothing would set the probe deadline again, and what is
  // in flight would wait for the keep-alive or its age to be declared lost.
  retransmission_manager_.StopWaitingForProbes(now);
  KUT_LOG(1) << RemotePrefix() << "PTO fail after " << consecutive_pto_count << " times, reset all params";
}

void Connection::OnExitQuiescence(Time now, uint32_t size) {
  if (!abnormal_network_detector_.has_value()) return;
  // The first packet after a quiet spell has no older one to measure from, so the deadline counts
  // from the time its own ack is expected, one smoothed round trip from now.
  retransmission_manager_.set_ack_stuck_time(
      abnormal_network_detector_->GetAckStuckTimeout(now, now + rtt_stats_.smoothed_rtt(), size));
}

void Connection::OnAckStuckTimeout(Time) {
  if (!abnormal_network_detector_.has_value()) return;
  EntryScope scope(this);
  // Stretches pacing for 1.2 s while acks are held up, then tries to write at once under the new
  // setting. ProcessAckFrames sets the duration back to zero when an ack settles something.
  send_algorithm_->SetExtendedPacingDuration(Time::Delta::FromMilliseconds(1200));
  sent_packet_manager_.WriteIfNotBlocked();
}

std::unique_ptr<base::Timer> Connection::CreateTimer() {
  // Timers made for the connection's components are wrapped, so their callbacks open an EntryScope
  // as the wrapped alarms do.
  return std::make_unique<EntryTimer>(this, std::unique_ptr<base::Timer>(platform_->CreateTimer()));
}

void Connection::TimeToProbeMtu(unsigned size) {
  // The larger limit holds for this one padding packet, which would otherwise exceed it. Ordinary
  // packets keep the proven size until OnPathMtuIncreased raises it, so a path that cannot carry
  // the probe costs one packet of zeros and no data.
  size_t previous = outgoing_stream_.max_packet_size();
  outgoing_stream_.set_max_packet_size(size);
  AddPaddingPacket(clock_->Now(), size);
  outgoing_stream_.set_max_packet_size(previous);
  padding_generator_.OnConsumedBytes(size);
}

void Connection::OnPathMtuIncreased(unsigned size) {
  KUT_LOG(0) << RemotePrefix() << "path MTU to remote increased: " << outgoing_stream_.max_packet_size() << " --> "
             << size;
  MaybeMaxPacketSizeChanged(size);
}

void Connection::OnProbeMtuFinished(unsigned current, unsigned target) {
  KUT_LOG(1) << RemotePrefix() << "Probe MTU to remote finished. Current MTU: " << current
             << " Target MTU: " << target;
}

void Connection::OnStartProbing(Bandwidth target) {
  Time now = clock_->Now();
  // A probe has to send at a set rate, so an algorithm without pacing is wrapped in a PacingSender
  // for the time being. EnablePacing replaces send_algorithm_, hence the repointing. OnStopProbing
  // takes the wrapper off again.
  if (!send_algorithm_->IsPacing()) {
    EnablePacing(0, Bandwidth());
    PointManagersAtSendAlgorithm();
  }
  // The generator runs at 1 ms instead of the usual 50 ms, and a 10 ms timer drives the writes,
  // because a session with little to send gives too few occasions to fill the target rate.
  padding_generator_.Restart(now, Time::Delta::FromMilliseconds(1));
  send_algorithm_->SetForcePacingRate(target);
  probe_timer_->Update<&Connection::OnProbeTimer>(10, this);
}

void Connection::OnProbeTimer() {
  EntryScope scope(this);
  if (probe_controller_.IsProbing()) sent_packet_manager_.WriteIfNotBlocked();
}

void Connection::OnStopProbing() {
  // Unwraps the algorithm where pacing was there just for the probe. RetrieveSourceSendAlgorithm
  // has to give up the inner algorithm, since the reset deletes the wrapper and keeps the inner
  // one; null means there is nothing to unwrap. The other parts get the new pointer before they
  // are used again.
  if (pacing_disabled_ || !send_algorithm_->NeedPacing()) {
    if (SendAlgorithmInterface* source = send_algorithm_->RetrieveSourceSendAlgorithm()) {
      send_algorithm_.reset(source);
      PointManagersAtSendAlgorithm();
    }
  }
  padding_generator_.Restart(clock_->Now(), kPaddingInterval);
  send_algorithm_->SetForcePacingRate(Bandwidth());
  probe_timer_->Clear();
}

void Connection::OnProbeEstimatedBandwidthUpdated(Bandwidth bandwidth) {
  if (ConnectionStats* s = stats()) s->max_probe_bandwidth = bandwidth;
}

void Connection::OnIncomingReorderStateChanged(Time now, IncomingReorderingTracker::ReorderState state) {
  if (AckDelayAlgorithm* algorithm = ack_algorithm_->ack_delay_algorithm()) {
    algorithm->OnIncomingReorderStateChanged(now, state);
  }
}

// ---- Close, time-wait, migration and low power ----

void Connection::CloseStream(unsigned short stream_id, ErrorCode code, const std::string& reason) {
  EntryScope scope(this);
  sent_packet_manager_.SendFrame(clock_->Now(), CloseFrame(stream_id, WireCode(code), reason));
}

void Connection::CloseConnection(ErrorCode code, const std::string& reason) {
  EntryScope scope(this);
  // The session asked for this close and is not told of it, so visitor_ goes first. The queue is
  // emptied, so the close frame does not wait behind data. The wait for its ack has to start ahead
  // of CloseInternal, because StartWaitForLastAck does nothing once closing_ is set; a second call
  // thus sends another close frame but leaves the running wait alone.
  visitor_ = nullptr;
  sent_packet_manager_.Clear();
  sent_packet_manager_.SendFrame(clock_->Now(), CloseFrame(0, WireCode(code), reason));
  StartWaitForLastAck();
  CloseInternal();
}

void Connection::CloseInternal() {
  closing_ = true;
  // A close that began owns the end from here.
  remote_timeout_verdict_.Cancel();
  if (feedback_manager_.has_value()) feedback_manager_->set_enabled(false);
}

void Connection::StartWaitForLastAck() {
  if (closing_ || IsDelayClosing()) return;
  KUT_LOG(1) << RemotePrefix() << "start last ack, duration: " << kCloseWaitDuration.ToMilliseconds() << " ms";
  // The wait ends in one of two ways: OnCloseFrameAcked cancels the alarm, or it runs out and
  // OnLastAckTimeout reports a peer time-out. The same alarm serves the time wait, so the callback
  // is set anew at each start.
  close_alarm_->SetCallback(&Connection::OnLastAckTimeout, this);
  close_alarm_->Update(clock_->Now() + kCloseWaitDuration, Time::Delta::FromMilliseconds(1));
  if (event_visitor_ != nullptr) event_visitor_->OnStartLastAck(this);
}

void Connection::OnLastAckTimeout() {
  EntryScope scope(this);
  KUT_LOG(1) << RemotePrefix() << "last ack timeout";
  // CloseConnection has cleared visitor_, so unless a new one has registered since, this notice
  // reaches the event visitor.
  NotifyConnectionClosed(Source::kPeer, kTimedOut, "remote timeout");
}

void Connection::StartTimeWait() {
  // Entered when the peer's close arrives. Datagrams are still processed during the wait, so a
  // close frame the peer repeats because its ack was lost is acknowledged again. If a close from
  // this side is already waiting for its ack, that wait stands and no second one starts.
  if (IsDelayClosing()) return;
  remote_timeout_verdict_.Cancel();
  KUT_LOG(1) << RemotePrefix() << "start time wait, duration: " << kCloseWaitDuration.ToMilliseconds() << " ms";
  close_alarm_->SetCallback(&Connection::OnTimeWaitEnd, this);
  close_alarm_->Update(clock_->Now() + kCloseWaitDuration, Time::Delta::FromMilliseconds(1));
  if (event_visitor_ != nullptr) event_visitor_->OnStartTimeWait(this);
}

void Connection::OnTimeWaitEnd() {
  EntryScope scope(this);
  KUT_LOG(1) << RemotePrefix() << "end time wait";
  TellEventVisitorClosed(false);
}

void Connection::OnCloseFrameAcked(Time, const CloseFrame& frame) {
  // Stream id 0 stands for the connection itself; another id ends just that stream, reported to
  // the session as closed from this side.
  if (frame.stream_id() != 0) {
    if (visitor_ != nullptr) {
      visitor_->OnStreamClosed(frame.stream_id(), Source::kSelf, static_cast<ErrorCode>(frame.error_code()),
                               frame.reason());
    }
    return;
  }
  // Only the first acked close ends the wait; a repeated close frame acked later tells nobody again.
  if (!close_alarm_->IsSet()) return;
  close_alarm_->Cancel();
  TellEventVisitorClosed(false);
}

// A peer may pack several stream ends, or stream ends and its close, into one packet, and the packet's ack confirms
// them all: each is acted on, in order. The connection's close ends the list.
void Connection::ProcessCloseFrames(Time, const std::vector<CloseFrame>& frames) {
  for (const CloseFrame& frame : frames) {
    ErrorCode code = static_cast<ErrorCode>(frame.error_code());
    if (frame.stream_id() != 0) {
      if (visitor_ != nullptr) visitor_->OnStreamClosed(frame.stream_id(), Source::kPeer, code, frame.reason());
      continue;
    }
    KUT_LOG(1) << RemotePrefix() << "on connection close received, reason: " << frame.error_code()
               << ", detail: " << frame.reason();
    // When the peer repeats its close, StartTimeWait finds the wait running, and TellVisitorClosed
    // finds visitor_ already cleared, so nobody is told twice.
    StartTimeWait();
    TellVisitorClosed(Source::kPeer, code, frame.reason());
    return;
  }
}

void Connection::OnPeerHeard(Time now) {
  alive_keeper_.set_last_receive_time(now);
  // Kept beside the time because AliveKeeper::OnTimer moves the last receive time itself when it
  // reports a time-out. A changed time would therefore prove nothing to JudgeRemoteTimeout, while
  // a changed count means that a datagram was accepted.
  ++packets_heard_;
}

// The tick or a probe time-out may run in the turn that polled before the peer's waiting datagrams came, or long
// after it on a starved host: the verdict waits for the next turn's read.
void Connection::OnRemoteTimeout() { AskRemoteTimeoutVerdict(false); }

void Connection::AskRemoteTimeoutVerdict(bool by_probes) {
  if (remote_timeout_verdict_.pending()) return;
  // The mark the verdict compares with. While a verdict is pending a new request returns above, so
  // the mark is not moved up past datagrams accepted since the first request.
  heard_at_remote_timeout_ = packets_heard_;
  remote_timeout_verdict_.Request([this, by_probes] { JudgeRemoteTimeout(by_probes); });
}

void Connection::JudgeRemoteTimeout(bool by_probes) {
  EntryScope scope(this);
  // Silence is answered by any datagram; probes left unanswered only by an acknowledgement, which resets their count.
  const bool answered = by_probes ? retransmission_manager_.consecutive_pto_count() <= max_pto_count_
                                  : packets_heard_ != heard_at_remote_timeout_;
  if (answered) {
    KUT_LOG(1) << RemotePrefix() << "remote timeout withdrawn: the peer's waiting datagrams were read";
    // AliveKeeper began a new period when it reported the silence, so a withdrawal has nothing to
    // restart there.
    return;
  }
  KUT_LOG(1) << RemotePrefix() << "OnRemoteTimeout";
  NotifyConnectionClosed(Source::kPeer, kTimedOut, "remote timeout");
}

void Connection::NotifyConnectionClosed(Source source, ErrorCode code, const std::string& reason) {
  // One party hears of the end here: the session while there is one, otherwise the event visitor.
  // TellVisitorClosed clears visitor_, so a later notice would go to the event visitor.
  if (visitor_ != nullptr) {
    TellVisitorClosed(source, code, reason);
  } else {
    TellEventVisitorClosed(false);
  }
}

void Connection::DestroyFromLower(ErrorCode code, const std::string& reason) {
  EntryScope scope(this);
  CloseInternal();
  // The end comes from below, so the event visitor is dropped untold, while the session is told as
  // if the peer had closed. No close frame is sent and no wait begins.
  event_visitor_ = nullptr;
  TellVisitorClosed(Source::kPeer, code, reason);
  Release();
}

void Connection::DestroyFromUpper() {
  EntryScope scope(this);
  // A visitor still registered means that neither side's close has cleared it yet, so a close
  // frame goes out and the wait for its ack begins. While a wait runs, the event visitor hears of
  // the end when that finishes; without one it is told now and dropped. After an earlier close
  // visitor_ is null, and no second close frame is sent.
  if (visitor_ != nullptr) CloseConnection(kNoError, "");
  CloseInternal();
  visitor_ = nullptr;
  if (!IsDelayClosing()) TellEventVisitorClosed(true);
  Release();
}

void Connection::OnConnectionMigration(const NetworkAddress& peer) {
  // A copy and not a reference, because remote() refers to the writer's address, which the
  // migration below changes, and the visitor still needs the old one.
  NetworkAddress old = remote();
  AddressChangeType type = DetermineAddressChangeType(old, peer);
  // A new port or a move within the IPv4 subnet suggests the same path, so the probe backoff
  // learned on it stands. Another change resets it, so the new path does not start out with the
  // long waits of the old one.
  if (type != PORT_CHANGE && type != IPV4_SUBNET_CHANGE) retransmission_manager_.ResetBackoff();
  KUT_LOG(1) << "[remote:" << old.ToDebugString() << "] connection migration to " << peer.ToDebugString()
             << ", address change type: " << Utils::AddressChangeTypeToString(type);
  sent_packet_manager_.OnConnectionMigration(peer);
  if (visitor_ != nullptr) visitor_->OnRemoteAddressChanged(old, peer);
}

void Connection::EnterLowPowerMode(Time) {
  KUT_LOG(0) << RemotePrefix() << "enter low power mode";
  // Slows the periodic work and notes the old values in a config that OnExitLowPowerMode hands to
  // SetFromConfig. Fields not saved here stay unset and so are not touched on the way back. A
  // setting newly slowed in this method has to be saved here too.
  saved_config_ = std::make_unique<KutConfig>();
  if (feedback_manager_.has_value()) {
    Time::Delta interval = feedback_manager_->interval();
    saved_config_->congestion_feedback_interval = interval;
    // An interval of 200 ms becomes 1 s; one of a second or longer stays, since low power must not
    // make feedback more frequent.
    if (interval > Time::Delta::Zero() && interval < Time::Delta::FromSeconds(1)) {
      feedback_manager_->set_interval(Time::Delta::FromSeconds(1));
    }
  }
  saved_config_->low_resolution_timer_interval = low_resolution_timer_interval_;
  SetLowResolutionTimerInterval(Time::Delta::FromSeconds(1));
  saved_config_->stats_interval = stats_interval_;
  stats_interval_ = link_stats_interval_ = kLowPowerStatsInterval;
}

void Connection::OnExitLowPowerMode(Time) {
  KUT_LOG(0) << RemotePrefix() << "exit low power mode";
  if (saved_config_ == nullptr) return;
  // Moved out first, so saved_config_ is empty before the restore begins. SetFromConfig works out
  // link_stats_interval_ again from the saved stats interval, which is why the link window needs
  // no field of its own.
  std::unique_ptr<KutConfig> saved = std::move(saved_config_);
  SetFromConfig(*saved);
}

// ---- Congestion control and configuration ----

void Connection::SetMaxPacketSize(uint32_t size) {
  // A size not above the overhead leaves 0 for the frame instead of wrapping below zero. The
  // stream's limit, the padding size, the statistics and the session change together here, so a
  // lasting change of packet size has to go through this method; TimeToProbeMtu touches the limit
  // alone, for a single packet.
  uint32_t frame_size = size > kMaxFrameOverhead() ? static_cast<uint32_t>(size - kMaxFrameOverhead()) : 0;
  outgoing_stream_.set_max_packet_size(size);
  padding_generator_.set_packet_size(size);
  if (ConnectionStats* s = stats()) {
    s->max_packet_size = size;
    s->max_frame_size = frame_size;
  }
  if (visitor_ != nullptr) visitor_->OnMaxStreamFrameLengthChanged(frame_size);
}

void Connection::MaybeMaxPacketSizeChanged(uint32_t size) {
  if (size != outgoing_stream_.max_packet_size()) SetMaxPacketSize(size);
}

void Connection::SetCongestionControlType(CongestionControlType type) {
  // The same type again is no work, except when pacing has been disabled while the present
  // algorithm is still wrapped: then it is built anew without the wrapper.
  if (send_algorithm_ != nullptr && send_algorithm_->GetCongestionControlType() == type &&
      !(pacing_disabled_ && send_algorithm_->IsPacing())) {
    return;
  }
  int64_t initial_rtt_us = rtt_stats_.initial_rtt().ToMicroseconds();
  uint32_t window = kDefaultInitialWindowPackets;
  // Above 100 ms the window grows by 12 packets per 400 ms of round trip. At 300 ms that is 200 *
  // 12 / 400 = 6, so 26 packets; at 130 ms the integer division gives 0 and the window stays at
  // 20.
  if (initial_rtt_us > 100000) {
    window += static_cast<uint32_t>((static_cast<uint64_t>(initial_rtt_us - 100000) / 1000 * 12) / 400);
  }
  SendAlgorithmInterface* algorithm = SendAlgorithmInterface::Create(
      clock_->Now(), &rtt_stats_, &outgoing_stream_, type, platform_->GetRandom(), stats(), window);
  // The algorithm in place stays when the new type cannot be built, so a running connection is not
  // left without one.
  if (algorithm == nullptr) {
    KUT_LOG(2) << RemotePrefix() << "Fail to set congestion control type: " << static_cast<uint32_t>(type);
    return;
  }
  send_algorithm_.reset(algorithm);
  if (!pacing_disabled_ && send_algorithm_->NeedPacing()) {
    // LEDBAT is paced without a burst and without a minimum rate; the other types that want pacing
    // get a burst of 10 packets and the default minimum.
    if (type == kLEDBAT) {
      EnablePacing(0, Bandwidth());
    } else {
      EnablePacing(10, kDefaultMinPacingRate);
    }
  }
  PointManagersAtSendAlgorithm();
  send_algorithm_->SetPaddingLimits(Bandwidth(), kDefaultMaxPaddingBandwidth);
  KUT_LOG(1) << RemotePrefix() << "set congestion control type: " << CongestionControlTypeToString(type)
             << " pacing: " << BoolText(send_algorithm_->IsPacing()) << ", initial cwin in pkts: " << window;
}

void Connection::EnablePacing(uint32_t burst_packets, Bandwidth rate) {
  // release() hands the present algorithm to the wrapper, which becomes the object behind
  // send_algorithm_. Callers must run PointManagersAtSendAlgorithm afterwards, or the other parts
  // go on calling the inner algorithm past the wrapper.
  send_algorithm_.reset(
      new PacingSender(send_algorithm_.release(), Time::Delta::FromMilliseconds(1), burst_packets, rate));
}

void Connection::PointManagersAtSendAlgorithm() {
  // These three hold plain pointers to an object that send_algorithm_ owns, so this has to follow
  // a replacement before control reaches one of them.
  sent_packet_manager_.set_send_algorithm(send_algorithm_.get());
  ack_algorithm_->set_send_algorithm(send_algorithm_.get());
  probe_controller_.set_send_algorithm(send_algorithm_.get());
}

void Connection::SetLossDetectionType(LossDetectionType type) {
  if (loss_algorithm_ != nullptr && loss_algorithm_->GetLossDetectionType() == type) return;
  LossDetectionInterface* detector =
      LossDetectionInterface::Create(type, clock_, max_inflight_expired_delay_, stats());
  if (detector == nullptr) return;
  KUT_LOG(1) << RemotePrefix() << "set loss detection type: " << LossDetectionTypeToString(type);
  // The reset frees the old detector, so the retransmission manager holds a dead pointer until the
  // next line renews it; nothing may come between the two.
  loss_algorithm_.reset(detector);
  retransmission_manager_.set_loss_algorithm(detector);
}

void Connection::SetApplicationParams(Bandwidth first, Bandwidth second) {
  if (bandwidth_limit_detector_.has_value()) bandwidth_limit_detector_->set_rate_ceiling(second);
  send_algorithm_->SetApplicationParams(first, second);
}

void Connection::SetPaddingLimits(Bandwidth min, Bandwidth max) {
  if (send_algorithm_ != nullptr) send_algorithm_->SetPaddingLimits(min, max);
}

void Connection::EnableDebugStats(Time::Delta interval) {
  if (interval > Time::Delta::Zero() && !interval.IsInfinite()) {
    last_debug_dump_ = clock_->Now();
    debug_dump_interval_ = interval;
  } else {
    // An uninitialised time is the off switch that ShowDebugStats tests. The stored interval is
    // left as it was and has no effect meanwhile.
    last_debug_dump_ = Time();
  }
}

void Connection::SetLowResolutionTimerInterval(Time::Delta interval) {
  low_resolution_timer_interval_ = interval;
  low_resolution_timer_->Update<&Connection::OnLowResolutionTimer>(static_cast<unsigned>(interval.ToMilliseconds()),
                                                                  this);
}

void Connection::MaybeAdaptiveChoosingCongestionControl(Time::Delta rtt) {
  // Meant for short paths: at a round trip of 30 ms or less Cubic takes over, the probe bandwidths
  // are cleared and ack aggregation when piggybacking is switched off. The enormous ack delay and
  // the tracking of reordering that goes with it are left out under a kConst ack delay. A longer
  // round trip returns here without undoing an earlier choice.
  if (!adaptive_congestion_control_ || rtt > kAdaptiveRttLimit) return;
  SetCongestionControlType(kCubicBytes);
  probe_controller_.SetProbeBandwidth(Bandwidth(), Bandwidth(), Bandwidth());
  ack_collector_.set_piggyback_aggregation(false);
  if (ack_algorithm_->ack_delay_algorithm() != nullptr && ack_algorithm_->ack_delay_algorithm()->type() != kConst) {
    incoming_reordering_tracker_.Enable(true);
    ack_algorithm_->SetEnormousAckDelay(true, clock_->Now(), IncomingReorderingTracker::kInOrder);
  }
}

// Applies the fields that are set and leaves the rest alone, which OnExitLowPowerMode depends on
// when it passes a config with three fields at most. The order counts: several fields act on the
// same part, and the later one then has the last word.
void Connection::SetFromConfig(const KutConfig& config) {
  Time now = clock_->Now();
  if (config.max_packet_size.has_value()) {
    // Clamped to the range 576 to 1452, so a request for 9000 gives 1452. An unchanged size does
    // not bother the session.
    MaybeMaxPacketSizeChanged(std::clamp(config.max_packet_size.value(), kMinPacketSize, kMaxPacketSize));
  }
  if (config.mtu_discovery_target.has_value()) mtu_prober_.SetMtuDiscoveryTarget(config.mtu_discovery_target.value());
  if (config.padding_bandwidth.has_value() && !config.padding_bandwidth->IsInfinite()) {
    send_algorithm_->SetPaddingLimits(config.padding_bandwidth.value(), config.padding_bandwidth.value());
  }
  // Zero is let through because it turns pings off in AliveKeeper; a negative value is ignored.
  // The remote time-out below follows the same rule.
  if (config.ping_interval.has_value() && config.ping_interval.value() >= Time::Delta::Zero()) {
    alive_keeper_.set_ping_interval(config.ping_interval.value());
  }
  if (config.remote_timeout.has_value() && config.remote_timeout.value() >= Time::Delta::Zero()) {
    alive_keeper_.set_remote_timeout(config.remote_timeout.value());
  }
  if (config.low_resolution_timer_interval.has_value()) {
    // Held between 200 ms and 1 s: pings, time-outs and loss by age hang on this tick, so a longer
    // one would delay them, while a shorter one costs more wake-ups.
    SetLowResolutionTimerInterval(
        std::clamp(config.low_resolution_timer_interval.value(), kMinLowResolutionInterval, kMaxLowResolutionInterval));
  }
  if (config.loss_detection_type.has_value()) SetLossDetectionType(config.loss_detection_type.value());
  if (config.dynamic_loss_detection.has_value()) dynamic_loss_detection_ = config.dynamic_loss_detection.value();
  // Comes before the pacing, private flag, bandwidth and window settings below, which act on the
  // algorithm in place at that moment and would be lost with it in a later change of type.
  if (config.congestion_control_type.has_value()) SetCongestionControlType(config.congestion_control_type.value());
  if (config.pacing_granularity.has_value()) {
    if (config.pacing_granularity->IsInfinite()) {
      // An infinite granularity means no pacing. The flag has to be set before the call with the
      // unchanged type, because it is what makes SetCongestionControlType rebuild the algorithm
      // instead of returning early.
      pacing_disabled_ = true;
      SetCongestionControlType(send_algorithm_->GetCongestionControlType());
    } else {
      pacing_disabled_ = false;
      send_algorithm_->SetPacingGranularity(config.pacing_granularity.value());
    }
  }
  if (config.min_pacing_rate.has_value()) send_algorithm_->SetMinPacingRate(config.min_pacing_rate.value());
  if (config.congestion_control_private_flags.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "set cc private flag: " << config.congestion_control_private_flags.value();
    SendAlgorithmInterface::PrivateConfig private_config;
    private_config.private_flags = config.congestion_control_private_flags.value();
    send_algorithm_->SetPrivateConfig(private_config);
    if (send_algorithm_->GetCongestionControlType() == kBBRv1 && abnormal_network_detector_.has_value()) {
      // Bits 5 and 11 work as off switches for the detector. Flags of 0x20 have bit 5 set and
      // leave just kAckStuckDeadline on; flags of 0 leave both on.
      uint32_t flags = config.congestion_control_private_flags.value();
      abnormal_network_detector_->set_switches(
          static_cast<uint8_t>(((flags & (1u << 5)) == 0 ? AbnormalNetworkDetector::kReportAbnormalLink : 0) |
                               ((flags & (1u << 11)) == 0 ? AbnormalNetworkDetector::kAckStuckDeadline : 0)));
    }
  }
  if (config.congestion_control_limit.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "congestion control limit " << BoolText(config.congestion_control_limit.value());
    sent_packet_manager_.SetCongestionControlLimit(config.congestion_control_limit.value());
  }
  if (config.default_ack_delay.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "set default ack delay: " << config.default_ack_delay.value() << "ms";
    if (config.default_ack_delay.value() >= Time::Delta::Zero()) {
      ack_algorithm_->set_default_ack_delay(config.default_ack_delay.value());
    }
  }
  if (config.dynamic_ack_delay.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "set enable dynamic ack delay: " << BoolText(config.dynamic_ack_delay.value());
    ack_algorithm_->SetAckDelayAlgorithm(config.dynamic_ack_delay.value() ? kPpsBased : kConst);
  }
  // Applied after dynamic_ack_delay, so an explicit type wins when a config sets both.
  if (config.ack_delay_algorithm_type.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "set ack delay algorithm type: "
               << Utils::AckDelayAlgorithmTypeToString(config.ack_delay_algorithm_type.value());
    ack_algorithm_->SetAckDelayAlgorithm(config.ack_delay_algorithm_type.value());
  }
  if (config.default_ack_ack.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "set default ack ack: " << BoolText(config.default_ack_ack.value());
    ack_algorithm_->SetDefaultAckAck(config.default_ack_ack.value());
  }
  if (config.dynamic_ack_ack.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "set enable dynamic ack ack: " << BoolText(config.dynamic_ack_ack.value());
    ack_algorithm_->SetDynamicAckAck(config.dynamic_ack_ack.value());
  }
  if (config.ack_aggregation_when_piggybacking.has_value()) {
    KUT_LOG(1) << RemotePrefix() << "set enable ack aggregation when piggybacking: "
               << BoolText(config.ack_aggregation_when_piggybacking.value());
    ack_collector_.set_piggyback_aggregation(config.ack_aggregation_when_piggybacking.value());
  }
  if (config.initial_bandwidth.has_value()) send_algorithm_->SetInitialBandwidthEstimation(config.initial_bandwidth.value());
  if (config.initial_congestion_window.has_value()) {
    send_algorithm_->SetInitialCongestionWindowInPackets(config.initial_congestion_window.value());
  }
  if (config.adaptive_congestion_control.has_value()) {
    adaptive_congestion_control_ = config.adaptive_congestion_control.value();
  }
  if (config.debug_dump_interval.has_value()) EnableDebugStats(config.debug_dump_interval.value());
  if (config.stats_interval.has_value()) {
    stats_interval_ = config.stats_interval.value();
    // Twice the stats interval, so 1 s gives a window of 2 s and neighbouring link figures
    // overlap. The cap is the in-flight age in force at this point.
    link_stats_interval_ = std::min(max_inflight_expired_delay_, stats_interval_ * 2);
  }
  if (config.congestion_feedback_interval.has_value()) {
    Time::Delta interval = config.congestion_feedback_interval.value();
    if (interval.IsZero() || interval.IsInfinite()) {
      // The sent packet manager's pointer is cleared ahead of the reset, which destroys the
      // feedback manager it points to.
      sent_packet_manager_.set_congestion_feedback_manager(nullptr);
      feedback_manager_.reset();
    } else {
      // An existing manager is kept, and with it the timestamps by which the peer tells newer
      // frames from older ones.
      if (!feedback_manager_.has_value()) feedback_manager_.emplace(clock_, this, stats());
      sent_packet_manager_.set_congestion_feedback_manager(&feedback_manager_.value());
      feedback_manager_->set_interval(interval);
    }
  }
  if (config.per_stream_stats.has_value()) {
    // Both records are switched, since UpdateStats takes the difference of the two.
    for (Optional<ConnectionStats>* record : {&stats_, &previous_stats_}) {
      if (!record->has_value()) continue;
      record->value().sent_stream_stats.enabled = config.per_stream_stats.value();
      record->value().received_stream_stats.enabled = config.per_stream_stats.value();
    }
  }
  if (config.cwnd_jitter_compensation_gain.has_value()) {
    SendAlgorithmInterface::PrivateConfig private_config;
    private_config.cwnd_jitter_compensation_gain = config.cwnd_jitter_compensation_gain.value();
    send_algorithm_->SetPrivateConfig(private_config);
  }
  const KutConfig::ProbeConfig& probe = config.probe_config;
  if (probe.inter_probe_interval.has_value()) probe_controller_.SetInterProbeInterval(probe.inter_probe_interval.value());
  if (probe.intra_probe_interval.has_value()) probe_controller_.SetIntraProbeInterval(probe.intra_probe_interval.value());
  if (probe.first_probe_delay.has_value()) probe_controller_.SetFirstProbeTime(now + probe.first_probe_delay.value());
  // Zero is ignored here and for the inter-probe count below, so the limits in force stay.
  if (probe.steps_per_inter_probe.has_value() && probe.steps_per_inter_probe.value() != 0) {
    probe_controller_.set_max_intra_probe_count(probe.steps_per_inter_probe.value());
  }
  if (probe.max_inter_probes.has_value() && probe.max_inter_probes.value() != 0) {
    probe_controller_.set_max_inter_probe_count(probe.max_inter_probes.value());
  }
  if (probe.probe_in_slow_start.has_value()) probe_controller_.set_probe_in_slow_start(probe.probe_in_slow_start.value());
  if (probe.probe_flag.has_value()) {
    SendAlgorithmInterface::PrivateConfig private_config;
    private_config.probe_flag = probe.probe_flag.value();
    send_algorithm_->SetPrivateConfig(private_config);
  }
  if (probe.probe_bandwidth.has_value()) {
    const KutConfig::ProbeConfig::ProbeBandwidthConfig& range = probe.probe_bandwidth.value();
    probe_controller_.SetProbeBandwidth(range.min_bandwidth, range.max_bandwidth, range.start_bandwidth);
    KUT_LOG(1) << RemotePrefix() << "set enable probe [" << range.min_bandwidth.ToKBitsPerSecond() << "~"
               << range.max_bandwidth.ToKBitsPerSecond() << "]kbps start: " << range.start_bandwidth.ToKBitsPerSecond()
               << " kbps";
  }
  loss_algorithm_->SetFromConfig(config);
  if (config.max_in_flight_expired_delay.has_value()) {
    // Held between 2 s and 10 s, then passed on to the detector, which was given the earlier value
    // when it was created.
    max_inflight_expired_delay_ =
        std::clamp(config.max_in_flight_expired_delay.value(), kMinInflightExpiredDelay, kMaxInflightExpiredDelay);
    loss_algorithm_->SetMaxLossDelay(max_inflight_expired_delay_);
  }
  if (config.max_pto_count.has_value()) max_pto_count_ = config.max_pto_count.value();
  // Unset leaves a detector as it is, false destroys it, and true makes one only where none
  // exists, so a running detector keeps what it has learned. Code that uses these detectors must
  // therefore test has_value() first.
  auto toggle = [](const Optional<bool>& on, auto& detector, auto&&... args) {
    if (!on.has_value()) return;
    if (!on.value()) {
      detector.reset();
    } else if (!detector.has_value()) {
      detector.emplace(args...);
    }
  };
  toggle(config.loss_differentiation, loss_differentiation_);
  toggle(config.abnormal_network_detector, abnormal_network_detector_);
  toggle(config.bandwidth_limit_detector, bandwidth_limit_detector_);
  toggle(config.traffic_policing_detector, traffic_policing_detector_, outgoing_stream_);
  if (config.head_room.has_value()) sent_packet_manager_.set_head_room(config.head_room.value());
}

// ---- Statistics and the periodic tick ----

void Connection::UpdateRecvSideStats(size_t length, size_t frame_bytes, size_t ack_bytes, size_t padding_bytes) {
  ConnectionStats* s = stats();
  if (s == nullptr) return;
  s->packets_processed += 1;
  s->bytes_processed += static_cast<uint32_t>(length);
  if (frame_bytes != 0) {
    s->packets_received_with_frames += 1;
    s->frame_bytes_received += static_cast<uint32_t>(frame_bytes);
  }
  if (ack_bytes != 0) s->ack_bytes_received += static_cast<uint32_t>(ack_bytes);
  if (padding_bytes != 0) s->padding_bytes_received += static_cast<uint32_t>(padding_bytes);
  // Follows the largest packet accepted so far; the peer's frame limit is that size less the
  // overhead, with 0 as the floor. The first packet sets both, whatever its size.
  if (!(s->largest_received_packet_size.has_value() && s->peer_max_frame_size.has_value() &&
        s->largest_received_packet_size.value() >= length)) {
    s->largest_received_packet_size = static_cast<uint32_t>(length);
    s->peer_max_frame_size = static_cast<uint32_t>(length > kMaxFrameOverhead() ? length - kMaxFrameOverhead() : 0);
  }
}

void Connection::UpdateBandwidthLimitStatus(Time now) {
  ConnectionStats* s = stats();
  if (s == nullptr) return;
  s->bandwidth_estimate = send_algorithm_->BandwidthEstimate();
  s->pacing_rate = send_algorithm_->PacingRate();
  int64_t estimate = s->bandwidth_estimate.ToBitsPerSecond();
  // Microseconds to drain the queue: 12500 bytes at 1,000,000 bit/s give 12500 * 8 * 1000000 /
  // 1000000 = 100000, or 100 ms. Without an estimate the sample is 0.
  int64_t sample = estimate > 0 ? static_cast<int64_t>(s->queued_bytes) * 8 * 1000000 / estimate : 0;
  int64_t smoothed = s->smoothed_queueing_time.ToMicroseconds();
  // Within 10 ms of the last call the figure stays, unless the sample exceeds it by more than 15
  // ms. Otherwise it moves, slowly down and quickly up: from 100000 with a sample of 0 it falls to
  // 98000, from 20000 with a sample of 100000 it rises to 60000. A growing queue thus shows at
  // once, while an emptied one lingers.
  bool keep = now - s->queueing_time_update <= Time::Delta::FromMicroseconds(10000) && smoothed + 15000 >= sample;
  if (!keep) {
    smoothed = smoothed >= sample ? std::llround(smoothed * 0.98) + std::llround(sample * 0.02)
                                  : std::llround(smoothed * 0.5) + std::llround(sample * 0.5);
    s->smoothed_queueing_time = Time::Delta(smoothed);
  }
  s->queueing_time_update = now;
  if (bandwidth_limit_detector_.has_value() && s->uplink_jitter.p95.has_value() && s->sent_loss_ratio.has_value()) {
    bandwidth_limit_detector_->Update(now, s->bandwidth_estimate, send_algorithm_->InSlowStart(), *s, rtt_stats_);
    uint32_t state = bandwidth_limit_detector_->state();
    // The strict flag takes state 1 alone, the loose one any state above 0. Detected policing sets
    // both, whatever the state.
    s->bandwidth_limited = state > 0 || s->policing_detected;
    s->bandwidth_limited_strict = state == 1 || s->policing_detected;
  }
}

// Runs at the end of UpdateStats, when the rates and link figures in the statistics are those of
// the interval just closed; the judgements on loss type, bandwidth limit and loss detector read
// them from there.
void Connection::OnLinkStatsUpdated(Time now) {
  ConnectionStats* s = stats();
  if (s == nullptr) return;
  s->max_probe_bandwidth = probe_controller_.EstimatedBandwidth();
  if (loss_differentiation_.has_value()) {
    loss_differentiation_->Update(now, *s, rtt_stats_);
    s->current_loss_type = loss_differentiation_->CurrentLossType();
    s->latest_loss_type = loss_differentiation_->LatestLossType();
    s->loss_differentiation_level = static_cast<uint32_t>(static_cast<int32_t>(loss_differentiation_->score()));
  }
  UpdateBandwidthLimitStatus(now);
  MaybeDynamicallyChangeLossDetectionAlgorithm();
}

void Connection::UpdateStats(Time now) {
  Time::Delta elapsed = now - last_stats_update_;
  // The tick may come more often than the stats interval, so this returns until more than one
  // interval has gone. The time really elapsed, not the nominal interval, goes to Delta below, so
  // a late tick does not inflate the rates.
  if (elapsed <= stats_interval_) return;
  last_stats_update_ = now;
  // Loss by age and the cleaning of records run even on a connection without statistics, which
  // returns a few lines further down.
  CheckLostPacket(now);
  ResetFrameLists(&acked_frames_);
  ResetFrameLists(&lost_frames_);
  ConnectionStats* s = stats();
  if (s == nullptr) return;
  outgoing_stream_.CalculateLinkStats(now, LinkRtt() + link_stats_interval_, s);
  s->time_since_last_received = now - alive_keeper_.last_receive_time();
  s->time_since_last_data_sent = now - alive_keeper_.last_data_sent_time();
  // The difference has to be taken before the previous record is overwritten with the current one.
  // Peer figures past their validity are cleared next, so the judgements in OnLinkStatsUpdated do
  // not rest on them.
  s->Delta(previous_stats_.value(), elapsed);
  previous_stats_.value() = *s;
  if (feedback_manager_.has_value() && feedback_manager_->IsPeerStatsOutdated(now)) s->ClearPeerStats();
  OnLinkStatsUpdated(now);
}

// The lists may point into records about to go, so they are emptied; the storage stays for the next acks, except
// that of streams which had no frame over the interval.
void Connection::ResetFrameLists(FrameLists* lists) {
  for (auto it = lists->begin(); it != lists->end();) {
    // A stream that had frames in this interval survives the pass with used cleared; if nothing
    // sets it again, its entry goes at the next one. erase returns the following entry, so the
    // loop must not step on after it.
    if (!it->second.used) {
      it = lists->erase(it);
      continue;
    }
    it->second.frames.clear();
    it->second.used = false;
    ++it;
  }
}

void Connection::MaybeDynamicallyChangeLossDetectionAlgorithm() {
  ConnectionStats* s = stats();
  if (s == nullptr) return;
  // The gap between the two sets of limits keeps the type from flipping back and forth: more than
  // 200 ms of reordering delay with over 10 % reordered selects kAdaptiveTime, less than 50 ms
  // with under 5 % selects kAdaptiveSequence. At 100 ms and 8 % the present type stays. Under 4
  // retransmittable packets a second there is too little traffic to judge by.
  if (dynamic_loss_detection_ && s->retransmittable_packets_sent_pps >= 4) {
    if (s->max_reorder_delay >= Time::Delta::FromMicroseconds(200001) && s->reorder_ratio > 0.1f) {
      SetLossDetectionType(kAdaptiveTime);
    }
    if (s->max_reorder_delay <= Time::Delta::FromMicroseconds(49999) && s->reorder_ratio < 0.05f) {
      SetLossDetectionType(kAdaptiveSequence);
    }
  }
}

void Connection::ShowDebugStats(Time now) {
  const ConnectionStats* s = stats_.has_value() ? &stats_.value() : nullptr;
  // An uninitialised last_debug_dump_ means the dump is switched off; adding the interval to it
  // would make no sense, so that test comes before the one for the time.
  if (s == nullptr || !last_debug_dump_.IsInitialized() || closing_ || last_debug_dump_ + debug_dump_interval_ > now) {
    return;
  }
  last_debug_dump_ = now;
  auto kbps = [](Bandwidth b) { return static_cast<int32_t>(b.ToKBitsPerSecond()); };
  auto bps = [](Bandwidth b) { return static_cast<int32_t>(b.ToBitsPerSecond()); };
  auto opt = [](const Optional<int32_t>& v) { return v.has_value() ? v.value() : -1; };
  auto percentiles = [&](CounterRecord& record, const char* name, const JitterFigures& j) {
    // The maximum decides for the group: when it is unset, the three percentiles read -1 as well.
    bool present = j.max.has_value();
    record.AddCounters(name, "", {{"100", present ? j.max.value() : -1},
                                  {"95", present ? opt(j.p95) : -1},
                                  {"90", present ? opt(j.p90) : -1},
                                  {"80", present ? opt(j.p80) : -1}});
  };
  bool loss_jitter = s->loss_detection_jitter_max.has_value();
  CounterRecord record("debug stats", CounterRecord::kLine, CounterRecord::kRaw);
  // Unknown counts and ratios are printed as -1, unknown peer bandwidths as 0. Ratios appear as
  // whole percent with the fraction dropped, so 0.057 reads 5.
  record.AddCounters("peer bwe", "kbps", {{"", kbps(s->peer_bandwidth_estimate.value_or(Bandwidth()))}})
      .AddCounters("peer sent", "kbps", {{"", kbps(s->peer_sending_rate.value_or(Bandwidth()))}})
      .AddCounters("peer lost", "%",
                   {{"", s->peer_loss_rate.has_value() ? static_cast<int32_t>(s->peer_loss_rate.value() * 100) : -1}})
      .AddCounters("peer jitter95", "", {{"", opt(s->peer_jitter_95)}})
      .AddCounters("self", "kbps",
                   {{"bwe", kbps(send_algorithm_->BandwidthEstimate())},
                    {"pacing", kbps(send_algorithm_->PacingRate())},
                    {"padding", kbps(send_algorithm_->LimitedPaddingRate())},
                    {"padding rate", kbps(send_algorithm_->LimitedPaddingRate())},
                    {"max probe bw", kbps(s->max_probe_bandwidth)}})
      .AddCounters("self received", "kbps",
                   {{"received total", kbps(s->received_rate)},
                    {"processed total", kbps(s->processed_rate)},
                    {"received ack", kbps(s->received_ack_rate)},
                    {"received padding", kbps(s->received_padding_rate)}})
      .AddCounters("self sent", "kbps",
                   {{"sent total", kbps(s->sent_rate)},
                    {"sent ack", kbps(s->sent_ack_rate)},
                    {"sent padding", kbps(s->sent_padding_rate)},
                    {"protocol overhead", kbps(s->overhead_rate)}})
      .AddCounters("pps", "",
                   {{"total sent pps", static_cast<int32_t>(s->packets_sent_pps)},
                    {"total sent pps in fast path", static_cast<int32_t>(s->packets_sent_fast_path_pps)},
                    {"retransmittable sent pps", static_cast<int32_t>(s->retransmittable_packets_sent_pps)},
                    {"total received pps", static_cast<int32_t>(s->datagrams_received_pps)},
                    {"total processed pps", static_cast<int32_t>(s->packets_processed_pps)},
                    {"retransmittable received pps", static_cast<int32_t>(s->packets_received_with_frames_pps)},
                    {"non-retransmittable sent pps",
                     static_cast<int32_t>(s->packets_sent_pps - s->retransmittable_packets_sent_pps)},
                    {"non-retransmittable frame sent pps", static_cast<int32_t>(s->packets_sent_with_acks_pps)},
                    {"non-retransmittable received pps",
                     static_cast<int32_t>(s->packets_processed_pps - s->packets_received_with_frames_pps)},
                    {"non-retransmittable frame received pps", static_cast<int32_t>(s->ack_frames_received_pps)}})
      .AddCounters("input", "kbps",
                   {{"total input", kbps(s->offered_input_rate)}, {"accepted input", kbps(s->accepted_input_rate)}})
      .AddCounters("sent frame", "bps",
                   {{"control frame", bps(s->sent_control_rates[4])},
                    {"window update frame", bps(s->sent_control_rates[0])},
                    {"blocked frame", bps(s->sent_control_rates[1])},
                    {"finish frame", bps(s->sent_control_rates[2])}})
      .AddCounters("received frame", "bps",
                   {{"control frame", bps(s->received_control_rates[4])},
                    {"window update frame", bps(s->received_control_rates[0])},
                    {"blocked frame", bps(s->received_control_rates[1])},
                    {"finish frame", bps(s->received_control_rates[2])}})
      .AddCounters("Smoothed RTT", "ms", {{"", static_cast<int32_t>(rtt_stats_.smoothed_rtt().ToMilliseconds())}});
  percentiles(record, "RTT jitter", s->rtt_jitter);
  percentiles(record, "uplink jitter", s->uplink_jitter);
  percentiles(record, "downlink jitter", s->downlink_jitter);
  record
      .AddCounters("ack jitter", "",
                   {{"95", opt(s->link_jitter)}, {"addition", static_cast<int32_t>(s->ack_jitter_addition)}})
      .AddCounters("sent lost", "",
                   {{"spurious loss num", static_cast<int32_t>(s->spurious_loss_count)},
                    {"loss num", static_cast<int32_t>(s->lost_packet_count)},
                    {"exceeding mtu loss num", static_cast<int32_t>(s->oversized_lost_count)},
                    {"reorder ratio", static_cast<int32_t>(s->reorder_ratio * 100)},
                    {"reorder delay", static_cast<int32_t>(s->max_reorder_delay.ToMilliseconds())},
                    {"packet num", static_cast<int32_t>(s->link_packet_count)},
                    {"ratio %", s->sent_loss_ratio.has_value() ? static_cast<int32_t>(s->sent_loss_ratio.value() * 100)
                                                               : -1}})
      .AddCounters("lost detection jitter", "",
                   {{"avg", loss_jitter ? static_cast<int32_t>(s->loss_detection_jitter_average.ToMilliseconds()) : -1},
                    {"base", loss_jitter ? opt(s->loss_detection_jitter_base) : -1},
                    {"100", loss_jitter ? opt(s->loss_detection_jitter_max) : -1},
                    {"95", loss_jitter ? opt(s->loss_detection_jitter_95) : -1},
                    {"90", loss_jitter ? opt(s->loss_detection_jitter_90) : -1},
                    {"80", loss_jitter ? opt(s->loss_detection_jitter_80) : -1}})
      .AddCounters("delay", "", {{"", s->min_delay_ms.has_value() ? static_cast<int32_t>(s->min_delay_ms.value()) : -1}})
      .AddCounters("ack delay", "", {{"", static_cast<int32_t>(ack_collector_.ack_delay().ToMilliseconds())}})
      .AddCounters("ack ack enabled", "", {{"", ack_collector_.ack_ack() ? 1 : 0}})
      .AddCounters("MTU", "",
                   {{"current", static_cast<int32_t>(mtu_prober_.current_mtu())},
                    {"target", static_cast<int32_t>(mtu_prober_.final_target())}})
      .AddCounters("cwin", "",
                   {{"in flight", static_cast<int32_t>(outgoing_stream_.bytes_in_flight())},
                    {"window size", static_cast<int32_t>(send_algorithm_->GetCongestionWindow())}})
      .AddCounters("queueing", "", {{"bytes", static_cast<int32_t>(s->queued_bytes)}});
  KUT_LOG(1) << RemotePrefix() << Utils::PerspectiveToString(perspective_) << " " << record;
}

void Connection::OnLowResolutionTimer() {
  EntryScope scope(this);
  // Comes ahead of the other work, so the close frame is sealed before this tick spends more of
  // the key. If the connection closes here, closing_ keeps the block below from sending feedback,
  // pings or probes in the same tick.
  MaybeCloseForUsedUpKeys();
  Time now = clock_->Now();
  // Statistics and writes go on while a close is waiting: the loss detection inside UpdateStats is
  // what gets a lost close frame sent again.
  UpdateStats(now);
  sent_packet_manager_.WriteIfNotBlocked();
  if (!closing_ && !IsDelayClosing()) {
    if (feedback_manager_.has_value()) feedback_manager_->MaybeGenerateCongestionFeedback(now);
    ack_algorithm_->MaybeUpdateAckMode(now);
    // Pings when one is due. A remote time-out merely asks for a verdict in a later turn, so the
    // rest of this tick still runs on a live connection.
    alive_keeper_.OnTimer(now, max_inflight_expired_delay_);
    probe_controller_.OnTimer(now);
    // An MTU search that stopped short of its target gets another try while enough padding flows.
    // TimeToProbeMtu reports the probe's bytes to the padding generator as consumed.
    if (stats_.has_value() && stats_->sent_padding_rate > kMinRecoverMtuProbePaddingBandwidth &&
        mtu_prober_.final_target() > mtu_prober_.current_mtu() && mtu_prober_.finished()) {
      mtu_prober_.Restart();
    }
    // Entry into low-power mode is decided here on the tick, while the way out is taken in
    // OnPacketSent as soon as data packets exceed the limiter.
    if (alive_keeper_.MaybeEnterLowPowerMode(now)) EnterLowPowerMode(now);
  }
  ShowDebugStats(now);
}

}  // namespace kelto::kut

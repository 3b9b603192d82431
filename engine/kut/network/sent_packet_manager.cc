/*
 * Packs frames into data packets, seals them and hands the datagrams to the writer. Unless
 * queueing is switched on, a frame that finds nothing queued goes straight to WriteFrame, and one
 * that finds older frames waits behind them, so order holds. The paths meet in WritePacket: it
 * fills spare room with control frames, an ack and feedback, serializes, advances the packet
 * number, reports to the delegate and then writes. When the congestion controller names a delay,
 * CanWrite arms the send alarm, which comes back through WriteIfNotBlocked to drain the queue.
 */
#include "engine/kut/network/sent_packet_manager.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"
#include "engine/kut/crypto/crypter_pair.h"
#include "engine/kut/crypto/forged_protocol_serializer.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/network/congestion_feedback_manager.h"
#include "engine/kut/network/control_frame_manager.h"
#include "engine/kut/network/packet_streams.h"

namespace kelto::kut {
namespace {

// Spare bytes a packet must have before another control frame is piggybacked. At a limit of 1000
// bytes, filling stops once the packet is past 984.
constexpr size_t kControlFrameRoom = 16;
// Datagram buffers kept for reuse: as many as a burst of writes holds before the writer lets go of the first (one
// flush writes an ack packet per 256 packets acknowledged, and a batching writer holds a whole batch). Blocks are
// only made when that many are out at once.
constexpr size_t kDatagramBuffersKept = 32;
constexpr Time::Delta kSendAlarmGranularity = Time::Delta::FromMilliseconds(1);

// Tells the kinds apart by position in the variant: index 0 alone counts as not retransmittable,
// so reordering the alternatives of Frame would change what CanWrite asks the congestion
// controller.
HasRetransmittableData Retransmittable(const Frame& frame) {
  return frame.index() == 0 ? NO_RETRANSMITTABLE_DATA : HAS_RETRANSMITTABLE_DATA;
}

}  // namespace

SentPacketManager::SentPacketManager(Delegate* delegate, const Clock* clock, base::Alarm* send_alarm,
                                     AckCollector* ack_collector, CongestionFeedbackManager* feedback,
                                     ControlFrameManager* control, PacketNumber first_packet_number,
                                     std::unique_ptr<PacketWriterInterface> writer, OutgoingPacketStream* stream,
                                     CrypterPair* crypters, bool one_rtt_finished, Optional<uint64_t> connection_id)
    : delegate_(delegate),
      clock_(clock),
      writer_(std::move(writer)),
      send_alarm_(send_alarm),
      ack_collector_(ack_collector),
      feedback_(feedback),
      control_(control),
      stream_(stream),
      crypters_(crypters),
      next_packet_number_(first_packet_number),
      connection_id_(connection_id),
      buffers_(kDatagramBuffersKept),
      one_rtt_finished_(one_rtt_finished) {
  send_alarm_->SetCallback(&SentPacketManager::WriteIfNotBlocked, this);
}

void SentPacketManager::SendFrame(Time now, Frame frame) {
  if (queue_frames_) {
    queued_frames_.push_back(std::move(frame));
    return;
  }
  if (queued_frames_.empty()) {
    WriteFrame(now, std::move(frame));
    return;
  }
  // Older frames go first. If the flush stops early, this frame joins the back of the queue even
  // when its own kind could be sent.
  if (FlushQueuedFrames(now) && CanWrite(now, Retransmittable(frame))) {
    WriteFrame(now, std::move(frame));
  } else {
    queued_frames_.push_back(std::move(frame));
  }
}

void SentPacketManager::SendStreamFrameGroup(const std::list<const StreamFrame*>& frames) {
  auto queue_all = [&] {
    for (const StreamFrame* frame : frames) queued_frames_.push_back(Frame(*frame));
  };
  if (queue_frames_) {
    queue_all();
    return;
  }
  Time now = clock_->Now();
  if (!FlushQueuedFrames(now) || !CanWrite(now, HAS_RETRANSMITTABLE_DATA)) {
    queue_all();
    return;
  }
  DataPacket* packet = nullptr;
  for (const StreamFrame* frame : frames) {
    if (packet == nullptr) packet = OpenPacket();
    // With a limit of 1000, a packet at 700 and a frame of 400 make 1100, so the first packet is
    // written and the frame opens the next. An empty packet skips the test, or an oversized frame
    // would close a packet that holds nothing.
    if (!packet->Empty() && packet->size() + frame->SerializedSize() > packet->max_size()) {
      WritePacket(now, packet);
      packet = OpenPacket();
    }
    AddStreamFrame(packet, *frame);
  }
  if (packet != nullptr) WritePacket(now, packet);
}

DataPacket* SentPacketManager::OpenPacket() {
  // The record's packet is new, sized for the stream: stamped in place rather than built a second time.
  DataPacket* packet = stream_->GetNextDataPacket();
  // The number is stamped here but advances in WritePacket, after serialization succeeds. Two
  // packets open at once would share it, so one must be written before the next is opened.
  packet->set_packet_number(next_packet_number_);
  packet->set_crypters(crypters_);
  if (connection_id_.has_value()) packet->set_connection_id(connection_id_.value());
  if (!one_rtt_finished_) packet->set_flag(kHandshakeUnfinishedFlag);
  return packet;
}

void SentPacketManager::AddStreamFrame(DataPacket* packet, StreamFrame frame) {
  // An oversized frame in an empty packet is still added (and logged) by the packet.
  packet->AddFrame(std::move(frame));
}

void SentPacketManager::WriteFrame(Time now, Frame frame) {
  DataPacket* packet = OpenPacket();
  if (std::holds_alternative<CongestionFeedbackFrame>(frame)) stream_->LendFeedbackStorage(packet);
  const size_t type = frame.index();
  if (!packet->AddFrame(std::move(frame))) {
    KUT_LOG_FIRST_N(2, 10) << "Drop frame of type " << type << " that no packet of " << packet->max_size()
                           << " bytes holds";
  }
  // A refused frame still leaves the packet to WritePacket, which sends it if something gets
  // piggybacked and discards it if it stays empty.
  WritePacket(now, packet);
}

bool SentPacketManager::WritePacket(Time now, DataPacket* packet) {
  packet->set_crypters(crypters_);
  packet->set_largest_acked(stream_->largest_acked().IsInitialized() ? stream_->largest_acked()
                                                                     : packet->packet_number());
  if (control_ != nullptr && packet->control_frames().empty()) {
    while (control_->WillingToWrite() && packet->size() + kControlFrameRoom <= packet->max_size()) {
      packet->AddFrame(control_->GetNextFrameForPiggybacking());
    }
  }
  // An ack rides along when no hold time is set or the hold time has passed. The upper bound of
  // its size is tested first, because TakeAckFrame takes the ack out of the collector before its
  // real size is known here.
  if (ack_collector_->HasPacketsToAck() &&
      (!ack_collector_->piggyback_hold_time().IsInitialized() || ack_collector_->piggyback_hold_time() < now) &&
      packet->size() + ack_collector_->PredictSerializedSizeAtMost() <= packet->max_size() &&
      packet->ack_frames().empty() && packet->early_ack_bytes().empty()) {
    AckBytes bytes;
    if (ack_collector_->TakeAckFrame(&bytes, now)) packet->AddFrame(std::move(bytes));
  }
  if (feedback_ != nullptr && feedback_->IsTimeToSendCongestionFeedback(now, Time::Delta::Zero()) &&
      packet->size() + feedback_->PredictSerializedSizeAtMost() <= packet->max_size() &&
      packet->feedback_frames().empty()) {
    stream_->LendFeedbackStorage(packet);
    packet->AddFrame(feedback_->ComposeCongestionFeedbackFrame(now));
  }
  if (packet->Empty()) {
    // A peer fails to parse a packet without a frame: none goes out, and its number goes to the next one.
    stream_->DiscardUnsentPacket();
    return false;
  }
  serialized_.Reset();
  if (!packet->SerializeTo(&serialized_, head_room_, &buffers_)) {
    // The record must not stay behind: the next packet takes this number.
    KUT_LOG(2) << "Fail to serialize packet " << packet->packet_number();
    stream_->DiscardUnsentPacket();
    if (crypters_ != nullptr && crypters_->encrypter != nullptr) delegate_->OnSealFailed(now);
    return false;
  }
  // Advanced before the delegate runs, since a packet written from inside OnPacketSent must get a
  // fresh number.
  next_packet_number_ = next_packet_number_.Next();
  if (!packet->early_ack_bytes().empty()) ack_collector_->RecycleAckBytes(packet->ReleaseEarlyAckBytes());
  // The delegate may write another packet meanwhile; this one's bytes are set aside first.
  memory::MemSliceSpan datagram = std::move(serialized_);
  delegate_->OnPacketSent(now, packet);
  // The packet counts as sent from here on, so a missing writer still gives true, and a false
  // below leaves the record in the stream.
  if (writer_ == nullptr) return true;
  if (disguise_ != nullptr && !disguise_->SerializeTo(&datagram)) return false;
  return writer_->Write(std::move(datagram), 0);
}

bool SentPacketManager::CanWrite(Time now, HasRetransmittableData retransmittable) {
  if (!congestion_control_limit_ || send_algorithm_ == nullptr) return true;
  Time::Delta delay =
      send_algorithm_->TimeUntilSend(now, stream_->bytes_in_flight(), retransmittable == HAS_RETRANSMITTABLE_DATA);
  if (delay.IsZero()) return true;
  // An infinite delay gives no deadline to arm, so the next attempt must come from another caller.
  // A finite one brings the alarm back at now plus the delay.
  if (delay.IsInfinite()) {
    send_alarm_->Cancel();
  } else {
    send_alarm_->Update(now + delay, kSendAlarmGranularity);
  }
  return false;
}

bool SentPacketManager::FlushQueuedFrames(Time now) {
  while (!queued_frames_.empty() && CanWrite(now, Retransmittable(queued_frames_.front()))) {
    // Taken off the queue before writing, because the delegate called from WritePacket may send or
    // flush again and must not meet the same frame twice.
    Frame frame = std::move(queued_frames_.front());
    queued_frames_.pop_front();
    WriteFrame(now, std::move(frame));
  }
  return queued_frames_.empty();
}

void SentPacketManager::WriteIfNotBlocked() {
  Time now = clock_->Now();
  if (!queued_frames_.empty() && !FlushQueuedFrames(now)) return;
  if (CanWrite(now, HAS_RETRANSMITTABLE_DATA)) delegate_->OnCanWrite(now);
}

void SentPacketManager::OnConnectionMigration(const NetworkAddress& peer) {
  if (writer_ != nullptr) writer_->UpdateRemoteAddress(peer);
}

void SentPacketManager::SetCongestionControlLimit(bool limit) {
  congestion_control_limit_ = limit;
  // Without the limit CanWrite no longer asks for a wait, so the pending wake-up has no use.
  // Frames already queued stay until the next flush.
  if (!limit) send_alarm_->Cancel();
}

void SentPacketManager::OnOneRttHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer,
                                                  CrypterPair* crypters) {
  writer_ = std::move(writer);
  crypters_ = crypters;
  one_rtt_finished_ = true;
}

}  // namespace kelto::kut

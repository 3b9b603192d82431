/*
 * Keeps control frames until they are acked, sending them in id order and again when lost. Ids are
 * consecutive 16-bit numbers, and buffered_ holds the frames from least_unacked_ onward, with an
 * empty slot for one acked out of turn; least_unsent_ splits sent frames from waiting ones. A loss
 * only marks an id in pending_retransmissions_, and OnCanWrite or piggybacking later sends it. The
 * file also holds the comparison and printing of ConnectionKey.
 */
#include "engine/kut/network/control_frame_manager.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/base/packet_number.h"

namespace kelto::kut {

const Optional<ControlFrame>* ControlFrameManager::Slot(uint16_t id) const {
  // The 16-bit cast makes the offset survive id wrap: with least_unacked_ 65534, id 1 is at index
  // 3. An id below least_unacked_ wraps to a large index and normally falls outside the buffer.
  uint16_t index = static_cast<uint16_t>(id - least_unacked_);
  return index < buffered_.size() ? &buffered_[index] : nullptr;
}

bool ControlFrameManager::HasBufferedFrames() const {
  return IsGreaterThan(static_cast<uint16_t>(least_unacked_ + buffered_.size()), least_unsent_);
}

bool ControlFrameManager::WriteOrBufferControlFrame(ControlFrame frame) {
  // At the limit the oldest frame is treated as acked if it was sent, which frees its slot but
  // also ends its retransmission.
  while (buffered_.size() >= kMaxBufferedFrames) {
    KUT_LOG(2) << "More than " << kMaxBufferedFrames << "buffered control frames, least_unacked: " << least_unacked_
               << ", least_unsent_: " << least_unsent_;
    if (!OnControlFrameIdAcked(least_unacked_)) {
      // The oldest frame was never sent, so it cannot be dropped as acked: the newest is refused.
      KUT_LOG(2) << "Refuse control frame, type: " << static_cast<int>(frame.type())
                 << ", stream: " << frame.stream_id();
      return false;
    }
  }
  if (frame.type() == kWindowUpdate) {
    // A newer window update replaces the stream's older one, so the older is no longer resent. If
    // the older is still unsent, the ack is refused and both go out.
    if (const uint16_t* older = window_update_frames_.Find(frame.stream_id())) OnControlFrameIdAcked(*older);
    window_update_frames_[frame.stream_id()] = next_id_;
  }
  frame.set_frame_id(next_id_++);
  // Must be read before the append, which would itself make frames waiting. Earlier waiting frames
  // mean sending is held up, so the new one stays queued behind them for OnCanWrite.
  bool was_waiting = HasBufferedFrames();
  buffered_.emplace_back(std::move(frame));
  if (!was_waiting) WriteBufferedFrames();
  return true;
}

void ControlFrameManager::WriteBufferedFrames() {
  while (HasBufferedFrames()) {
    const Optional<ControlFrame>* slot = Slot(least_unsent_);
    if (slot == nullptr || !slot->has_value()) return;
    if (delegate_ == nullptr || !delegate_->CanSendControlFrame()) return;
    // Copied because the slot can be emptied or popped by an ack while the delegate still uses the
    // frame.
    ControlFrame frame = slot->value();
    OnControlFrameSent(frame);
    delegate_->OnNeedToSendControlFrame(frame);
  }
}

void ControlFrameManager::WritePendingRetransmission() {
  while (!pending_retransmissions_.empty()) {
    ControlFrame frame = NextPendingRetransmission();
    if (delegate_ == nullptr || !delegate_->CanSendControlFrame()) return;
    OnControlFrameSent(frame);
    delegate_->OnNeedToSendControlFrame(frame);
  }
}

void ControlFrameManager::OnCanWrite() {
  // Lost frames go out ahead of frames never sent.
  WritePendingRetransmission();
  WriteBufferedFrames();
}

ControlFrame ControlFrameManager::NextPendingRetransmission() const {
  const Optional<ControlFrame>* slot = Slot(pending_retransmissions_.begin()->first);
  if (slot == nullptr || !slot->has_value()) {
    KUT_LOG(2) << "Try to get next retransmission control frame failed";
    return ControlFrame();
  }
  return slot->value();
}

ControlFrame ControlFrameManager::GetNextFrameForPiggybacking() {
  ControlFrame frame;
  if (!pending_retransmissions_.empty()) {
    frame = NextPendingRetransmission();
  } else {
    const Optional<ControlFrame>* slot = HasBufferedFrames() ? Slot(least_unsent_) : nullptr;
    if (slot == nullptr || !slot->has_value()) {
      KUT_LOG(2) << "Try to get next control frame for piggybacking failed";
      return ControlFrame();
    }
    frame = slot->value();
  }
  // The frame counts as sent before the caller has it, so the caller must really send it; it is
  // offered again only after a reported loss.
  OnControlFrameSent(frame);
  return frame;
}

void ControlFrameManager::OnControlFrameSent(const ControlFrame& frame) {
  uint16_t id = frame.frame_id();
  if (CheckIfControlFrameAlreadyAcked(id)) {
    KUT_LOG(2) << "Send or retransmit a control frame that already acked";
    return;
  }
  // A resend clears its mark and leaves least_unsent_ alone, since that id was passed at its first
  // sending.
  if (pending_retransmissions_.erase(id) > 0) return;
  if (IsGreaterThan(id, least_unsent_)) {
    KUT_LOG(2) << "Try to send control frames out of order, id: " << id << " least_unsent: " << least_unsent_;
    return;
  }
  ++least_unsent_;
}

bool ControlFrameManager::CheckIfControlFrameAlreadyAcked(uint16_t id) const {
  if (IsGreaterThan(least_unacked_, id)) return true;
  const Optional<ControlFrame>* slot = Slot(id);
  return slot == nullptr || !slot->has_value();
}

bool ControlFrameManager::OnControlFrameIdAcked(uint16_t id) {
  if (id == least_unsent_ || IsGreaterThan(id, least_unsent_) || CheckIfControlFrameAlreadyAcked(id)) return false;
  // The slot is emptied, not removed, to keep later ids at their index. With 5, 6 and 7 sent,
  // acking 6 moves nothing; acking 5 then pops both and least_unacked_ becomes 7.
  buffered_[static_cast<uint16_t>(id - least_unacked_)].reset();
  pending_retransmissions_.erase(id);
  while (!buffered_.empty() && !buffered_.front().has_value()) {
    buffered_.pop_front();
    ++least_unacked_;
  }
  return true;
}

bool ControlFrameManager::OnControlFrameAcked(const ControlFrame& frame) {
  if (!OnControlFrameIdAcked(frame.frame_id())) return false;
  if (frame.type() == kWindowUpdate) {
    const uint16_t* newest = window_update_frames_.Find(frame.stream_id());
    // An ack for an older update must not erase the record of a newer one still in flight.
    if (newest != nullptr && *newest == frame.frame_id()) window_update_frames_.erase(frame.stream_id());
  }
  return true;
}

void ControlFrameManager::OnControlFrameLost(const ControlFrame& frame) {
  uint16_t id = frame.frame_id();
  if (CheckIfControlFrameAlreadyAcked(id)) {
    // A superseded window update was already marked acked, so its later loss is expected and not
    // logged.
    if (frame.type() != kWindowUpdate) {
      KUT_LOG(2) << "lost a control frame that already acked";
    }
    return;
  }
  if (IsGreaterThan(least_unsent_, id)) {
    // Repeated loss reports for one id leave a single mark.
    pending_retransmissions_.emplace(id, true);
    return;
  }
  if (frame.type() != kWindowUpdate) {
    KUT_LOG(2) << "frame larger than least unsent";
  }
}

bool ConnectionKey::operator==(const ConnectionKey& o) const {
  if (is_address_ != o.is_address_) return false;
  // Only the member selected by is_address_ counts; the other is ignored.
  return is_address_ ? address_ == o.address_ : connection_id_ == o.connection_id_;
}

std::string ConnectionKey::ToDebugString() const {
  return is_address_ ? address_.ToDebugString() : std::to_string(connection_id_);
}

}  // namespace kelto::kut

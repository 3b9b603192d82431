/*
 * Joins two one-way streams into a pair that closes direction by direction. CloseDirection marks
 * the flags, tells the delegate of the change and then has it destroy the streams concerned;
 * Destroy reports the pair's end once and hands over to the deferred deletion.
 */
#include "engine/kut/network/session/bidirectional_stream.h"

#include "engine/kut/stream/flow_controller.h"

namespace kelto {
namespace kut {

BidirectionalStream::BidirectionalStream(Delegate* delegate, uint16_t id, scoped_refptr<StreamBase> outgoing,
                                         scoped_refptr<StreamBase> incoming)
    : delegate_(delegate), id_(id), outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {
  outgoing_->NotifyRemoteInstantly();
}

StreamBase* BidirectionalStream::AttachIncomingStream(uint16_t id) {
  // Equal ids mean the peer's half has not joined yet; taking the peer's id makes them differ, so
  // a second attach gets null.
  if (incoming_closed_ || incoming_->stream_id() != outgoing_->stream_id()) return nullptr;
  incoming_->set_stream_id(id);
  return incoming_.get();
}

void BidirectionalStream::CloseDirection(Direction requested, ErrorCode code, const std::string& reason,
                                         StreamNotifyMode mode, DestroyStreamOption option, bool complete) {
  Guard guard(this);
  uint8_t open = StreamFlowStatus();
  // Directions closed before are masked out: asking for both with the incoming one gone closes the
  // outgoing one alone, and a repeat does nothing.
  uint8_t closing = static_cast<uint8_t>(requested & open);
  if (closing == 0) return;
  if (closing & kIncomingDirection) incoming_closed_ = true;
  if (closing & kOutgoingDirection) outgoing_closed_ = true;
  delegate_->OnBidirectionalStreamCurrentDirectionChanged(id_, code, reason, mode, static_cast<Direction>(closing),
                                                          complete && closing == kIncomingDirection);
  if (closing & kOutgoingDirection) {
    delegate_->DestroyOutgoingStreamByBidirectional(outgoing_->stream_id(), code, reason, option);
  }
  if (closing & kIncomingDirection) {
    delegate_->DestroyIncomingStreamByBidirectional(incoming_->stream_id(), code, reason, option);
  }
}

void BidirectionalStream::Destroy() {
  if (!destroyed_) delegate_->OnBidirectionalStreamDestruct(outgoing_.get());
  destroyed_ = true;
  DelayedDestructor::Destroy();
}

}  // namespace kut
}  // namespace kelto

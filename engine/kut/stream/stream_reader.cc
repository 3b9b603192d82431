/*
 * Hands received frames to the visitor, with a parsed sequence number or as bare data, and ignores
 * those with an unreadable number or an empty payload.
 */
#include "engine/kut/stream/stream_reader.h"

#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

void SimpleStreamReader::OnStreamFrameReceived(const StreamFrame& frame) {
  uint32_t seq = 0;
  if (stream_->serializer() == nullptr || !stream_->serializer()->ParseSeq(frame.payload(), &seq)) return;
  // Taken before the callback so that it covers the whole visitor call.
  DelayedDestructor::Guard guard(stream_);
  visitor_->OnFrameReceived(seq, frame);
}

void BypassStreamReader::OnStreamFrameReceived(const StreamFrame& frame) {
  if (frame.payload().empty()) return;
  DelayedDestructor::Guard guard(stream_);
  visitor_->RecvStreamData(frame.payload()[0]);
}

}  // namespace kut
}  // namespace kelto

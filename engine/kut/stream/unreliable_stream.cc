/*
 * Configures a stream with a writer for the outgoing direction or a reader for any other, and
 * holds back a graceful destroy until queued data has gone out. OnStartDestroying either destroys
 * at once or stores the destroy as a closure. The ack and loss hooks then run CheckPendingDestroy,
 * which fires the closure once the writer has nothing left to write. DatagramStream shares only
 * the configuration step and adds no destroy logic here.
 */
#include "engine/kut/stream/unreliable_stream.h"

namespace kelto {
namespace kut {
namespace {

StreamBase::StreamConfig UnreliableConfig(Direction direction, const UnreliableStream::Config& config) {
  StreamBase::StreamConfig out;
  out.bidirectional_id = config.bidirectional_id;
  // Any value other than kOutgoingDirection, kBothDirections included, gets a reader config and no
  // writer config.
  if (direction == kOutgoingDirection) {
    StreamBase::WriterConfig writer;
    writer.kind = config.writer_reader_kind;
    writer.queue_type = kOrderFirstQueue;
    writer.max_retry_times = config.max_retry_times;
    writer.writer_parameter = config.writer_parameter;
    out.writer = writer;
  } else {
    StreamBase::ReaderConfig reader;
    reader.kind = config.writer_reader_kind;
    out.reader = reader;
  }
  return out;
}

StreamBase::StreamConfig DatagramConfig(Direction direction, Optional<uint16_t> bidirectional_id) {
  StreamBase::StreamConfig out;
  out.bidirectional_id = bidirectional_id;
  if (direction == kOutgoingDirection) {
    StreamBase::WriterConfig writer;
    writer.max_retry_times = uint16_t{0};
    out.writer = writer;
  } else {
    out.reader = StreamBase::ReaderConfig();
  }
  return out;
}

}  // namespace

UnreliableStream::UnreliableStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer,
                                   uint16_t type_id, const std::vector<uint8_t>& meta, const Clock* clock,
                                   Direction direction, Config config)
    : StreamBase(id, visitor, serializer, type_id, meta, clock, UnreliableConfig(direction, config)) {}

void UnreliableStream::OnFrameAckedInBulkInternal(uint32_t, const StreamFrameList&, const Time::Delta&, Time) {
  CheckPendingDestroy();
}

void UnreliableStream::OnFrameAckedInternal(uint32_t, const StreamFrame&, const Time::Delta&, Time) {
  CheckPendingDestroy();
}

bool UnreliableStream::OnFrameLostInternal(uint32_t, const StreamFrame&) {
  CheckPendingDestroy();
  // Asks for a resend on every loss; the limit is the max_retry_times handed to the writer.
  return true;
}

void UnreliableStream::OnStartDestroying(Source source, ErrorCode code, const std::string& reason,
                                         DestroyStreamOption option) {
  if (pending_destroy_) return;
  // A close that comes from the peer does not wait for queued data, whatever the option says.
  if (option.destroy_at_once || source == Source::kPeer) {
    DestroyAndCallBack(source, code, reason);
    return;
  }
  pending_destroy_ = [this, source, code, reason] { DestroyAndCallBack(source, code, reason); };
  // The writer may already be idle, and then no later ack or loss need come to trigger the
  // destroy.
  CheckPendingDestroy();
}

void UnreliableStream::CheckPendingDestroy() {
  if (!pending_destroy_) return;
  if (writer() != nullptr && !writer()->NothingToWrite()) return;
  auto pending = std::move(pending_destroy_);
  // The empty function keeps pending_destroy_ set, so a later OnStartDestroying still returns
  // early, and a nested check during pending() runs a no-op instead of destroying twice.
  pending_destroy_ = [] {};
  pending();
}

void UnreliableStream::OnSetSelfMaxRetryTimes(uint8_t times) {
  if (writer() != nullptr) writer()->SetMaxRetryTimes(times);
}

DatagramStream::DatagramStream(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer,
                               uint16_t type_id, const std::vector<uint8_t>& meta, const Clock* clock,
                               Direction direction, Optional<uint16_t> bidirectional_id)
    : StreamBase(id, visitor, serializer, type_id, meta, clock, DatagramConfig(direction, bidirectional_id)) {}

}  // namespace kut
}  // namespace kelto

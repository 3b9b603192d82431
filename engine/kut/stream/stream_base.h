#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/options.h"
#include "engine/kut/network/clock.h"
#include "engine/kut/stream/stream_interface.h"
#include "engine/kut/stream/stream_reader.h"
#include "engine/kut/stream/stream_screener.h"
#include "engine/kut/stream/stream_serializer.h"
#include "engine/kut/stream/stream_writer_interface.h"

namespace kelto {
namespace kut {

class FlowController;

// The common part of every stream: one direction (a writer to send or a reader to receive), its options and header
// block, visitors, the stream timer and the destroy sequence. Reference counted by the session; the last release
// destroys it, deferred while one of its own calls runs. Single-threaded.
class StreamBase : public StreamInterface,
                   public DelayedDestructor,
                   public StreamWriterVisitor,
                   public StreamReaderVisitor {
 public:
  enum WriterKind : uint32_t { kSimpleWriter = 0, kInterleaveWriter = 1, kBlockCodingWriter = 2, kBypassWriter = 3 };
  enum ReaderKind : uint32_t { kSimpleReader = 0, kInterleaveReader = 1, kBlockCodingReader = 2, kBypassReader = 3 };

  struct WriterConfig {
    uint32_t kind = kSimpleWriter;
    // The sending queue type for kinds 0 and 2; the interleave parameter for kind 1.
    uint32_t queue_type = kOrderFirstQueue;
    Optional<uint16_t> max_retry_times;
    Optional<Time::Delta> expiration;
    Optional<uint64_t> max_buffer_size;
    uint16_t writer_parameter = 0;
  };
  struct ReaderConfig {
    uint32_t kind = kSimpleReader;
  };
  struct FlowControlConfig {
    uint32_t send_window_offset = 32768;
    uint32_t receive_window = 32768;
    uint32_t receive_window_limit = 16777216;
    bool auto_tune = true;
  };
  struct StreamConfig {
    Optional<uint16_t> bidirectional_id;
    Optional<WriterConfig> writer;
    Optional<ReaderConfig> reader;
    Optional<FlowControlConfig> flow_control;
  };

  // Takes the serializer over.
  StreamBase(uint16_t id, StreamBaseVisitor* visitor, StreamSerializerInterface* serializer, uint16_t type_id,
             const std::vector<uint8_t>& meta, const Clock* clock, StreamConfig config);
  ~StreamBase() override;

  void AddRef() { ++ref_count_; }
  void Release();

  // StreamInterface.
  SendResult SendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority priority, uint32_t ctx) override;
  bool ReadStreamData(std::vector<memory::MemSlice>* out, size_t max_bytes) override;
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override;
  void RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) override;
  void RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) override;
  void SetOutgoingStreamVisitorWatermark(size_t watermark) override { outgoing_watermark_ = watermark; }
  void SetOutgoingStreamVisitorUnsentMark(size_t mark) override { outgoing_unsent_mark_ = mark; }
  void SetQueueingBytesUpdateWatermark(size_t watermark) override;
  const std::vector<uint8_t>& meta() const override { return meta_; }
  uint16_t stream_id() const override { return id_; }
  uint16_t type_id() const override;
  void SetContext(uint64_t context) override { context_ = context; }
  uint64_t GetContext() const override { return context_; }
  void SetPriority(Priority priority) override;
  Priority priority() const override { return priority_; }
  bool SetFecParameter(const FecParameter& parameter) override;
  bool GetFecParameter(FecParameter* parameter) const override;
  void SetMaxRetryTimes(uint8_t times, EndPoint end) override;
  bool NotifyRemoteInstantly() override;
  void Clear() override { OnClearSendBuffer(); }
  size_t GetAvailableSendBuffer() const override;
  Direction StreamDirection() const override { return writer_ ? kOutgoingDirection : kIncomingDirection; }
  uint8_t StreamFlowStatus() const override;
  void Flush() override { OnFlush(); }
  void EnablePayloadTruncation(bool enable) override { OnEnablePayloadTruncation(enable); }

  // StreamReaderVisitor.
  void OnFrameReceived(uint32_t seq, const StreamFrame& frame) override;
  bool RecvStreamData(const memory::MemSlice& block) override;

  // StreamWriterVisitor.
  void OnFrameSent(uint32_t, const StreamFrame&) override {}
  void OnFrameAcked(uint32_t seq, const StreamFrame& frame, const Time::Delta& delay, Time time) override;
  void OnBypassFrameAckedInBulk(uint32_t seq, const StreamFrameList& frames, const Time::Delta& delay,
                                Time time) override;
  bool OnFrameLost(uint32_t seq, const StreamFrame& frame) override { return OnFrameLostInternal(seq, frame); }
  void OnQueueingBytesUpdated(int delta) override;

  // From the session.
  void OnStreamFrameReceived(const StreamFrame& frame);
  bool OnStreamFrameAcked(const StreamFrame& frame, const Time::Delta& ack_delay, Time receive_time);
  bool OnStreamFrameAckedInBulk(const StreamFrameList& frames, const Time::Delta& ack_delay, Time receive_time);
  void OnStreamFrameLost(const StreamFrame& frame);
  void OnStreamFrameLostInBulk(const StreamFrameList& frames);
  void OnCanWrite();
  void OnWindowUpdate(uint64_t offset);
  void OnRemoteBlocked(uint64_t offset);
  void OnRemoteFinished(uint64_t offset);
  void StartDestroying(Source source, ErrorCode code, const std::string& reason, DestroyStreamOption option);
  Optional<uint16_t> GetBidirectionalStreamId() const;
  void RegisterStreamBaseVisitor(StreamBaseVisitor* visitor);
  void SetEnableTimelyCalling(bool enable);
  // Clears every visitor, then deletes (deferred while a call of its own runs).
  void DestroyStream();
  // The owner wants nothing more from a stream that still hands the reader what came before the peer's normal end:
  // drops what it holds and forgets that end. False when the stream is not doing that.
  virtual bool AbandonDrain() { return false; }
  // The peer ended this receiving stream normally and it still hands over what came before that end: a frame for it
  // now is a late copy of one it already has.
  bool draining_received() const override { return false; }
  // This side ended the sending stream normally and it still sends what it holds before its end.
  virtual bool send_draining() const { return static_cast<bool>(deferred_destroy_); }
  // Bytes given to the stream and not yet acknowledged.
  uint64_t unacked_send_bytes() const override { return writer_ ? writer_->GetBufferedBytes() : 0; }
  uint64_t unsent_send_bytes() const override { return writer_ ? writer_->GetQueueingBytes() : 0; }
  // Whether the peer had acknowledged every byte given to this sending stream when it began to end; what it held may
  // be dropped after that.
  bool acknowledged_when_ending() const { return acknowledged_when_ending_; }
  // Ends a sending stream that still sends what it holds before its normal end, as an end with `code` from `source`:
  // what it holds goes, and the destroy sequence reports that end (one from this side once the peer acknowledged the
  // stream's header). False when it is not doing that.
  virtual bool AbandonSend(Source source, ErrorCode code, const std::string& reason);

  // Used by the writers and readers.
  StreamSerializerInterface* serializer() const { return serializer_.get(); }
  StreamWriterInterface* writer() const { return writer_.get(); }
  FlowController* flow_controller() const { return flow_controller_.get(); }
  const Clock* clock() const { return clock_; }
  StreamBaseVisitor* visitor() const { return visitor_; }
  uint32_t seq_mask() const { return seq_mask_; }
  const Options& options() const { return options_; }
  bool destroying() const { return destroying_; }
  // When the stream began to end (its destroy sequence was first asked for); unset before.
  Time end_started() const { return end_started_; }
  bool header_acked() const { return header_acked_; }
  uint32_t ref_count() const { return ref_count_; }
  // The peer's stream attached to a locally opened pair takes the peer's id.
  void set_stream_id(uint16_t id);
  void set_tracer(Tracer* tracer) { tracer_ = tracer; }

 protected:
  virtual void OnInnerTimer(Time) {}
  virtual void OnFrameAckedInBulkInternal(uint32_t, const StreamFrameList&, const Time::Delta&, Time) {}
  virtual void OnFrameAckedInternal(uint32_t, const StreamFrame&, const Time::Delta&, Time) {}
  virtual bool OnFrameLostInternal(uint32_t, const StreamFrame&) { return true; }
  virtual void OnStartDestroying(Source source, ErrorCode code, const std::string& reason, DestroyStreamOption option);
  virtual void OnRemoteBlockedInternal(uint64_t) {}
  virtual void OnRemoteFinishedInternal(uint64_t) {}
  virtual SendResult OnSendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority priority, uint32_t ctx);
  virtual bool OnReadStreamData(std::vector<memory::MemSlice>*, size_t) { return false; }
  virtual void OnSetSelfMaxRetryTimes(uint8_t) {}
  virtual void OnClearSendBuffer();
  virtual void OnFlush() {}
  virtual void OnEnablePayloadTruncation(bool) {}
  // The stream ends: received data it still holds is dropped.
  virtual void OnDropReceived() {}

  void DestroyAndCallBack(Source source, ErrorCode code, const std::string& reason);
  // Puts `end` in place of a destroy deferred until the header is acknowledged: it still waits for that when this side
  // ends the stream, and runs at once when the peer does. False when no destroy was deferred.
  bool ReplaceDeferredDestroy(Source source, std::function<void()> end);
  bool has_incoming_visitor() const { return incoming_visitor_set_; }
  TriggerMode incoming_trigger_mode() const { return incoming_mode_; }
  Time Now() const { return clock_->Now(); }

 private:
  void ClearVisitors();
  void UpdateWriteBlocked();
  // The stream holds at least the visitor's unsent mark of bytes it has not sent.
  bool HeldBackByUnsent() const;
  void MaybeStreamWritable();
  void UpdateStreamTimer();
  void OnStreamTimer();
  void MarkHeaderAcked(Time receive_time);

  const Clock* clock_;
  StreamBaseVisitor* visitor_;
  std::unique_ptr<StreamSerializerInterface> serializer_;
  std::unique_ptr<FlowController> flow_controller_;
  std::unique_ptr<StreamWriterInterface> writer_;
  std::unique_ptr<StreamReaderInterface> reader_;
  uint16_t id_;
  bool header_acked_ = false;
  bool write_blocked_ = false;
  // The last write was refused for want of room, and the writable call has not answered it yet.
  bool refused_for_room_ = false;
  bool timely_calling_ = false;
  bool incoming_visitor_set_ = false;
  bool outgoing_visitor_set_ = false;
  bool destroying_ = false;
  Time end_started_;
  bool acknowledged_when_ending_ = false;
  Priority priority_ = kLowestPriority;
  TriggerMode incoming_mode_ = kTriggerAlways;
  TriggerMode outgoing_mode_ = kTriggerAlways;
  IncomingStreamVisitor incoming_visitor_;
  OutgoingStreamVisitor outgoing_visitor_;
  std::unique_ptr<base::Timer> timer_;
  std::unique_ptr<StreamScreener> screener_;
  uint64_t context_ = 0;
  Time first_send_time_;
  size_t outgoing_watermark_ = 0;
  size_t outgoing_unsent_mark_ = 0;
  Tracer* tracer_ = nullptr;
  Options options_;
  std::vector<uint8_t> meta_;
  uint32_t seq_mask_;
  std::function<void()> deferred_destroy_;
  uint32_t ref_count_ = 0;
};

}  // namespace kut
}  // namespace kelto

/*
 * Presents an outgoing and an incoming stream as one stream with its own id, each call passed to
 * the half it concerns: sending, priority and context to the outgoing one, reading to the incoming
 * one. Closing goes through the Delegate, which does the actual destroying. The two closed flags
 * feed StreamFlowStatus, by which CloseDirection leaves out directions already closed.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kut/base/delayed_destructor.h"
#include "engine/kut/base/scoped_refptr.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

// One outgoing and one incoming stream of the same type under one id; each direction closes on its own and the pair
// goes away when both are closed.
class BidirectionalStream : public StreamInterface, public DelayedDestructor {
 public:
  // Implemented by the owner of the stream maps. CloseDirection reports the change first and asks
  // for the destruction after it, so the delegate can settle what becomes of the pair before its
  // streams are taken down.
  class Delegate {
   public:
    virtual void DestroyOutgoingStreamByBidirectional(uint16_t id, ErrorCode code, const std::string& reason,
                                                      DestroyStreamOption option) = 0;
    virtual void DestroyIncomingStreamByBidirectional(uint16_t id, ErrorCode code, const std::string& reason,
                                                      DestroyStreamOption option) = 0;
    // `complete`: the incoming direction ended by the peer's normal end after the reader took every byte.
    virtual void OnBidirectionalStreamCurrentDirectionChanged(uint16_t id, ErrorCode code, const std::string& reason,
                                                              StreamNotifyMode mode, Direction closed,
                                                              bool complete) = 0;
    // Sent from the first Destroy, while the pair still holds its reference to the outgoing
    // stream.
    virtual void OnBidirectionalStreamDestruct(const StreamBase* outgoing) = 0;
    virtual ~Delegate() = default;
  };

  BidirectionalStream(Delegate* delegate, uint16_t id, scoped_refptr<StreamBase> outgoing,
                      scoped_refptr<StreamBase> incoming);

  // The incoming half under the peer's id; null when the incoming direction is closed or already attached.
  StreamBase* AttachIncomingStream(uint16_t id);
  // `requested` may name directions already closed; they are skipped, and a call with nothing left
  // to close tells nobody. `option` passes through to the delegate unchanged.
  void CloseDirection(Direction requested, ErrorCode code, const std::string& reason, StreamNotifyMode mode,
                      DestroyStreamOption option, bool complete = false);
  // Tells the delegate, then deletes (deferred while a call of its own runs).
  void Destroy();

  StreamBase* outgoing() const { return outgoing_.get(); }
  StreamBase* incoming() const { return incoming_.get(); }

  // StreamInterface.
  SendResult SendStreamData(memory::MemSliceSpan&& data, uint8_t flags, Priority priority, uint32_t ctx) override {
    return outgoing_->SendStreamData(std::move(data), flags, priority, ctx);
  }
  bool ReadStreamData(std::vector<memory::MemSlice>* out, size_t max_bytes) override {
    return incoming_->ReadStreamData(out, max_bytes);
  }
  void RegisterStatsVisitor(StreamStatsVisitor* visitor) override {
    outgoing_->RegisterStatsVisitor(visitor);
    incoming_->RegisterStatsVisitor(visitor);
  }
  void RegisterIncomingStreamVisitor(IncomingStreamVisitor visitor, TriggerMode mode) override {
    incoming_->RegisterIncomingStreamVisitor(visitor, mode);
  }
  void RegisterOutgoingStreamVisitor(OutgoingStreamVisitor visitor, TriggerMode mode) override {
    outgoing_->RegisterOutgoingStreamVisitor(visitor, mode);
  }
  void SetOutgoingStreamVisitorWatermark(size_t watermark) override {
    outgoing_->SetOutgoingStreamVisitorWatermark(watermark);
  }
  void SetOutgoingStreamVisitorUnsentMark(size_t mark) override { outgoing_->SetOutgoingStreamVisitorUnsentMark(mark); }
  void SetQueueingBytesUpdateWatermark(size_t watermark) override {
    outgoing_->SetQueueingBytesUpdateWatermark(watermark);
  }
  const std::vector<uint8_t>& meta() const override { return outgoing_->meta(); }
  // The pair's id, which stays fixed while the incoming half takes on the peer's id.
  uint16_t stream_id() const override { return id_; }
  uint16_t type_id() const override { return outgoing_->type_id(); }
  void SetContext(uint64_t context) override { outgoing_->SetContext(context); }
  uint64_t GetContext() const override { return outgoing_->GetContext(); }
  void SetPriority(Priority priority) override { outgoing_->SetPriority(priority); }
  Priority priority() const override { return outgoing_->priority(); }
  bool SetFecParameter(const FecParameter& parameter) override { return outgoing_->SetFecParameter(parameter); }
  bool GetFecParameter(FecParameter* parameter) const override { return outgoing_->GetFecParameter(parameter); }
  void SetMaxRetryTimes(uint8_t times, EndPoint end) override { outgoing_->SetMaxRetryTimes(times, end); }
  bool NotifyRemoteInstantly() override { return outgoing_->NotifyRemoteInstantly(); }
  void Clear() override { outgoing_->Clear(); }
  size_t GetAvailableSendBuffer() const override { return outgoing_->GetAvailableSendBuffer(); }
  Direction StreamDirection() const override { return kBothDirections; }
  uint8_t StreamFlowStatus() const override {
    // The value 1 stands for an open incoming direction and 2 for an open outgoing one: 3 means
    // both are open, 2 that the incoming side has closed, 0 that the pair is finished.
    // CloseDirection masks Direction values with this, so the enum must keep the same bits.
    return static_cast<uint8_t>((incoming_closed_ ? 0 : 1) | (outgoing_closed_ ? 0 : 2));
  }
  void Flush() override { outgoing_->Flush(); }
  void EnablePayloadTruncation(bool enable) override { outgoing_->EnablePayloadTruncation(enable); }
  uint64_t unacked_send_bytes() const override { return outgoing_->unacked_send_bytes(); }
  uint64_t unsent_send_bytes() const override { return outgoing_->unsent_send_bytes(); }
  bool draining_received() const override { return incoming_->draining_received(); }

 private:
  Delegate* delegate_;
  uint16_t id_;
  // The pair's own references: a half stays alive here after the session's maps let go of it.
  scoped_refptr<StreamBase> outgoing_;
  scoped_refptr<StreamBase> incoming_;
  // Both flags go from false to true and stay there. CloseDirection sets them before it calls the
  // delegate, so a nested call finds the direction closed already.
  bool outgoing_closed_ = false;
  bool incoming_closed_ = false;
  // Keeps a second Destroy from reporting the pair's end again.
  bool destroyed_ = false;
};

}  // namespace kut
}  // namespace kelto

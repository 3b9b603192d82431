#pragma once

#include <cstdint>
#include <string>

#include "engine/kut/network/clock.h"

namespace kelto {
namespace kut {

class StreamBaseVisitor;

// Credit window of one stream: the receiver advertises a receive window offset in WindowUpdate frames and enlarges
// the window when updates follow each other quickly; the sender keeps its bytes below the peer's offset.
class FlowController {
 public:
  FlowController(StreamBaseVisitor* visitor, const Clock* clock, uint16_t id, bool connection,
                 uint64_t send_window_offset, uint64_t receive_window_offset, uint32_t receive_window_size_limit,
                 bool auto_tune);

  void AddBytesConsumed(uint32_t bytes);
  // True when the offset grew.
  bool UpdateHighestReceivedOffset(uint64_t offset);
  void AddBytesSent(uint32_t bytes);
  uint32_t SendWindowSize() const;
  bool UpdateSendWindowOffset(uint64_t offset);
  // A WindowUpdate from the peer, logged with the window before and after; true when the offset grew.
  bool OnWindowUpdateFrame(uint64_t offset);
  bool IsBlocked(uint32_t bytes) const { return SendWindowSize() < bytes; }
  // True when the peer sent beyond what this side ever allowed, with room for the peer's own auto-tuning.
  bool ExceedsReceiveLimit() const { return highest_received_offset_ > ReceiveLimit(); }
  // The most this side ever lets the peer send: the advertised offset with room for the peer's own auto-tuning.
  uint64_t ReceiveLimit() const { return receive_window_offset_ + receive_window_size_limit_; }

  void set_id(uint16_t id) { id_ = id; }
  uint64_t send_window_offset() const { return send_window_offset_; }
  uint64_t receive_window_offset() const { return receive_window_offset_; }
  uint32_t receive_window_size() const { return receive_window_size_; }
  uint64_t bytes_consumed() const { return bytes_consumed_; }
  uint64_t highest_received_offset() const { return highest_received_offset_; }

 private:
  std::string Label() const;
  void SendWindowUpdate(uint64_t available, uint64_t threshold);
  void MaybeIncreaseMaxWindowSize();

  StreamBaseVisitor* visitor_;
  const Clock* clock_;
  uint16_t id_;
  bool connection_;
  bool auto_tune_;
  uint64_t bytes_sent_ = 0;
  uint64_t send_window_offset_;
  uint64_t bytes_consumed_ = 0;
  uint64_t highest_received_offset_ = 0;
  uint64_t receive_window_offset_;
  uint32_t receive_window_size_;
  uint32_t receive_window_size_limit_;
  time::Time previous_update_;
};

}  // namespace kut
}  // namespace kelto

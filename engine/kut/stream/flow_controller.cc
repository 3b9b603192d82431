/*
 * Keeps the credit accounting for a stream or a connection as absolute byte offsets that grow and
 * do not shrink. On the receive side, bytes taken by the reader go through AddBytesConsumed, which
 * advertises a higher offset through the visitor when the remaining credit runs low, and may first
 * enlarge the window by comparing the time between updates with the round trip. On the send side,
 * AddBytesSent uses credit up and a WindowUpdate from the peer raises it. Limits are answered as
 * queries for the caller to act on.
 */
#include "engine/kut/stream/flow_controller.h"

#include <algorithm>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/stream/stream_interface.h"

namespace kelto {
namespace kut {
namespace {

constexpr uint64_t kMinWindow = 32768;
constexpr uint64_t kAutoTuneBaseRttUs = 100000;
constexpr uint64_t kImmediateUpdateBytes = 8192;
constexpr uint64_t kThresholdSlack = 1500;

}  // namespace

// The window size starts equal to the receive offset because nothing has been consumed yet. Both
// offsets, the size and the limit are raised to at least kMinWindow.
FlowController::FlowController(StreamBaseVisitor* visitor, const Clock* clock, uint16_t id, bool connection,
                               uint64_t send_window_offset, uint64_t receive_window_offset,
                               uint32_t receive_window_size_limit, bool auto_tune)
    : visitor_(visitor),
      clock_(clock),
      id_(id),
      connection_(connection),
      auto_tune_(auto_tune),
      send_window_offset_(std::max(send_window_offset, kMinWindow)),
      receive_window_offset_(std::max(receive_window_offset, kMinWindow)),
      receive_window_size_(static_cast<uint32_t>(std::max(receive_window_offset, kMinWindow))),
      receive_window_size_limit_(static_cast<uint32_t>(std::max<uint64_t>(receive_window_size_limit, kMinWindow))) {
  if (auto_tune_ && visitor_ != nullptr) {
    uint64_t rtt = static_cast<uint64_t>(visitor_->LinkRtt().ToMicroseconds());
    if (rtt > kAutoTuneBaseRttUs) {
      // Long round trips start with more credit. At 200 ms the formula gives 100 * 6258688 / 400 +
      // 32768 = 1597440 bytes, at 500 ms 6291456, both subject to the limit. Multiplying before
      // dividing by 400 keeps the integer precision.
      uint64_t window = std::min<uint64_t>(receive_window_size_limit_,
                                           (rtt - kAutoTuneBaseRttUs) / 1000 * 6258688 / 400 + kMinWindow);
      send_window_offset_ = std::max(send_window_offset_, window);
      receive_window_offset_ = std::max(receive_window_offset_, window);
      receive_window_size_ = static_cast<uint32_t>(std::max<uint64_t>(receive_window_size_, window));
    }
  }
  if (receive_window_size_ > receive_window_size_limit_) {
    KUT_CHECK_FAILED("(receive_window_size_) <= (receive_window_size_limit_)");
  }
  KUT_LOG(0) << "Created flow controller for " << Label() << ", initial RWND offset: " << receive_window_offset_
             << ", max RWND: " << receive_window_size_ << ", max RWND: " << receive_window_size_limit_
             << ", SWND offset: " << send_window_offset_;
}

std::string FlowController::Label() const { return connection_ ? "connection" : "stream " + std::to_string(id_); }

void FlowController::AddBytesConsumed(uint32_t bytes) {
  uint64_t before = bytes_consumed_;
  bytes_consumed_ += bytes;
  KUT_LOG(0) << Label() << " consumed " << bytes_consumed_ << " bytes.";
  uint64_t available = receive_window_offset_ > bytes_consumed_ ? receive_window_offset_ - bytes_consumed_ : 0;
  // With a window of 32768 the threshold is 17884: a regular update goes out once less credit than
  // that is left, before the peer runs dry.
  uint64_t threshold = receive_window_size_ / 2 + kThresholdSlack;
  // Starts the clock at the first consumed bytes, so the first regular update already has an
  // interval to compare with the round trip.
  if (!previous_update_.IsInitialized()) previous_update_ = clock_->Now();
  if (available >= threshold) {
    // The count only grows, so this crossing happens once. That update goes out although credit is
    // plentiful, and leaves the window size and previous_update_ untouched.
    if (before <= kImmediateUpdateBytes && bytes_consumed_ > kImmediateUpdateBytes) {
      SendWindowUpdate(available, threshold);
      return;
    }
    KUT_LOG(0) << "Not sending WindowUpdate for " << Label() << ", available window: " << available
               << " >= threshold: " << threshold;
    return;
  }
  // Growing comes first, so that the offset sent right after is computed from the new size.
  MaybeIncreaseMaxWindowSize();
  SendWindowUpdate(available, threshold);
}

// Advertises the bytes consumed plus one full window: 20000 consumed with a window of 32768 gives
// 52768. Both parameters serve the log alone.
void FlowController::SendWindowUpdate(uint64_t available, uint64_t threshold) {
  // Counted from what was read, not from the old offset: a peer may send past what this side advertised (its own
  // window tuned on a longer round trip), and an offset that trailed what was read would stop it for good once
  // everything it sent had been read.
  receive_window_offset_ = std::max(receive_window_offset_, bytes_consumed_ + receive_window_size_);
  KUT_LOG(0) << "Sending WindowUpdate frame for " << Label() << ", consumed bytes: " << bytes_consumed_
             << ", available window: " << available << ", and threshold: " << threshold
             << ", and receive window size: " << receive_window_size_
             << ". New receive window offset is: " << receive_window_offset_;
  if (visitor_ != nullptr) visitor_->SendWindowUpdate(id_, receive_window_offset_);
}

void FlowController::MaybeIncreaseMaxWindowSize() {
  time::Time now = clock_->Now();
  time::Time previous = previous_update_;
  // Set before the early returns below, so the next interval is measured from this update even
  // when the window does not grow.
  previous_update_ = now;
  if (!previous.IsInitialized()) {
    KUT_LOG(0) << "first window update for " << Label();
    return;
  }
  if (!auto_tune_ || visitor_ == nullptr) return;
  int64_t rtt = visitor_->LinkRtt().ToMicroseconds();
  if (rtt == 0) {
    KUT_LOG(0) << "rtt zero for " << Label();
    return;
  }
  int64_t since = (now - previous).ToMicroseconds();
  // Updates two round trips or more apart show that the window is not what holds the peer back.
  if (since >= 2 * rtt) return;
  // s is negative when the updates came within one round trip. The factor is 4 for an interval of
  // zero, 3 at one round trip and falls towards 2 at two. With an RTT of 50 ms and 75 ms between
  // updates, s is 25, r is 50 and the factor 2.5, so 32768 becomes 81920.
  int64_t s = (since - rtt) / 1000;
  int64_t r = rtt / 1000;
  // Below 1 ms of RTT the whole-millisecond ratio has no meaning; grow by the smallest factor.
  float factor = r == 0 ? 2.0f : (1.0f - static_cast<float>(s) / static_cast<float>(r)) + 2.0f;
  uint64_t grown = static_cast<uint64_t>(receive_window_size_ * factor);
  uint32_t old_size = receive_window_size_;
  receive_window_size_ = static_cast<uint32_t>(std::min<uint64_t>(receive_window_size_limit_, grown));
  if (receive_window_size_ > old_size) {
    KUT_LOG(0) << "New max window increase for " << Label() << " after " << since / 1000 << "ms, and RTT is " << r
               << "ms. max wndw: " << receive_window_size_;
  } else {
    KUT_LOG(1) << "Max window at limit for " << Label() << " after " << since / 1000 << "ms, and RTT is " << r
               << "ms. Limit size: " << receive_window_size_;
  }
}

bool FlowController::UpdateHighestReceivedOffset(uint64_t offset) {
  // Frames that arrive out of order carry lower offsets, which must not pull the mark back.
  if (offset <= highest_received_offset_) return false;
  KUT_LOG(0) << Label() << " highest byte offset increased from " << highest_received_offset_ << " to " << offset;
  highest_received_offset_ = offset;
  return true;
}

void FlowController::AddBytesSent(uint32_t bytes) {
  if (bytes_sent_ + bytes > send_window_offset_) {
    KUT_LOG(0) << Label() << " Trying to send an extra " << bytes << " bytes, when bytes_sent = " << bytes_sent_
               << ", and send_window_offset_ = " << send_window_offset_;
  }
  // Counted even when it passes the offset; SendWindowSize then gives 0 until the peer's offset
  // overtakes the count.
  bytes_sent_ += bytes;
  KUT_LOG(0) << Label() << " sent " << bytes_sent_ << " bytes.";
}

uint32_t FlowController::SendWindowSize() const {
  // The comparison keeps the unsigned subtraction from wrapping to a huge window.
  return send_window_offset_ > bytes_sent_ ? static_cast<uint32_t>(send_window_offset_ - bytes_sent_) : 0;
}

bool FlowController::UpdateSendWindowOffset(uint64_t offset) {
  // Offsets are absolute, so a repeated or late WindowUpdate changes nothing and reports no
  // growth.
  if (offset <= send_window_offset_) return false;
  KUT_LOG(0) << "UpdateSendWindowOffset for " << Label() << " with new offset " << offset
             << " current offset: " << send_window_offset_ << " bytes_sent: " << bytes_sent_;
  send_window_offset_ = offset;
  return true;
}

bool FlowController::OnWindowUpdateFrame(uint64_t offset) {
  uint32_t old_size = SendWindowSize();
  bool grew = UpdateSendWindowOffset(offset);
  KUT_LOG(0) << "flow control updated to offset: " << offset << ", window size: " << old_size << " ==> "
             << SendWindowSize();
  return grew;
}

}  // namespace kut
}  // namespace kelto

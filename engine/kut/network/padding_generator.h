#pragma once

#include <cstdint>

#include "engine/kut/base/bandwidth.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;

// Computes how many padding bytes the connection owes so that its send rate reaches the padding
// rate, and asks for them in pieces of at most one packet.
class PaddingGenerator {
 public:
  class Delegate {
   public:
    // Sends that much padding; false when it could not.
    virtual bool TimeToSendPadding(Time now, unsigned bytes) = 0;
    virtual ~Delegate() = default;
  };

  static constexpr uint32_t kMinPaddingBytes = 20;

  PaddingGenerator(Delegate* delegate, unsigned packet_size, Bandwidth rate, Time::Delta min_interval)
      : delegate_(delegate), packet_size_(packet_size), rate_(rate), min_interval_(min_interval) {}

  void MaybeGeneratePadding(Time now, Bandwidth rate);
  // Bytes of real traffic sent.
  void OnConsumedBytes(unsigned bytes) { consumed_bytes_ += bytes; }
  int32_t ComputePaddingBytes(Time now);
  void FlushLeftPaddingBytes(Time now);
  bool ConsumePadding(Time now, unsigned bytes);

  void set_packet_size(unsigned size) { packet_size_ = size; }
  unsigned packet_size() const { return packet_size_; }
  // Starts counting afresh at `now` with a new minimum interval (probing changes it).
  void Restart(Time now, Time::Delta min_interval) {
    last_compute_time_ = period_start_ = now;
    consumed_bytes_ = 0;
    min_interval_ = min_interval;
  }
  int32_t left_padding_bytes() const { return left_padding_bytes_; }

 private:
  Delegate* delegate_;
  uint32_t packet_size_;
  Bandwidth rate_;
  Time::Delta min_interval_;
  uint32_t consumed_bytes_ = 0;
  int32_t left_padding_bytes_ = 0;
  Time last_compute_time_;
  Time period_start_;
};

}  // namespace kelto::kut

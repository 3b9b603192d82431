/*
 * Tops real traffic up to a padding rate: elapsed time becomes a byte debt, real bytes are
 * subtracted, and the rest goes to the delegate in packet-sized pieces. What it refuses stays owed
 * until a later call.
 */
#include "engine/kut/network/padding_generator.h"

namespace kelto::kut {
namespace {

constexpr Time::Delta kPaddingPeriod = Time::Delta::FromMicroseconds(3000000);

}  // namespace

void PaddingGenerator::MaybeGeneratePadding(Time now, Bandwidth rate) {
  if (!period_start_.IsInitialized()) period_start_ = now;
  rate_ = rate;
  if (rate.IsZero()) {
    last_compute_time_ = period_start_ = now;
    consumed_bytes_ = 0;
    left_padding_bytes_ = 0;
    return;
  }
  left_padding_bytes_ += ComputePaddingBytes(now);
  FlushLeftPaddingBytes(now);
  if (now - period_start_ > kPaddingPeriod) {
    period_start_ = now;
    uint32_t allowance = (3 * static_cast<uint32_t>(rate.ToBitsPerSecond() / 8)) >> 2;
    // The allowance is three quarters of a second at the rate: 800 kbps gives 75000 bytes. A
    // negative balance turns huge in the cast, so it is cleared too.
    if (static_cast<uint32_t>(left_padding_bytes_) > allowance) left_padding_bytes_ = 0;
  }
}

int32_t PaddingGenerator::ComputePaddingBytes(Time now) {
  if (rate_.IsZero() || !last_compute_time_.IsInitialized()) {
    consumed_bytes_ = 0;
    last_compute_time_ = now;
    return 0;
  }
  if (now <= last_compute_time_ || now - last_compute_time_ < min_interval_) return 0;
  // At 1 Mbps, 10 ms owe 1250 bytes; with 400 consumed the result is 850. More real traffic than
  // owed makes it negative.
  int64_t owed = rate_.ToBitsPerSecond() / 8 * (now - last_compute_time_).ToMicroseconds() / 1000000;
  int32_t result = static_cast<int32_t>(owed - consumed_bytes_);
  consumed_bytes_ = 0;
  last_compute_time_ = now;
  return result;
}

void PaddingGenerator::FlushLeftPaddingBytes(Time now) {
  if (left_padding_bytes_ < 1) return;
  while (left_padding_bytes_ > static_cast<int32_t>(packet_size_)) {
    if (!ConsumePadding(now, packet_size_)) return;
    left_padding_bytes_ -= static_cast<int32_t>(packet_size_);
  }
  // Fewer than 20 bytes are refused and stay owed.
  if (ConsumePadding(now, static_cast<unsigned>(left_padding_bytes_))) left_padding_bytes_ = 0;
}

bool PaddingGenerator::ConsumePadding(Time now, unsigned bytes) {
  if (bytes < kMinPaddingBytes || delegate_ == nullptr) return false;
  return delegate_->TimeToSendPadding(now, bytes);
}

}  // namespace kelto::kut

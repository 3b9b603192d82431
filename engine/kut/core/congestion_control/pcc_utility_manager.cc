/*
 * Turns one monitor interval into a single score, so that intervals sent at different rates can be
 * compared. Two steep sigmoids scale the acked throughput, one for loss and one for round-trip
 * growth, and act almost like switches.
 */
#include "engine/kut/core/congestion_control/pcc_utility_manager.h"

#include <cmath>

namespace kelto::kut {
namespace {

// The time to send 1450 bytes, in µs, is this over the rate in bit/s.
constexpr int64_t kPacketTimeNumerator = 11600000000LL;
constexpr float kLossTolerance = 0.05f;
constexpr double kLatencyCoefficient = 200.0;
constexpr float kLossCoefficient = 1000.0f;

}  // namespace

float CalculateUtility(const MonitorInterval& interval) {
  int64_t rate = interval.sending_rate.ToBitsPerSecond();
  // The span from first to last send leaves out the last packet's own sending time, so one packet
  // time is added: 1000 µs at 11.6 Mbit/s. A zero rate adds nothing and avoids the division.
  int64_t packet_time_us = rate == 0 ? 0 : kPacketTimeNumerator / rate;
  int64_t duration_ms =
      ((interval.last_packet_sent_time - interval.first_packet_sent_time).ToMicroseconds() + packet_time_us) / 1000;
  int64_t rtt_start_ms = interval.rtt_on_monitor_start.ToMicroseconds() / 1000;
  int64_t rtt_end_ms = interval.rtt_on_monitor_end.ToMicroseconds() / 1000;
  if (duration_ms < 1 || rtt_end_ms < 1) return 0;
  float duration = static_cast<float>(duration_ms);
  float rtt_ratio = static_cast<float>(rtt_start_ms) / static_cast<float>(rtt_end_ms);
  float tolerance = interval.rtt_fluctuation_tolerance_ratio;
  // A ratio inside the tolerance gives a factor of exactly 0.5. An RTT growing from 40 to 50 ms
  // has ratio 0.8, so x is -40 and the factor nearly 0; a clearly shrinking RTT brings it close to
  // 1.
  double x = 1 - tolerance < rtt_ratio && rtt_ratio < 1 + tolerance ? -0.0 : -kLatencyCoefficient * (1 - rtt_ratio);
  float latency_factor = static_cast<float>(1 - 1 / (1 + std::exp(x)));
  float loss = interval.bytes_sent == 0 ? 0.0f
                                        : static_cast<float>(interval.bytes_lost) / static_cast<float>(interval.bytes_sent);
  // A loss of 4 % gives y = 10 and a factor near 1; 6 % gives -10 and a factor near 0.
  float y = -kLossCoefficient * (loss - kLossTolerance);
  float loss_factor = static_cast<float>(1 - 1 / (1 + std::exp(static_cast<double>(y))));
  return static_cast<float>(interval.bytes_acked) / duration * loss_factor * latency_factor -
         static_cast<float>(interval.bytes_lost) / duration;
}

}  // namespace kelto::kut

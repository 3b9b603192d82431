/*
 * Accounts for sent, acked and lost bytes per monitor interval and reports the useful intervals
 * together once each is fully accounted for. Packets are added to the newest interval only, so an
 * interval has to be enqueued before its first packet is recorded. The delegate is called from
 * within OnCongestionEvent with pointers into the queue, and these are valid only until it
 * returns, because the reported intervals are removed right after. One interval without a
 * measurable time span discards the set without a report.
 */
#include "engine/kut/core/congestion_control/pcc_monitor_interval_queue.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {
namespace {

// One less than half of the 24-bit number space; a masked distance below it means the second
// number is not behind the first.
constexpr uint32_t kSerialHalf = 8388607;

}  // namespace

MonitorInterval::MonitorInterval(Bandwidth sending_rate, bool is_useful, float rtt_fluctuation_tolerance_ratio,
                                 Time::Delta rtt)
    : sending_rate(sending_rate),
      is_useful(is_useful),
      rtt_fluctuation_tolerance_ratio(rtt_fluctuation_tolerance_ratio),
      rtt_on_monitor_start(rtt),
      rtt_on_monitor_end(rtt) {}

void PccMonitorIntervalQueue::EnqueueNewMonitorInterval(Bandwidth sending_rate, bool is_useful,
                                                        float rtt_fluctuation_tolerance_ratio, Time::Delta rtt) {
  if (is_useful) ++num_useful_intervals_;
  monitor_intervals_.push_back(MonitorInterval(sending_rate, is_useful, rtt_fluctuation_tolerance_ratio, rtt));
}

void PccMonitorIntervalQueue::OnPacketSent(Time sent_time, PacketNumber number, uint32_t bytes) {
  if (monitor_intervals_.empty()) {
    KUT_LOG(4) << "OnPacketSent called with empty queue.";
    return;
  }
  MonitorInterval& interval = monitor_intervals_.back();
  if (interval.bytes_sent == 0) {
    interval.first_packet_sent_time = sent_time;
    interval.first_packet_number = number;
  }
  interval.last_packet_sent_time = sent_time;
  interval.last_packet_number = number;
  interval.bytes_sent += bytes;
}

void PccMonitorIntervalQueue::OnCongestionEvent(const std::vector<SendAlgorithmInterface::CongestionPacket>& acked,
                                                const std::vector<SendAlgorithmInterface::CongestionPacket>& lost,
                                                Time::Delta avg_rtt) {
  // Recounted on each event; intervals completed earlier are counted again by the first check in
  // the loop.
  num_available_intervals_ = 0;
  if (num_useful_intervals_ == 0) return;
  bool has_invalid_utility = false;
  for (MonitorInterval& interval : monitor_intervals_) {
    if (!interval.is_useful) continue;
    if (IsUtilityAvailable(interval)) {
      ++num_available_intervals_;
      continue;
    }
    for (const auto& packet : lost) {
      if (IntervalContainsPacket(interval, packet.packet_number)) interval.bytes_lost += packet.bytes;
    }
    for (const auto& packet : acked) {
      if (!IntervalContainsPacket(interval, packet.packet_number)) continue;
      // The starting RTT is the one seen when the interval's first ack arrives, replacing the
      // value stored at creation.
      if (interval.bytes_acked == 0) interval.rtt_on_monitor_start = avg_rtt;
      interval.bytes_acked += packet.bytes;
    }
    if (IsUtilityAvailable(interval)) {
      interval.rtt_on_monitor_end = avg_rtt;
      has_invalid_utility = HasInvalidUtility(interval);
      if (has_invalid_utility) break;
      ++num_available_intervals_;
      if (num_available_intervals_ > num_useful_intervals_) KUT_LOG(4);
    }
  }
  // With four useful intervals of which three are complete, nothing is reported and all of them
  // wait for a later event.
  if (!has_invalid_utility && num_available_intervals_ < num_useful_intervals_) return;
  if (!has_invalid_utility) {
    std::vector<const MonitorInterval*> useful_intervals;
    for (const MonitorInterval& interval : monitor_intervals_) {
      if (interval.is_useful) useful_intervals.push_back(&interval);
    }
    if (num_available_intervals_ != useful_intervals.size()) {
      KUT_LOG(4) << "Check failed: (num_available_intervals_) == (useful_intervals.size())";
    }
    delegate_->OnUtilityAvailable(useful_intervals);
  }
  // Pops from the front until no useful interval is left. For useful, useful, non-useful this
  // removes two, and the last stays as current() and goes on collecting sent bytes.
  while (num_useful_intervals_ > 0 && !monitor_intervals_.empty()) {
    if (monitor_intervals_.front().is_useful) --num_useful_intervals_;
    monitor_intervals_.pop_front();
  }
  num_available_intervals_ = 0;
}

void PccMonitorIntervalQueue::OnRttInflationInStarting() {
  monitor_intervals_.clear();
  num_useful_intervals_ = 0;
  num_available_intervals_ = 0;
}

bool PccMonitorIntervalQueue::IsUtilityAvailable(const MonitorInterval& interval) {
  return interval.bytes_acked + interval.bytes_lost == interval.bytes_sent;
}

// Masked subtraction keeps this correct across the wrap: for an interval from 16777214 to 3,
// packet 1 lies 3 after the start and 2 before the end, so it is inside.
bool PccMonitorIntervalQueue::IntervalContainsPacket(const MonitorInterval& interval, PacketNumber number) {
  return ((number.value() - interval.first_packet_number.value()) & PacketNumber::kMask) < kSerialHalf &&
         ((interval.last_packet_number.value() - number.value()) & PacketNumber::kMask) < kSerialHalf;
}

// Equal first and last send times, as with a single packet, leave no duration over which to judge
// the rate.
bool PccMonitorIntervalQueue::HasInvalidUtility(const MonitorInterval& interval) {
  return interval.first_packet_sent_time == interval.last_packet_sent_time;
}

}  // namespace kelto::kut

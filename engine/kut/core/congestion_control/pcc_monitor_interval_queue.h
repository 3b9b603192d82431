#pragma once

#include <cstdint>
#include <vector>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/circular_deque.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// A stretch of sending at one fixed rate, whose utility is computed once all its bytes are acked or lost.
struct MonitorInterval {
  MonitorInterval() = default;
  MonitorInterval(Bandwidth sending_rate, bool is_useful, float rtt_fluctuation_tolerance_ratio, Time::Delta rtt);

  Bandwidth sending_rate;
  bool is_useful = false;
  float rtt_fluctuation_tolerance_ratio = 0;
  Time first_packet_sent_time;
  Time last_packet_sent_time;
  PacketNumber first_packet_number = 0;
  PacketNumber last_packet_number = 0;
  uint32_t bytes_sent = 0;
  uint32_t bytes_acked = 0;
  uint32_t bytes_lost = 0;
  Time::Delta rtt_on_monitor_start;
  Time::Delta rtt_on_monitor_end;
};

struct UtilityInfo {
  Bandwidth sending_rate;
  float utility = 0;
};

class PccMonitorIntervalQueueDelegateInterface {
 public:
  virtual ~PccMonitorIntervalQueueDelegateInterface() = default;
  virtual void OnUtilityAvailable(const std::vector<const MonitorInterval*>& useful_intervals) = 0;
};

// The monitor intervals in sending order. Acks and losses are matched to intervals by 24-bit packet-number range;
// once every useful interval is complete the set goes to the delegate and is dropped.
class PccMonitorIntervalQueue {
 public:
  explicit PccMonitorIntervalQueue(PccMonitorIntervalQueueDelegateInterface* delegate) : delegate_(delegate) {}

  void EnqueueNewMonitorInterval(Bandwidth sending_rate, bool is_useful, float rtt_fluctuation_tolerance_ratio,
                                 Time::Delta rtt);
  void OnPacketSent(Time sent_time, PacketNumber number, uint32_t bytes);
  void OnCongestionEvent(const std::vector<SendAlgorithmInterface::CongestionPacket>& acked,
                         const std::vector<SendAlgorithmInterface::CongestionPacket>& lost, Time::Delta avg_rtt);
  // Drops every interval.
  void OnRttInflationInStarting();

  const MonitorInterval& front() const { return monitor_intervals_.front(); }
  const MonitorInterval& current() const { return monitor_intervals_.back(); }
  bool empty() const { return monitor_intervals_.empty(); }
  size_t size() const { return monitor_intervals_.size(); }
  size_t num_useful_intervals() const { return num_useful_intervals_; }
  size_t num_available_intervals() const { return num_available_intervals_; }

  static bool IsUtilityAvailable(const MonitorInterval& interval);
  static bool IntervalContainsPacket(const MonitorInterval& interval, PacketNumber number);
  static bool HasInvalidUtility(const MonitorInterval& interval);

 private:
  CircularDeque<MonitorInterval> monitor_intervals_;
  size_t num_useful_intervals_ = 0;
  size_t num_available_intervals_ = 0;
  PccMonitorIntervalQueueDelegateInterface* delegate_;
};

}  // namespace kelto::kut

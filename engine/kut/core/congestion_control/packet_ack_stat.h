#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/packet_number_indexed_queue.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// Condenses sends, acks and losses into a report about once per second of congestion events: the rise of the
// one-way delay over the first ten acks with a receive time, the loss rate, the acked throughput and the runs of
// consecutive losses.
class PacketActStat {
 public:
  struct StatReport {
    int32_t average_uplink_jitter = 0;  // ms
    float loss_rate = 0;
    uint64_t bandwidth = 0;  // kbit/s
    float max_burst_loss = 0;
    uint64_t most_burst_loss = 0;
    uint64_t most_burst_loss_count = 0;
    uint64_t total_packets = 0;
  };

  void OnPacketSent(Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data);
  // True when a new report was computed.
  bool OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, Time event_time,
                         const std::vector<SendAlgorithmInterface::CongestionPacket>& acked,
                         const std::vector<SendAlgorithmInterface::CongestionPacket>& lost);
  StatReport GetStat() const;

  size_t tracked_packets() const { return sent_packets_.number_of_present_entries(); }

 private:
  static constexpr size_t kDelayWindow = 10;
  static constexpr uint64_t kMaxRun = 99;

  struct PacketRecord {
    Time send_time;
    uint32_t bytes = 0;
    bool acked = false;
  };

  void OnPacketAcked(Time send_time, int64_t receive_time_ms);
  void CalculateLossStat(Time now);

  PacketNumberIndexedQueue<PacketRecord> sent_packets_;
  int64_t acked_with_time_ = 0;
  PacketNumber largest_seen_;
  uint64_t period_packets_ = 0;
  uint64_t period_acked_ = 0;
  uint64_t period_lost_ = 0;
  uint64_t period_acked_bytes_ = 0;
  Time period_start_;
  PacketNumber scan_from_;
  std::deque<int64_t> send_ms_window_;
  std::deque<int64_t> recv_ms_window_;
  int64_t base_send_ms_ = 0;
  int64_t base_recv_ms_ = 0;
  float loss_rate_ = 0;
  uint64_t bandwidth_bps_ = 0;
  float max_burst_loss_ = 0;
  uint64_t most_burst_loss_ = 0;
  uint64_t most_burst_loss_count_ = 0;
  uint64_t total_packets_ = 0;
};

}  // namespace kelto::kut

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/sparse_packet_number_queue.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut {

// Condenses sends, acks and losses into a report about once per second of congestion events: the rise of the
// one-way delay over the first ten acks with a receive time, the loss rate, the acked throughput and the runs of
// consecutive losses.
// A record is kept for each packet with something to retransmit, for 10 s of sending; the numbers between them
// (acks) take no room, and the room a burst took is given back once the records thin out, so what it holds follows
// what the connection sends and not how many acks a peer draws.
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

  size_t tracked_packets() const { return sent_packets_.size(); }

 private:
  static constexpr size_t kDelayWindow = 10;
  // Room for records kept however few are held, so a quiet connection does not allocate per packet.
  static constexpr size_t kKeptRoom = 64;
  static constexpr uint64_t kMaxRun = 99;

  struct PacketRecord {
    Time send_time;
    uint32_t bytes = 0;
    bool acked = false;
  };

  void OnPacketAcked(Time send_time, int64_t receive_time_ms);
  void CalculateLossStat(Time now);
  // Index of the first record at or after number; size() when every record is older.
  size_t FirstRecordFrom(PacketNumber number) const;

  SparsePacketNumberQueue<PacketRecord> sent_packets_;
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

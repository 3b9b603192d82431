/*
 * Matches acks to a history of sent packets and turns the counts of each period into loss,
 * throughput and loss-run figures. Sends append records; each congestion event adds to the period
 * counters and, once the period is old enough, closes it, which resets the counters and moves the
 * scan start forward. The loss and throughput results then stay unchanged until the next period
 * closes, while GetStat works out the jitter from the current ack windows on each call. Records
 * have to stay in packet-number order, because the scan finds its start by binary search.
 */
#include "engine/kut/core/congestion_control/packet_ack_stat.h"

#include <algorithm>
#include <numeric>

#include "engine/kut/base/kut_logging.h"

namespace kelto::kut {
namespace {

// Ten periods long, so an ack that comes several periods after the send can still find its record.
constexpr int64_t kHistoryUs = 10000000;
constexpr int64_t kPeriodUs = 1000000;

// The size is cast to a signed type so that a negative sum is not converted to unsigned in the
// division.
int64_t Mean(const std::deque<int64_t>& values) {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), int64_t{0}) / static_cast<int64_t>(values.size());
}

void Push(std::deque<int64_t>* window, int64_t value, size_t limit) {
  window->push_back(value);
  if (window->size() > limit) window->pop_front();
}

}  // namespace

void PacketActStat::OnPacketSent(Time sent_time, uint32_t, PacketNumber number, uint32_t bytes,
                                 bool has_retransmittable_data) {
  if (!has_retransmittable_data) return;
  if (!number.IsInitialized()) {
    KUT_LOG(2) << "Try to insert an uninitialized packet number";
  } else if (sent_packets_.empty() || number.IsNewerThan(sent_packets_.last_packet())) {
    // A number that is not newer than the last record is ignored, which keeps the queue ordered
    // for FirstRecordFrom.
    sent_packets_.Emplace(number, PacketRecord{sent_time, bytes, false});
  }
  // The send time of the current packet is the clock here: a record sent at 2 s goes with the
  // first such send after 12 s, and an idle connection keeps its records.
  while (!sent_packets_.empty() &&
         sent_packets_.front().value.send_time.ToMicroseconds() + kHistoryUs < sent_time.ToMicroseconds()) {
    sent_packets_.pop_front();
  }
  sent_packets_.ReleaseSpareRoom(kKeptRoom);
}

bool PacketActStat::OnCongestionEvent(bool, uint32_t, Time event_time,
                                      const std::vector<SendAlgorithmInterface::CongestionPacket>& acked,
                                      const std::vector<SendAlgorithmInterface::CongestionPacket>& lost) {
  period_lost_ += lost.size();
  period_packets_ += lost.size();
  for (const auto& packet : lost) largest_seen_.UpdateMax(PacketNumber(packet.packet_number));
  period_acked_ += acked.size();
  period_packets_ += acked.size();
  for (const auto& packet : acked) {
    largest_seen_.UpdateMax(PacketNumber(packet.packet_number));
    PacketRecord* record = sent_packets_.Find(packet.packet_number);
    // A packet without a record still counts in the period totals, but adds no acked bytes and no
    // delay sample.
    if (record == nullptr) continue;
    record->acked = true;
    period_acked_bytes_ += record->bytes;
    if (packet.receive_time.ToMicroseconds() >= 0) {
      OnPacketAcked(record->send_time, packet.receive_time.ToMicroseconds() / 1000);
    }
  }
  // The first event only starts the clock; it cannot also close the period.
  if (period_start_.ToMicroseconds() < 1) period_start_ = event_time;
  if (!scan_from_.IsInitialized() && !sent_packets_.empty()) scan_from_ = sent_packets_.first_packet();
  // period_packets_ > 0 protects the divisions in CalculateLossStat. If a condition fails, the
  // period simply runs on past one second.
  if (period_start_.ToMicroseconds() + kPeriodUs < event_time.ToMicroseconds() && period_packets_ > 0 &&
      acked_with_time_ > 0 && scan_from_.IsInitialized()) {
    CalculateLossStat(event_time);
    return true;
  }
  return false;
}

void PacketActStat::OnPacketAcked(Time send_time, int64_t receive_time_ms) {
  ++acked_with_time_;
  Push(&send_ms_window_, send_time.ToMicroseconds() / 1000, kDelayWindow);
  Push(&recv_ms_window_, receive_time_ms, kDelayWindow);
  // The baseline follows the windows for the first ten samples, so the jitter is 0 until the
  // eleventh, and is then frozen.
  if (acked_with_time_ <= static_cast<int64_t>(kDelayWindow)) {
    base_send_ms_ = Mean(send_ms_window_);
    base_recv_ms_ = Mean(recv_ms_window_);
  }
}

void PacketActStat::CalculateLossStat(Time now) {
  loss_rate_ = std::min(1.0f, static_cast<float>(period_lost_) / static_cast<float>(period_packets_));
  int64_t elapsed_us = (now - period_start_).ToMicroseconds();
  // Acked bytes are counted in 32 bits before scaling.
  uint64_t bits = static_cast<uint32_t>(period_acked_bytes_ * 8);
  // For example, 250000 acked bytes over 2 s are 2000000 bits, which gives 1000000 bit/s.
  bandwidth_bps_ = elapsed_us > 0 ? bits * 1000000 / static_cast<uint64_t>(elapsed_us) : 0;
  total_packets_ = period_packets_;
  uint64_t counters[kMaxRun + 1] = {};
  uint64_t run = 0;
  if (largest_seen_.IsInitialized()) {
    // Numbers without a record neither extend nor break a run, so only the records are walked.
    for (size_t i = FirstRecordFrom(scan_from_);
         i < sent_packets_.size() && largest_seen_.IsNewerThan(sent_packets_[i].number); ++i) {
      const PacketRecord* record = &sent_packets_[i].value;
      if (record->acked) {
        if (run > 0) ++counters[run];
        run = 0;
      } else {
        // Any record not acked yet extends the run, declared lost or not. The cap keeps the index
        // inside counters, so a run of 150 is counted as 99.
        run = std::min(run + 1, kMaxRun);
      }
    }
  }
  if (run > 0) ++counters[run];
  uint64_t longest = 0;
  uint64_t most = 0;
  // Two runs of 1 and one of 3 give longest 3 and most 1. On a tie the shorter length stays.
  for (uint64_t length = 1; length <= kMaxRun; ++length) {
    if (counters[length] == 0) continue;
    longest = length;
    if (most == 0 || counters[length] > counters[most]) most = length;
  }
  max_burst_loss_ = std::min(1.0f, static_cast<float>(longest) / static_cast<float>(period_packets_));
  most_burst_loss_ = most;
  // Without any runs most is 0, and counters[0] is never incremented, so the count is 0.
  most_burst_loss_count_ = counters[most];
  period_packets_ = period_acked_ = period_lost_ = period_acked_bytes_ = 0;
  period_start_ = now;
  scan_from_ = largest_seen_;
}

// Binary search, needed because number itself may have no record: with records 4, 9 and 12, a
// search for 7 returns index 1.
size_t PacketActStat::FirstRecordFrom(PacketNumber number) const {
  size_t low = 0;
  size_t high = sent_packets_.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (sent_packets_[mid].number.IsBefore(number)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

PacketActStat::StatReport PacketActStat::GetStat() const {
  // A fixed offset between the two clocks cancels out. With base means of 100 and 150 ms and
  // current means of 500 and 580 ms, the jitter is 80 - 50 = 30 ms.
  int64_t jitter = (Mean(recv_ms_window_) - Mean(send_ms_window_)) - (base_recv_ms_ - base_send_ms_);
  StatReport report;
  report.average_uplink_jitter = static_cast<int32_t>(jitter);
  report.loss_rate = loss_rate_;
  report.bandwidth = bandwidth_bps_ / 1000;
  report.max_burst_loss = max_burst_loss_;
  report.most_burst_loss = most_burst_loss_;
  report.most_burst_loss_count = most_burst_loss_count_;
  report.total_packets = total_packets_;
  KUT_LOG(0) << "OnStat: average_uplink_jitter = " << report.average_uplink_jitter
             << " loss_rate = " << report.loss_rate << " total pkts = " << report.total_packets
             << " bandwidth = " << report.bandwidth << " max_burst_loss = " << report.max_burst_loss
             << " most_burst_loss = " << report.most_burst_loss
             << " most_burst_loss_count = " << report.most_burst_loss_count;
  return report;
}

}  // namespace kelto::kut

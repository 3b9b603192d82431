#pragma once

#include <cstdint>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/packet_number.h"
#include "engine/kut/base/sparse_packet_number_queue.h"
#include "engine/kut/base/windowed_filter.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;
class UnackedPacketMapInterface;

// The sampler's counters when a packet was sent; all zero is invalid.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  uint32_t total_bytes_sent = 0;
  uint32_t total_bytes_acked = 0;
  uint32_t total_bytes_lost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth;
  Bandwidth bandwidth_without_random_loss;
  // 0 when not measured.
  Bandwidth long_term_bandwidth;
  Time::Delta rtt;
  SendTimeState state_at_send;
};

// Bytes acked beyond what the estimate explains, kept as a windowed maximum over rounds.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(uint64_t window) : max_ack_height_filter_(window, 0, 0) {}

  uint32_t Update(Bandwidth bandwidth_estimate, uint64_t round_trip_count, Time ack_time, uint32_t bytes_acked);
  uint32_t Get() const { return max_ack_height_filter_.GetBest(); }
  void SetFilterWindowLength(uint64_t length) { max_ack_height_filter_.SetWindowLength(length); }
  void Reset(uint32_t height, uint64_t round_trip_count) { max_ack_height_filter_.Reset(height, round_trip_count); }

 private:
  WindowedFilter<uint32_t, MaxFilter<uint32_t>, uint64_t, uint64_t> max_ack_height_filter_;
  Time aggregation_epoch_start_time_;
  uint32_t aggregation_epoch_bytes_ = 0;
};

// One delivery-rate sample per acked packet: the lower of the send and ack rates over the interval since the
// packet's snapshot, or, when the peer's receive times are known, the lower of the receive rate and the matching
// send rate (immune to ack compression). Also a receive rate without randomly lost packets and a long-term rate.
// A snapshot is kept only for a packet with something to retransmit, until it is acked, lost or passed by
// RemoveObsoletePackets (its owner gave it up); the numbers of the packets between them (acks) take no room, so what
// it holds follows the packets in flight and not how many acks a peer's order draws.
class BandwidthSampler {
 public:
  static constexpr uint32_t kMaxTrackedPackets = 100000;
  // Room for snapshots kept however few are tracked, so an idle connection does not allocate per packet.
  static constexpr size_t kKeptRoom = 128;

  BandwidthSampler(const UnackedPacketMapInterface* unacked, uint64_t ack_height_window);
  virtual ~BandwidthSampler() = default;

  virtual void OnPacketSent(Time sent_time, PacketNumber number, uint32_t bytes, uint32_t bytes_in_flight,
                            bool has_retransmittable_data);
  // The infinite receive time marks a randomly lost packet; 0 or negative means unknown.
  virtual BandwidthSample OnPacketAcknowledged(Time ack_time, Time receive_time, PacketNumber number);
  virtual SendTimeState OnPacketLost(PacketNumber number);
  virtual void OnAppLimited(Time now);
  virtual void RemoveObsoletePackets(PacketNumber least_unacked);
  virtual uint32_t total_bytes_sent() const { return total_bytes_sent_; }
  virtual uint32_t total_bytes_acked() const { return total_bytes_acked_; }
  virtual uint32_t total_bytes_lost() const { return total_bytes_lost_; }
  virtual bool is_app_limited() const { return is_app_limited_; }
  virtual PacketNumber end_of_app_limited_phase() const { return end_of_app_limited_phase_; }

  // Excess bytes of this ack event over the estimate, fed to the ack-height filter.
  uint32_t OnAckEventEnd(Bandwidth bandwidth_estimate, uint64_t round_trip_count);

  void set_in_startup(bool in_startup) { in_startup_ = in_startup; }
  uint32_t max_ack_height() const { return max_ack_height_tracker_.Get(); }
  MaxAckHeightTracker& max_ack_height_tracker() { return max_ack_height_tracker_; }
  size_t tracked_packets() const { return tracked_packets_; }
  // Snapshots held, tracked or not yet trimmed from behind the oldest tracked one, and the room for them.
  size_t held_snapshots() const { return connection_state_map_.size(); }
  size_t snapshot_room() const { return connection_state_map_.capacity(); }

 private:
  struct ConnectionStateOnSentPacket {
    Time sent_time;
    uint32_t size = 0;
    uint32_t total_bytes_sent_at_last_acked_packet = 0;
    Time last_acked_packet_sent_time;
    Time last_acked_packet_ack_time;
    Time last_receive_time;
    Time receive_reference_sent_time;
    uint32_t receive_reference_total_bytes_acked = 0;
    uint32_t total_bytes_acked_without_random_loss = 0;
    uint32_t receive_reference_total_bytes_sent = 0;
    SendTimeState state;
    // False once acked or lost; such a snapshot waits for the older ones to go.
    bool present = true;
  };

  ConnectionStateOnSentPacket Snapshot(Time sent_time, uint32_t bytes) const;
  // Null unless number is tracked.
  ConnectionStateOnSentPacket* FindTracked(PacketNumber number);
  void Forget(ConnectionStateOnSentPacket* entry);
  // Drops the snapshots no longer tracked from the front and gives back spare room.
  void TrimFront();

  uint32_t total_bytes_sent_ = 0;
  uint32_t total_bytes_acked_ = 0;
  uint32_t total_bytes_lost_ = 0;
  uint32_t total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_;
  Time last_acked_packet_ack_time_;
  Time last_receive_time_;
  Time receive_reference_sent_time_;
  uint32_t receive_reference_total_bytes_acked_ = 0;
  uint32_t receive_reference_total_bytes_sent_ = 0;
  uint32_t total_bytes_acked_without_random_loss_ = 0;
  bool in_startup_ = false;
  Time long_term_start_;
  uint32_t long_term_start_bytes_ = 0;
  PacketNumber last_sent_packet_;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_;
  PacketNumber app_limited_exit_last_sent_;
  Time app_limited_exit_time_;
  SparsePacketNumberQueue<ConnectionStateOnSentPacket> connection_state_map_;
  size_t tracked_packets_ = 0;
  const UnackedPacketMapInterface* unacked_;
  MaxAckHeightTracker max_ack_height_tracker_;
  uint32_t total_bytes_acked_after_last_ack_event_ = 0;
};

}  // namespace kelto::kut

/*
 * Defines the plain data records that carry feedback, configuration and decisions between the
 * estimator and its callers. Two families sit side by side: PacketFeedback uses raw integers in
 * milliseconds with -1 for unknown, while the other records use the Timestamp, TimeDelta, DataSize
 * and DataRate types, with plus infinity as the default for times. Optional fields distinguish a
 * value that was not given from a zero. The records do not validate themselves, so code that reads
 * them has to check for these markers first.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/kut/core/send_side_bwe/units.h"

namespace kelto {

// The estimator's own diagnostics are switched off: statements stream into this and are dropped.
struct DiscardedLog {
  // Accepts a value of any type and returns itself so that statements can be chained. The operands
  // are still evaluated, so an expression with side effects keeps them.
  template <typename T>
  DiscardedLog& operator<<(const T&) {
    return *this;
  }
};

struct PacedPacketInfo {
  // The -1 defaults mark values not set, which sets them apart from a real cluster id or count of
  // 0.
  int32_t send_bitrate_bps = -1;
  int32_t probe_cluster_id = -1;
  int32_t probe_cluster_min_probes = -1;
  int32_t probe_cluster_min_bytes = -1;

  bool operator==(const PacedPacketInfo& o) const {
    return send_bitrate_bps == o.send_bitrate_bps && probe_cluster_id == o.probe_cluster_id &&
           probe_cluster_min_probes == o.probe_cluster_min_probes && probe_cluster_min_bytes == o.probe_cluster_min_bytes;
  }
};

// One packet as the estimator sees it; times in ms, -1 when unknown.
struct PacketFeedback {
  // The two constructors fill different halves of a record: this one the arrival time, the other
  // the creation time, size, network ids and pacing data. Neither sets the send time.
  PacketFeedback(int64_t arrival_time_ms, uint16_t sequence_number);
  PacketFeedback(int64_t creation_time_ms, uint16_t sequence_number, uint64_t payload_size, uint16_t local_net_id,
                 uint16_t remote_net_id, const PacedPacketInfo& pacing_info);

  // Compares everything but the creation time and the unwrapped sequence.
  bool operator==(const PacketFeedback& o) const;

  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;
  int64_t send_time_ms = -1;
  uint16_t sequence_number = 0;
  // The 16-bit number starts again after 65535; this wider field has room for a value that keeps
  // counting. No constructor fills it in.
  int64_t unwrapped_sequence = 0;
  uint64_t payload_size = 0;
  uint64_t unacked_bytes = 0;
  uint16_t local_network_id = 0;
  uint16_t remote_network_id = 0;
  PacedPacketInfo pacing_info;
};

// Arrival, then send time, then sequence, ascending: unreceived packets (arrival -1) first.
struct PacketFeedbackComparator {
  bool operator()(const PacketFeedback& a, const PacketFeedback& b) const;
};

struct SentPacket {
  // Plus infinity until a real send time is stored, so an unset packet does not look like one sent
  // at time zero.
  Timestamp send_time = Timestamp::PlusInfinity();
  DataSize size;
  DataSize prior_unacked_data;
  PacedPacketInfo pacing_info;
  int64_t sequence_number = 0;
  DataSize data_in_flight;
};

struct PacketResult {
  // Empty when no send information belongs to the reported packet; such a result has neither a
  // size nor a send time to work with.
  std::optional<SentPacket> sent_packet;
  // Plus infinity: not received.
  Timestamp receive_time = Timestamp::PlusInfinity();
};

struct TransportPacketsFeedback {
  // Returns a copy of the whole list, including results without send information, which the two
  // filters below leave out.
  std::vector<PacketResult> PacketsWithFeedback() const { return packet_feedbacks; }
  std::vector<PacketResult> ReceivedWithSendInfo() const;
  std::vector<PacketResult> LostWithSendInfo() const;

  Timestamp feedback_time = Timestamp::PlusInfinity();
  DataSize data_in_flight;
  DataSize prior_in_flight;
  std::vector<PacketResult> packet_feedbacks;
  // A bare count: these packets have no entry implied in packet_feedbacks, and the filters do not
  // take it into account.
  int32_t acked_without_receive_time = 0;
};

struct TargetRateConstraints {
  Timestamp at_time = Timestamp::PlusInfinity();
  // Each limit may be absent on its own, so a reader has to test every one before using it.
  std::optional<DataRate> min_data_rate;
  std::optional<DataRate> max_data_rate;
  std::optional<DataRate> starting_rate;
};

struct StreamsConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool requests_alr_probing = false;
  std::optional<double> pacing_factor;
  std::optional<DataRate> min_pacing_rate;
  std::optional<DataRate> max_padding_rate;
  std::optional<DataRate> max_total_allocated_bitrate;
  // Unlike the optional rates above, this one always has a value, so absence cannot be told from
  // its default.
  DataRate unacknowledged_rate_allocation;
};

struct NetworkControllerConfig {
  TargetRateConstraints constraints;
  StreamsConfig stream_based_config;
};

struct NetworkRouteChange {
  Timestamp at_time = Timestamp::PlusInfinity();
  TargetRateConstraints constraints;
};

struct ProcessInterval {
  Timestamp at_time = Timestamp::PlusInfinity();
};

struct RoundTripTimeUpdate {
  Timestamp receive_time = Timestamp::PlusInfinity();
  // The infinite default keeps an unset round trip from being mistaken for a very short one; check
  // for it before doing arithmetic.
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  bool smoothed = false;
};

struct TransportLossReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  Timestamp start_time = Timestamp::PlusInfinity();
  Timestamp end_time = Timestamp::PlusInfinity();
  // Both counts are unsigned deltas for the reported period, not running totals. If both are 0, a
  // ratio of lost to total has no divisor.
  uint64_t packets_lost_delta = 0;
  uint64_t packets_received_delta = 0;
};

struct RemoteBitrateReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  // An unset bandwidth is infinite, so taking the smaller of it and another rate leaves the other
  // rate unchanged.
  DataRate bandwidth = DataRate::PlusInfinity();
};

struct NetworkAvailability {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool network_available = false;
};

struct PacerConfig {
  // Bit/s over the time window.
  DataRate data_rate() const;
  // Padding has its own size but shares time_window with the data, so changing the window alters
  // both rates.
  DataRate pad_rate() const;

  Timestamp at_time = Timestamp::PlusInfinity();
  DataSize data_window;
  TimeDelta time_window;
  DataSize pad_window;
};

struct ProbeClusterConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  // Rate and duration together imply an amount of data: 1000000 bit/s for 15 ms is 15000 bits, or
  // 1875 bytes.
  DataRate target_data_rate;
  TimeDelta target_duration;
  int32_t target_probe_count = 0;
};

struct NetworkStateEstimate {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::PlusInfinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  TimeDelta bwe_period = TimeDelta::PlusInfinity();
  float loss_rate_ratio = 0;
};

struct TargetTransferRate {
  Timestamp at_time = Timestamp::PlusInfinity();
  // The nested estimate has its own at_time, separate from the one above, so both need setting.
  NetworkStateEstimate network_estimate;
  DataRate target_rate;
};

// Gathers the possible decisions of one step. An empty optional or an empty probe list means that
// the step carries nothing of that kind, so a reader should handle each member independently.
struct NetworkControlUpdate {
  std::optional<DataSize> congestion_window;
  std::optional<PacerConfig> pacer_config;
  std::vector<ProbeClusterConfig> probe_cluster_configs;
  std::optional<TargetTransferRate> target_rate;
};

}  // namespace kelto

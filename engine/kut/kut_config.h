#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/transport_enums.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

// Option ids of the negotiable settings in the handshake's option blob.
enum SerializableConfigType : uint64_t {
  kConfigCongestionControlType = 0,
  kConfigCongestionControlPrivateFlags = 1,
  kConfigInitialPacketCopies = 2,
  kConfigDefaultAckDelay = 3,
  kConfigLossDetectionType = 4,
  kConfigCwndJitterCompensationGain = 5,
  kConfigInitialCongestionWindow = 6,
};

// The transport configuration, filled by the transport framework. Every field is optional; a default record holds
// none.
struct KutConfig {
  using Delta = time::Time::Delta;

  struct RateLimit {
    uint32_t tokens = 0;
    Delta period;
  };

  struct ProbeConfig {
    struct ProbeBandwidthConfig {
      Bandwidth min_bandwidth;
      Bandwidth max_bandwidth;
      Bandwidth start_bandwidth;
    };
    Optional<ProbeBandwidthConfig> probe_bandwidth;
    Optional<Delta> inter_probe_interval;
    Optional<Delta> intra_probe_interval;
    Optional<Delta> first_probe_delay;
    Optional<uint32_t> steps_per_inter_probe;
    Optional<uint32_t> max_inter_probes;
    Optional<bool> probe_in_slow_start;
    Optional<bool> probe_flag;
  };

  struct CryptoConfig {
    Optional<uint32_t> aead;
    Optional<uint32_t> key_exchange;
    Optional<bool> mandatory;
    Optional<Delta> key_update_interval;
    Optional<uint32_t> calculator_count;
    Optional<Delta> max_calculation_delay;
  };

  struct ProofSourceConfig {
    struct Certificate {
      std::string chain;
      std::string key;
    };
    std::vector<Certificate> certificates;
    Optional<uint32_t> value;
    Optional<Delta> duration;
    std::vector<std::string> certificate_strings;
  };

  struct BuilderConfig {
    Optional<uint64_t> max_dangling_connections;
    Optional<uint64_t> max_connections;
    Optional<bool> silent_refusal;
    Optional<bool> enable_strictly_handshake_check;
    Optional<bool> print_stats;
    Optional<bool> enable_connection_stats;
    Optional<Delta> handshake_timeout;
    Optional<RateLimit> rate_limit;
    Optional<ProofSourceConfig> proof_source;
  };

  // Writes the set negotiable fields (ids 0 to 6) into an option blob; false for a null out or any failure.
  bool SerializeTo(std::vector<uint8_t>* out) const;
  // Sets each present id 0 to 6 whose value is in range (an ack delay of at most kMaxPeerAckDelayMs, a known
  // enum value, a value that fits its field); absent or out-of-range ids keep their fields; a parse failure leaves
  // the record untouched.
  bool SerializeFrom(const std::vector<uint8_t>& data);

  static constexpr uint64_t kMaxPeerAckDelayMs = 10000;
  static constexpr uint64_t kMaxCongestionControlType = kCopa;
  static constexpr uint64_t kMaxLossDetectionType = kAdaptiveTime;

  // Connection.
  Optional<uint32_t> max_packet_size;
  Optional<uint32_t> mtu_discovery_target;
  Optional<Bandwidth> padding_bandwidth;
  Optional<Delta> ping_interval;
  Optional<Delta> congestion_feedback_interval;
  Optional<bool> per_stream_stats;
  Optional<Delta> remote_timeout;
  Optional<Delta> debug_dump_interval;
  Optional<Delta> stats_interval;
  Optional<Delta> low_resolution_timer_interval;
  Optional<Delta> default_ack_delay;
  Optional<bool> dynamic_ack_delay;
  Optional<AckDelayAlgorithmType> ack_delay_algorithm_type;
  Optional<bool> default_ack_ack;
  Optional<bool> dynamic_ack_ack;
  Optional<bool> ack_aggregation_when_piggybacking;
  Optional<LossDetectionType> loss_detection_type;
  Optional<bool> dynamic_loss_detection;
  Optional<Delta> max_in_flight_expired_delay;
  Optional<CongestionControlType> congestion_control_type;
  Optional<uint32_t> congestion_control_private_flags;
  Optional<bool> congestion_control_limit;
  Optional<Bandwidth> initial_bandwidth;
  Optional<Delta> pacing_granularity;
  Optional<Bandwidth> min_pacing_rate;
  Optional<uint32_t> initial_congestion_window;
  Optional<bool> adaptive_congestion_control;
  Optional<float> cwnd_jitter_compensation_gain;
  ProbeConfig probe_config;
  Optional<uint16_t> max_pto_count;
  Optional<bool> loss_differentiation;
  Optional<bool> abnormal_network_detector;
  Optional<bool> bandwidth_limit_detector;
  Optional<bool> traffic_policing_detector;
  Optional<uint32_t> head_room;
  // Loss detectors.
  Optional<uint64_t> reordering_threshold;
  Optional<uint64_t> max_reordering_threshold;
  // Session.
  Optional<PriorityInfoType> priority_info_type;
  // The most incoming streams (live and closing) a peer may have at once; a peer opening one more ends the session.
  Optional<uint32_t> max_incoming_streams;
  // The most memory the received data of all streams of a session may hold; data that would pass it ends the
  // session.
  Optional<uint64_t> max_held_bytes;
  // Handshake.
  Optional<uint64_t> initial_packet_copies;
  Optional<bool> enable_connection_id;
  // Absent: handshakes carry no crypto block and connections are not encrypted. Present with its fields unset: the
  // default key exchange and AEAD.
  Optional<CryptoConfig> crypto_config;
  ProofSourceConfig proof_source_config;
  // Builders.
  Optional<bool> allow_duplicate_connections;
  BuilderConfig builder_config;
};

}  // namespace kut
}  // namespace kelto

#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/kut/base/bandwidth.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/small_map.h"
#include "engine/kut/base/windowed_filter.h"
#include "engine/utils/tools/time.h"

namespace kelto::kut {

using time::Time;

// Direction of an abnormal link.
enum class LinkDirection : uint8_t { kIncoming = 1, kOutgoing = 2, kBoth = 3 };

// Loss types of the loss-differentiation verdicts.
enum LossType : uint8_t { kLossUndetermined = 0, kCongestionLoss = 1, kRandomLoss = 2 };

// Six jitter figures in ms: base, mean above base and the max, 95th, 90th and 80th percentile spreads.
struct JitterFigures {
  Optional<int32_t> base;
  Optional<int32_t> mean;
  Optional<int32_t> max;
  Optional<int32_t> p95;
  Optional<int32_t> p90;
  Optional<int32_t> p80;
};

// The per-connection record of counters, rates and link figures. Counters are raised on the receive
// and send paths; Delta turns a period's differences into rates. u32 counters wrap.
struct ConnectionStats {
  // Per-stream byte counters of one direction.
  struct StreamStats {
    struct Stream {
      uint32_t bytes = 0;
      Bandwidth rate;
    };
    // When enabled, adds the bytes to the stream's entry (creating it).
    void AddBytes(uint16_t stream_id, uint32_t bytes);
    // Turns each entry's bytes into its rate and restarts it; entries without bytes are removed.
    void Stats(Time::Delta elapsed);
    void Clear() { streams.clear(); }

    bool enabled = true;
    SmallMap<std::map<uint16_t, Stream>, 8> streams;
  };

  static constexpr int kControlFrameKinds = 5;  // four control-frame types and the total

  // Fills the rate and pps fields from the differences to `previous` over `elapsed`.
  void Delta(const ConnectionStats& previous, const Time::Delta& elapsed);
  // Forgets what the peer reported, except its queueing delay and the received packet sizes.
  void ClearPeerStats();

  uint32_t offered_input_bytes = 0;
  uint32_t requested_padding_bytes = 0;
  uint32_t accepted_input_bytes = 0;
  uint32_t spare_counter = 0;
  uint32_t bytes_sent = 0;
  uint32_t padding_bytes_sent = 0;
  uint32_t packets_sent = 0;
  uint32_t packets_sent_fast_path = 0;
  uint32_t retransmittable_packets_sent = 0;
  uint32_t ack_bytes_sent = 0;
  uint32_t packets_sent_with_acks = 0;
  uint32_t frame_bytes_sent = 0;
  uint32_t overhead_bytes_sent = 0;
  StreamStats sent_stream_stats;
  uint32_t acked_bytes = 0;
  uint32_t bytes_received = 0;
  uint32_t padding_bytes_received = 0;
  uint32_t datagrams_received = 0;
  uint32_t packets_received_with_frames = 0;
  uint32_t bytes_processed = 0;
  uint32_t packets_processed = 0;
  uint32_t ack_bytes_received = 0;
  uint32_t ack_frames_received = 0;
  uint32_t frame_bytes_received = 0;
  StreamStats received_stream_stats;
  std::vector<uint32_t> sent_control_bytes = std::vector<uint32_t>(kControlFrameKinds, 0);
  std::vector<uint32_t> received_control_bytes = std::vector<uint32_t>(kControlFrameKinds, 0);

  // Copied from the congestion controller.
  uint32_t slowstart_count = 0;
  uint32_t slowstart_num_rtts = 0;
  uint32_t slowstart_packets_sent = 0;
  uint32_t slowstart_bytes_sent = 0;
  uint32_t slowstart_packets_lost = 0;
  uint32_t slowstart_bytes_lost = 0;
  Time::Delta slowstart_duration;
  Time slowstart_start_time;
  uint32_t loss_event_count = 0;

  uint64_t smoothed_rtt_ms = 0;
  uint32_t max_packet_size = 1000;
  uint32_t max_frame_size = 974;
  Bandwidth bandwidth_estimate;
  Bandwidth pacing_rate;
  bool policing_detected = false;
  bool bandwidth_limited = false;
  bool bandwidth_limited_strict = false;
  uint32_t queued_bytes = 0;
  Time::Delta smoothed_queueing_time;
  Time queueing_time_update;

  Bandwidth received_rate;
  Bandwidth processed_rate;
  Bandwidth received_frame_rate;
  Bandwidth received_ack_rate;
  Bandwidth received_padding_rate;
  Bandwidth acked_rate;
  Bandwidth sent_rate;
  Bandwidth sent_frame_rate;
  Bandwidth sent_ack_rate;
  Bandwidth sent_padding_rate;
  Bandwidth overhead_rate;
  Bandwidth offered_input_rate;
  Bandwidth accepted_input_rate;
  std::vector<Bandwidth> sent_control_rates = std::vector<Bandwidth>(kControlFrameKinds);
  std::vector<Bandwidth> received_control_rates = std::vector<Bandwidth>(kControlFrameKinds);

  uint32_t datagrams_received_pps = 0;
  uint32_t packets_processed_pps = 0;
  uint32_t packets_sent_pps = 0;
  uint32_t packets_sent_fast_path_pps = 0;
  uint32_t packets_received_with_frames_pps = 0;
  uint32_t retransmittable_packets_sent_pps = 0;
  uint32_t packets_sent_with_acks_pps = 0;
  uint32_t ack_frames_received_pps = 0;

  // Link figures of the latest window.
  Time last_link_stats_time;
  Optional<uint32_t> min_delay_ms;
  uint32_t link_packet_count = 0;
  uint32_t lost_packet_count = 0;
  uint32_t spurious_loss_count = 0;
  uint32_t frequent_burst_length = 0;
  uint32_t frequent_burst_count = 0;
  uint32_t oversized_lost_count = 0;
  float loss_ratio = 0;  // smoothed
  uint8_t current_loss_type = kCongestionLoss;
  uint8_t latest_loss_type = kCongestionLoss;
  Optional<float> sent_loss_ratio;
  Optional<float> burst_loss_ratio;
  Time::Delta loss_detection_jitter_average;
  Optional<int32_t> loss_detection_jitter_base;
  Optional<int32_t> loss_detection_jitter_max;
  Optional<int32_t> loss_detection_jitter_95;
  Optional<int32_t> loss_detection_jitter_90;
  Optional<int32_t> loss_detection_jitter_80;
  JitterFigures rtt_jitter;
  JitterFigures uplink_jitter;
  uint32_t loss_differentiation_level = 0;
  Optional<LinkDirection> abnormal_link;
  JitterFigures downlink_jitter;
  Optional<int32_t> link_jitter;

  // What the peer reported in its congestion feedback.
  Optional<StreamStats> peer_stream_stats;
  Optional<Bandwidth> peer_bandwidth_estimate;
  Optional<Bandwidth> peer_sending_rate;
  Optional<Bandwidth> peer_padding_rate;
  Optional<uint32_t> largest_received_packet_size;
  Optional<uint32_t> peer_max_frame_size;
  Optional<float> peer_loss_rate;
  Optional<int32_t> peer_jitter_95;
  Optional<uint32_t> peer_queueing_delay_ms;

  float reorder_ratio = 0;
  int32_t reorder_sample_count = 0;
  Time::Delta max_reorder_delay;
  uint32_t ack_jitter_addition = 0;
  // Over microsecond times (the filter shifts its window).
  WindowedFilter<int32_t, MaxFilter<int32_t>, int64_t, int64_t> max_link_jitter{5000000, 0, 0};
  int32_t smoothed_link_jitter = 0;
  int32_t smoothed_uplink_jitter_95 = 0;
  Bandwidth max_probe_bandwidth;
  Time::Delta time_since_last_data_sent;
  Time::Delta time_since_last_received;
};

}  // namespace kelto::kut

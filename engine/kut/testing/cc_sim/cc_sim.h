#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/kut/base/transport_enums.h"
#include "engine/kut/core/congestion_control/send_algorithm_interface.h"

namespace kelto::kut::ccsim {

// One sender through the bottleneck, from start to stop (µs of virtual time).
struct FlowSetup {
  CongestionControlType type = kCubicBytes;
  int64_t start_us = 0;
  int64_t stop_us = INT64_MAX;
  // 0 sends in bulk; otherwise the application produces this many bit/s.
  int64_t app_rate_bps = 0;
  uint32_t first_packet_number = 1;
  // Hands the controller a filled statistics record instead of none.
  bool with_stats = false;
  // A media encoder: 1200-byte packets at the controller's estimate, re-read every 100 ms, with the rate it really
  // sent reported back. Bulk or app_rate_bps otherwise.
  bool encoder = false;
};

// A bottleneck of rate R with one-way delay D each way and a drop-tail queue of B bytes.
struct Scenario {
  std::string id;
  int64_t rate_bps = 10000000;
  int64_t one_way_us = 20000;
  int64_t buffer_bytes = 100000;
  // Bernoulli loss of data packets, or Gilbert-Elliott bursts when good_to_bad is non-zero.
  double loss = 0;
  double good_to_bad = 0;
  double bad_to_good = 0;
  double loss_in_bad = 0;
  int64_t duration_us = 30000000;
  // The rate becomes rate_after_bps at rate_step_us (never when 0).
  int64_t rate_step_us = 0;
  int64_t rate_after_bps = 0;
  // Acks reach the sender only at multiples of this (0: as they come).
  int64_t ack_aggregation_us = 0;
  int64_t measure_from_us = 5000000;
  uint64_t seed = 1;
  std::vector<FlowSetup> flows;
  // Called after every congestion event of a flow.
  std::function<void(size_t flow, Time now, SendAlgorithmInterface* controller)> on_event;
};

struct TracePoint {
  int64_t time_us;
  uint32_t cwnd;
  int64_t pacing_bps;
  int64_t estimate_bps;
};

struct FlowResult {
  int64_t goodput_bps = 0;
  double utilisation = 0;
  double queue_delay_p50_ms = 0;
  double queue_delay_p95_ms = 0;
  double loss_rate = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_lost = 0;
  // Acked bytes per 100 ms of virtual time.
  std::vector<uint64_t> acked_per_100ms;
  // One point per 10 ms.
  std::vector<TracePoint> trace;

  // Mean rate in bit/s over [from, to).
  int64_t RateBetween(int64_t from_us, int64_t to_us) const;
  // The controller's estimate over the trace points in [from, to): smallest, largest and mean (0s when none).
  struct EstimateRange {
    int64_t min_bps = 0;
    int64_t max_bps = 0;
    int64_t mean_bps = 0;
  };
  EstimateRange EstimateBetween(int64_t from_us, int64_t to_us) const;
  // The first trace time at or after from_us whose estimate is below (or, with at_least, at least) bps; -1 if none.
  int64_t FirstEstimateCrossing(int64_t from_us, int64_t bps, bool at_least) const;
};

struct Result {
  std::vector<FlowResult> flows;
  uint64_t trace_hash = 0;
};

Result Simulate(const Scenario& scenario);
// (Σx)² / (n·Σx²).
double JainIndex(const std::vector<double>& rates);

// Whether the controller is a media-rate one, run behind the encoder source (types 4 to 6 and 8).
bool UsesEncoder(CongestionControlType type);

// The scenarios of the report by id ("S1", "S1w", "S2", ... "S12", "S12L") for the controller under test.
Scenario MakeScenario(const std::string& id, CongestionControlType type);

}  // namespace kelto::kut::ccsim

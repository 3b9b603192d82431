#pragma once

#include "engine/kut/core/congestion_control/kelto_bandwidth_estimation.h"

namespace kelto::kut {

// Reaches the estimator's state record, so a test can start from a given network condition.
class KeltoBandwidthEstimationPeer {
 public:
  static auto& State(KeltoBandwidthEstimation* estimator) { return estimator->bc_; }
  static const auto& State(const KeltoBandwidthEstimation& estimator) { return estimator.bc_; }
};

}  // namespace kelto::kut

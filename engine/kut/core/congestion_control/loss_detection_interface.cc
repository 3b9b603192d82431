/*
 * Maps a loss detection type to a new detector or to a printable name.
 */
#include "engine/kut/core/congestion_control/loss_detection_interface.h"

#include "engine/kut/core/congestion_control/adaptive_sequence_loss_algorithm.h"
#include "engine/kut/core/congestion_control/adaptive_time_loss_algorithm.h"

namespace kelto::kut {

// The result is a raw heap object that the caller must delete. Only the time-based detector
// receives stats.
LossDetectionInterface* LossDetectionInterface::Create(LossDetectionType type, const Clock* clock,
                                                       const Time::Delta& max_loss_delay,
                                                       const ConnectionStats* stats) {
  switch (type) {
    case kAdaptiveSequence:
      return new AdaptiveSequenceLossAlgorithm(clock, max_loss_delay);
    case kAdaptiveTime:
      return new AdaptiveTimeLossAlgorithm(clock, max_loss_delay, stats);
  }
  // Reached when the value matches no case, so a caller passing an unchecked type must test for
  // null.
  return nullptr;
}

const char* LossDetectionTypeToString(LossDetectionType type) {
  switch (type) {
    case kAdaptiveSequence:
      return "AdaptiveSequence";
    case kAdaptiveTime:
      return "AdaptiveTime";
  }
  return "unknown type";
}

}  // namespace kelto::kut

#pragma once

#include "engine/kut/core/congestion_control/pcc_monitor_interval_queue.h"

namespace kelto::kut {

// Bytes per millisecond acked, discounted for loss above 5 % and for a round trip that grew across the interval,
// less the bytes lost. An interval shorter than 1 ms or ending with a round trip under 1 ms has utility 0.
float CalculateUtility(const MonitorInterval& interval);

}  // namespace kelto::kut

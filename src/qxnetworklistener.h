#pragma once

#include <cstdint>

namespace quorvix {

// Hears reachability changes of the device's network.
class QXNetworkListener {
 public:
  // 0: no network; above 0: some network is available.
  enum QXNetworkType : int32_t {
    NETWORK_NONE = 0,
    NETWORK_CABLE = 1,
    NETWORK_MOBILE = 2,
    NETWORK_WIFI = 3,
  };

  virtual ~QXNetworkListener() = default;
  // `changed` is false for the reports made at start-up, true for real changes.
  virtual void onNetworkChanged(QXNetworkType type, bool changed) = 0;
};

}  // namespace quorvix

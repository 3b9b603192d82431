#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/kut/base/network_address.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/kut_config.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

// The parameters of one connect, moved down to the client side of the handshake.
struct ConnectParams {
  std::vector<uint8_t> early_data;
  KutConfig config;
  // Non-empty: the server must prove its identity for this name.
  std::string hostname;
  // Infinite: no deadline.
  time::Time::Delta handshake_timeout = time::Time::Delta::Infinite();
  bool allow_duplicate_connection = true;
  uint64_t context = 0;
  Optional<NetworkAddress> local_address;
  bool enable_zero_rtt = false;
  uint8_t disguise_type = 0;
};

}  // namespace kut
}  // namespace kelto

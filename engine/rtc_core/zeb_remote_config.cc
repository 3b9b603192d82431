/*
 * Reads a remotely configured text by key, with a missing service giving the empty string.
 */
#include "engine/rtc_core/zeb_remote_config.h"

#include "engine/facilities/miscellaneous/config_service.h"

namespace kelto {
namespace zeb {

std::string ReadRemoteValue(rtc::ConfigService* config, const std::string& key) {
  return config == nullptr ? std::string() : config->GetTdsValue(key);
}

}  // namespace zeb
}  // namespace kelto

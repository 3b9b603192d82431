#pragma once

#include <string>

namespace kelto {
namespace rtc {
class ConfigService;
}  // namespace rtc

namespace zeb {

// The remotely configured text of the key; "" without a configuration service or value.
std::string ReadRemoteValue(rtc::ConfigService* config, const std::string& key);

}  // namespace zeb
}  // namespace kelto

#pragma once

#include <string>

namespace quorvix {

// Texts shared across the core: credential prefixes, protocol versions,
// config keys and JSON member names.
inline const std::string TOKEN_PREFIX = "$t$";
inline const std::string DEFAULT_RESOURCE = "mobile";
inline const std::string ACTION_VERSION = "v2.0";
inline const std::string PING_PONG_IDENTIFIER = "PING_PONG_IDENTIFIER*";
inline const std::string MSYNC_VERSION = "3.2.0";
inline const std::string CONFIG_FILE = "config.json";
inline const std::string KEY_DNS_TIME = "dns_time";
inline const std::string ATTR_DATA = "data";
inline const std::string ATTR_ID = "id";
inline const std::string ATTR_GROUPACKS_USERLIST_TIMESTAMP = "timestamp";

}  // namespace quorvix

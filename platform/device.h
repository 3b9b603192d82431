#pragma once

#include <string>

namespace plat {

// Radio access technology names as the telephony stand-in reports them.
inline constexpr const char kRadioAccessLTE[] = "LTE";
inline constexpr const char kRadioAccessEdge[] = "Edge";
inline constexpr const char kRadioAccessGPRS[] = "GPRS";
inline constexpr const char kRadioAccessWCDMA[] = "WCDMA";

// The mobile radio. This host has none, so nothing is reported unless the host sets a value.
class Telephony {
 public:
  // "" when no technology is reported.
  static std::string currentRadioAccessTechnology();
  static void setRadioAccessTechnology(const std::string& technology);
};

// Facts about the device.
class Device {
 public:
  // The kernel release, e.g. "6.1.0".
  static std::string systemVersion();
  // The host name.
  static std::string name();
  static std::string model();
};

}  // namespace plat

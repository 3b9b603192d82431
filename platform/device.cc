/*
 * Answers questions about the host from a fresh uname call each time, and keeps one process-wide
 * radio technology string, empty until set, behind a mutex.
 */
#include "platform/device.h"

#include <sys/utsname.h>

#include <mutex>

namespace plat {
namespace {

std::mutex& radioMutex() {
  static std::mutex m;
  return m;
}

std::string& radioSlot() {
  static std::string technology;
  return technology;
}

utsname systemName() {
  // Zeroed first, so a uname that fails yields empty strings, not stray bytes.
  utsname name{};
  uname(&name);
  return name;
}

}  // namespace

std::string Telephony::currentRadioAccessTechnology() {
  std::lock_guard<std::mutex> lock(radioMutex());
  return radioSlot();
}

void Telephony::setRadioAccessTechnology(const std::string& technology) {
  std::lock_guard<std::mutex> lock(radioMutex());
  radioSlot() = technology;
}

std::string Device::systemVersion() { return systemName().release; }

std::string Device::name() { return systemName().nodename; }

std::string Device::model() { return systemName().machine; }

}  // namespace plat

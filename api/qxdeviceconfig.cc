/*
 * Copies three texts out of a core device record and hands out references to the copies, which
 * live as long as this object.
 */
#include "api/qxdeviceconfig.h"

#include "api/qxstringutil.h"
#include "src/qxconfigmanager.h"

namespace qxsdk {

QXDeviceConfig::QXDeviceConfig(std::shared_ptr<quorvix::QXDeviceInfo> device) : device_(std::move(device)) {
  resource();
  deviceUUID();
  deviceName();
}

const std::optional<std::string>& QXDeviceConfig::cached(std::optional<std::string>& cache, const std::string& text) {
  if (!cache) {
    const std::string converted = QXStringUtil::stdToNSString(text);
    // An empty conversion is not stored, so the next call of the getter reads the record again.
    if (!converted.empty()) cache = converted;
  }
  return cache;
}

const std::optional<std::string>& QXDeviceConfig::resource() {
  // Without a record the cache is returned untouched, which is none.
  return device_ ? cached(resource_, device_->resource) : resource_;
}

const std::optional<std::string>& QXDeviceConfig::deviceUUID() {
  return device_ ? cached(deviceUUID_, device_->deviceUUID) : deviceUUID_;
}

const std::optional<std::string>& QXDeviceConfig::deviceName() {
  return device_ ? cached(deviceName_, device_->deviceName) : deviceName_;
}

}  // namespace qxsdk

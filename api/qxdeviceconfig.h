#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorvix {
struct QXDeviceInfo;
}  // namespace quorvix

namespace qxsdk {

// A read-only view of one device record of the core. Each text is read from the record and kept
// once it is non-empty; an empty or non-UTF-8 text reads as none.
class QXDeviceConfig {
 public:
  explicit QXDeviceConfig(std::shared_ptr<quorvix::QXDeviceInfo> device);

  const std::optional<std::string>& resource();
  const std::optional<std::string>& deviceUUID();
  const std::optional<std::string>& deviceName();

 private:
  const std::optional<std::string>& cached(std::optional<std::string>& cache, const std::string& text);

  std::shared_ptr<quorvix::QXDeviceInfo> device_;
  std::optional<std::string> resource_;
  std::optional<std::string> deviceUUID_;
  std::optional<std::string> deviceName_;
};

}  // namespace qxsdk

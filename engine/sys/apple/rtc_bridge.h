#pragma once

// Connects one base context to the host: records host facts in the process system status at service start, and
// while it exists turns the application's will-terminate notification into an event on the event bus.

#include <cstdint>

namespace kelto {
namespace base {
class BaseContext;
}  // namespace base

namespace rtc {

class KeltoGenericBridge {
 public:
  explicit KeltoGenericBridge(base::BaseContext& context) : context_(context) {}
  virtual ~KeltoGenericBridge() = default;

  // Fills the system status; 0.
  int initPlatform();
  int initSystemStatus();
  int deinitPlatform() { return 0; }

 protected:
  base::BaseContext& context_;
};

class RtcBridgeIOS : public KeltoGenericBridge {
 public:
  // Registers the will-terminate observer.
  explicit RtcBridgeIOS(base::BaseContext& context);
  ~RtcBridgeIOS() override;

 private:
  void addApplicationObserver();
  void removeApplicationObserver();

  uint64_t observer_token_ = 0;
};

}  // namespace rtc
}  // namespace kelto

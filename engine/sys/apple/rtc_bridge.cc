/*
 * Copies host facts from the base context into the current system status, and ties an application
 * observer to the lifetime of the iOS bridge. The constructor registers the observer and the
 * destructor removes it; in between, each will-terminate delivery becomes an AppLifecycleEvent on
 * the event bus.
 */
#include "engine/sys/apple/rtc_bridge.h"

#include "engine/main/base_context.h"
#include "engine/main/event_bus.h"
#include "engine/main/rtc_globals.h"
#include "engine/sys/apple/app_lifecycle.h"
#include "engine/utils/tools/cpu_info.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace rtc {

int KeltoGenericBridge::initPlatform() {
  initSystemStatus();
  return 0;
}

int KeltoGenericBridge::initSystemStatus() {
  utils::SystemStatus* status = utils::SystemStatus::GetCurrent();
  status->status = static_cast<int32_t>(context_.system_status_value());
  status->flag = context_.system_status_flag();
  status->cpu_max_mhz = GetCPUInfo(kMaxFrequencyMHz);
  return 0;
}

RtcBridgeIOS::RtcBridgeIOS(base::BaseContext& context) : KeltoGenericBridge(context) { addApplicationObserver(); }

RtcBridgeIOS::~RtcBridgeIOS() { removeApplicationObserver(); }

void RtcBridgeIOS::addApplicationObserver() {
  // The lambda captures nothing on purpose: a delivery that has already copied its observers can
  // still call it after this bridge is gone.
  observer_token_ = AppLifecycle::Default().AddWillTerminateObserver([] {
    utils::AppLifecycleEvent event;
    event.value = utils::AppLifecycleEvent::kWillTerminate;
    PostToEventBus(event);
  });
}

void RtcBridgeIOS::removeApplicationObserver() {
  // Real tokens start at 1, so 0 means nothing is registered and a repeated removal is harmless.
  if (observer_token_ == 0) return;
  AppLifecycle::Default().RemoveObserver(observer_token_);
  observer_token_ = 0;
}

}  // namespace rtc
}  // namespace kelto

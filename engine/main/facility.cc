#include "engine/main/facility.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "engine/main/base_context.h"
#include "engine/rtc_core/report/zeb_event.h"
#include "engine/rtc_core/report/zeb_event_reporter.h"
#include "engine/rtc_core/runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace zeb {
namespace facility {
namespace {

constexpr size_t kLogBufferSize = 1024;

// A run loop of an earlier start with the table made over it.
struct Retired {
  std::unique_ptr<rte::Runloop> runloop;
  rte_facility_delegate_t* shim = nullptr;
};

struct State {
  std::mutex mutex;
  base::BaseContext* context = nullptr;
  std::string install_id;
  std::string instance_id;
  std::string app_id;
  std::unique_ptr<rte::Runloop> runloop;
  rte_facility_delegate_t* shim = nullptr;
  rte_ap_client_factory_t* ap_factory = nullptr;
  rte_kltp_factory_t* transport_factory = nullptr;
  transport::INetworkTransportHelper* transport_helper = nullptr;
  // True while the handles above are this facility's to destroy (until Deinitialize hands them to the loop).
  bool handles_owned = false;
  // Loops and tables that Deinitialize handed over, each freed once its loop has run every task queued to it.
  std::set<Retired*> freeing;
  // Loops and tables replaced by a start without a stop: what was made from them may still post to them.
  std::vector<Retired> kept;
  ZebEventReporter* reporter = nullptr;
  // Events produced while no reporter was installed.
  std::vector<std::unique_ptr<IZebEvent>> held_events;

  std::mutex log_mutex;
  std::atomic<bool> log_enabled{true};
  char log_buffer[kLogBufferSize];
};

// Kept for the whole process: the engine thread may still log through the table while the process exits.
State& state() {
  static State* instance = new State();
  return *instance;
}

commons::log_filters FilterFor(rte_tp_log_level_t level) {
  switch (level) {
    case RTE_TP_LOG_DEBUG: return commons::kLogDebug;
    case RTE_TP_LOG_WARNING: return commons::kLogWarn;
    case RTE_TP_LOG_ERROR: return commons::kLogError;
    default: return commons::kLogInfo;
  }
}

void DestroyHandles(rte_kltp_factory_t* transport_factory, transport::INetworkTransportHelper* helper,
                    rte_ap_client_factory_t* ap_factory) {
  rte_kltp_factory_destroy(transport_factory);
  rte_kltp_destroy_transport_helper(helper);
  rte_ap_client_factory_destroy(ap_factory);
}

// On the loop's thread, once the detached loop has run its last task and takes no more. The clients made from its
// table went before Deinitialize, and what they queued in going has run.
void FreeRetired(void* user) {
  auto* retired = static_cast<Retired*>(user);
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().freeing.erase(retired);
  }
  rte_facility_delegate_destroy(retired->shim);
  rte_runloop_destroy(retired->runloop->loop());
  delete retired;
}

}  // namespace

void Initialize(base::BaseContext* context, void* event_base) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.context = context;
  s.install_id = context->cache_manager().getInstallId();
  s.instance_id = commons::uuid();
  s.app_id = context->app_id();

  rte_facility_default_config_t config{};
  config.log_enable = LogEnable;
  config.log_write = LogWriteV;
  config.log_would_write = LogWouldWrite;
  config.appid = s.app_id.c_str();
  config.install_id = s.install_id.c_str();
  config.sdk_version = "1.1.0";
  config.area = "GLOBAL";
  config.port_list = nullptr;
  config.port_count = 0;
  config.port_range_min = 10000;
  config.port_range_max = 60000;

  // A start without a stop in between: what was made from the previous table may still post to it, so its loop and
  // table stay; its handles go now, on the loop's thread.
  if (s.handles_owned) DestroyHandles(s.transport_factory, s.transport_helper, s.ap_factory);
  s.handles_owned = false;
  if (s.runloop) s.kept.push_back(Retired{std::move(s.runloop), s.shim});
  s.runloop = rte::Runloop::Attach("event2", event_base, nullptr);
  s.shim = rte_facility_delegate_create_default(s.runloop ? s.runloop->loop() : nullptr, &config);
  s.ap_factory = rte_ap_client_factory_create(s.shim, 2, nullptr);
  s.transport_factory = rte_kltp_factory_create(s.shim);
  s.transport_helper = rte_kltp_create_transport_helper(s.shim);
  s.handles_owned = true;
}

void Deinitialize() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.runloop || !s.handles_owned) return;
  rte_kltp_factory_t* transport_factory = s.transport_factory;
  transport::INetworkTransportHelper* helper = s.transport_helper;
  rte_ap_client_factory_t* ap_factory = s.ap_factory;
  s.handles_owned = false;
  // The parts that made clients from the table are gone: once the handles are destroyed and the loop has run what
  // is queued behind, nothing uses the loop or the table any more. A loop that refuses the task keeps both.
  auto* retired = new Retired{std::move(s.runloop), s.shim};
  s.shim = nullptr;
  s.freeing.insert(retired);
  rte_runloop_t* loop = retired->runloop->loop();
  retired->runloop->PostTaskTail([loop, retired, transport_factory, helper, ap_factory] {
    DestroyHandles(transport_factory, helper, ap_factory);
    rte_runloop_detach(loop, FreeRetired, retired);
  });
}

size_t LoopsBeingFreed() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().freeing.size();
}

base::BaseContext* GetBaseContext() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().context;
}

std::string GetInstallId() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().install_id;
}

std::string GetInstanceId() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().instance_id;
}

rte_facility_delegate_t* GetShim() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().shim;
}

rte_ap_client_factory_t* GetApClientFactory() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().ap_factory;
}

rte_kltp_factory_t* GetTransportFactory() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().transport_factory;
}

transport::INetworkTransportHelper* GetTransportHelper() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().transport_helper;
}

ZebEventReporter* GetEventReporter() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().reporter;
}

void SetEventReporter(ZebEventReporter* reporter) {
  std::vector<std::unique_ptr<IZebEvent>> held;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().reporter = reporter;
    if (reporter != nullptr) held.swap(state().held_events);
  }
  for (const auto& event : held) reporter->SendReportItem(event.get());
}

void SendOrHoldReportItem(std::unique_ptr<IZebEvent> event) {
  if (!event) return;
  ZebEventReporter* reporter = nullptr;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    reporter = state().reporter;
    if (reporter == nullptr) {
      state().held_events.push_back(std::move(event));
      return;
    }
  }
  reporter->SendReportItem(event.get());
}

void ResetEventReporter() { SetEventReporter(nullptr); }

void LogEnable(rte_facility_delegate_t*, int enable) {
  std::lock_guard<std::mutex> lock(state().log_mutex);
  state().log_enabled = enable != 0;
}

void LogWriteV(rte_facility_delegate_t*, rte_tp_log_level_t level, const char* format, va_list args) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.log_mutex);
  if (!s.log_enabled || !commons::log_service()) return;
  memset(s.log_buffer, 0, sizeof(s.log_buffer));
  int written = format == nullptr ? 0 : vsnprintf(s.log_buffer, sizeof(s.log_buffer), format, args);
  if (written <= 0) {
    commons::log(commons::kLogError, "[Facility] discard facility log due to buffer overflow");
    return;
  }
  commons::log(FilterFor(level), "[FAC] %s", s.log_buffer);
}

int LogWouldWrite(rte_tp_log_level_t level) {
  return state().log_enabled.load(std::memory_order_relaxed) && commons::log_writes(FilterFor(level)) ? 1 : 0;
}

}  // namespace facility
}  // namespace zeb
}  // namespace kelto

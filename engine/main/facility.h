#pragma once

#include <stdarg.h>

#include <cstddef>
#include <memory>
#include <string>

#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "engine/transport/rte_facility_delegate.h"
#include "engine/transport/rte_kltp.h"

namespace kelto {
namespace base {
class BaseContext;
}  // namespace base

namespace zeb {
class IZebEvent;
class ZebEventReporter;

// Process-wide glue between the acceleration service and the engine's C interfaces: the facility table on a run
// loop attached to the major worker, the access-point client factory, the transport factory and helper.
namespace facility {

// Runs on the major worker at each start of the base service; the instance id is new every time.
void Initialize(base::BaseContext* context, void* event_base);
// Destroys the factories and the helper on the facility's run loop, then frees that loop and the table once the
// loop has run what is queued to it; the getters must not be used afterwards until the next Initialize.
void Deinitialize();
// Run loops and tables that Deinitialize handed over and that are not freed yet.
size_t LoopsBeingFreed();

base::BaseContext* GetBaseContext();
std::string GetInstallId();
std::string GetInstanceId();
rte_facility_delegate_t* GetShim();
rte_ap_client_factory_t* GetApClientFactory();
rte_kltp_factory_t* GetTransportFactory();
transport::INetworkTransportHelper* GetTransportHelper();
ZebEventReporter* GetEventReporter();
// Installing a reporter hands it every event held for it, in the order they came.
void SetEventReporter(ZebEventReporter* reporter);
// Sends the event through the installed reporter, or holds it until one is installed.
void SendOrHoldReportItem(std::unique_ptr<IZebEvent> event);
void ResetEventReporter();

void LogEnable(rte_facility_delegate_t* table, int enable);
void LogWriteV(rte_facility_delegate_t* table, rte_tp_log_level_t level, const char* format, va_list args);
// 1 when LogWriteV would write a line of that level to the engine log: the switch is on and the log takes the level.
int LogWouldWrite(rte_tp_log_level_t level);

}  // namespace facility
}  // namespace zeb
}  // namespace kelto

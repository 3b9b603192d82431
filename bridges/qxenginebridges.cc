#include "bridges/qxenginebridges.h"

#include <mutex>

#include "bridges/qxapclientmanager.h"
#include "bridges/qxreportservice.h"
#include "bridges/qxzebmanager.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "src/qxbridgefactory.h"
#include "src/qxtaskqueue.h"

namespace quorvix {

void installEngineBridges() {
    // The core's threads call into the engine, so they stop before the engine's do, whichever exit hook runs first.
    static std::once_flag exitOrder;
    std::call_once(exitOrder, [] { kelto::utils::AddExitStep(stopCoreThreadsForExit); });
    QXBridgeFactory::install(
        [](const std::string& workPath) { return std::make_shared<QXAPClientManager>(workPath); },
        [](std::shared_ptr<QXAPClientManagerInterface> apClient) -> std::shared_ptr<IQXReportService> {
            if (!apClient) return nullptr;
            return std::make_shared<QXReportService>(std::move(apClient));
        },
        [](const std::string& workPath) { return std::make_shared<QXZebManager>(workPath); });
}

}  // namespace quorvix

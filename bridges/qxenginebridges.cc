#include "bridges/qxenginebridges.h"

#include "bridges/qxapclientmanager.h"
#include "bridges/qxreportservice.h"
#include "bridges/qxzebmanager.h"
#include "src/qxbridgefactory.h"

namespace quorvix {

void installEngineBridges() {
    QXBridgeFactory::install(
        [](const std::string& workPath) { return std::make_shared<QXAPClientManager>(workPath); },
        [](std::shared_ptr<QXAPClientManagerInterface> apClient) -> std::shared_ptr<IQXReportService> {
            if (!apClient) return nullptr;
            return std::make_shared<QXReportService>(std::move(apClient));
        },
        [](const std::string& workPath) { return std::make_shared<QXZebManager>(workPath); });
}

}  // namespace quorvix

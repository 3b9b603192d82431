#pragma once

#include <functional>
#include <memory>
#include <string>

#include "protocol/qxzebmanagerinterface.h"
#include "src/iqxreportservice.h"
#include "src/qxapclientmanagerinterface.h"

namespace quorvix {

// Makes the core's bridges to the acceleration engine. The core holds no engine code: the bridges' layer installs
// its makers (quorvix::installEngineBridges); without them a client runs with no access points, no reporting and
// no acceleration.
class QXBridgeFactory {
public:
    using APClientMaker = std::function<std::shared_ptr<QXAPClientManagerInterface>(const std::string& workPath)>;
    using ReportServiceMaker =
        std::function<std::shared_ptr<IQXReportService>(std::shared_ptr<QXAPClientManagerInterface>)>;
    using ZebManagerMaker = std::function<std::shared_ptr<QXZebManagerInterface>(const std::string& workPath)>;

    static void install(APClientMaker apClient, ReportServiceMaker reportService, ZebManagerMaker zebManager);
    // Null when no maker is installed.
    static std::shared_ptr<QXAPClientManagerInterface> makeAPClientManager(const std::string& workPath);
    static std::shared_ptr<IQXReportService> makeReportService(std::shared_ptr<QXAPClientManagerInterface> apClient);
    static std::shared_ptr<QXZebManagerInterface> makeZebManager(const std::string& workPath);
};

}  // namespace quorvix

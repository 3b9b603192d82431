/*
 * Keeps three maker functions in one mutex-guarded record and runs them on demand to build the
 * engine bridges. Installing replaces all three under one lock, and each make method copies its
 * maker under that lock but calls the copy after releasing it.
 */
#include "src/qxbridgefactory.h"

#include <mutex>

namespace quorvix {

namespace {

struct Makers {
    std::mutex mutex;
    QXBridgeFactory::APClientMaker apClient;
    QXBridgeFactory::ReportServiceMaker reportService;
    QXBridgeFactory::ZebManagerMaker zebManager;
};

// Built on first use, with initialization that C++ makes thread-safe, so install may run before
// this file's other statics would exist.
Makers& makers() {
    static Makers m;
    return m;
}

}  // namespace

void QXBridgeFactory::install(APClientMaker apClient, ReportServiceMaker reportService, ZebManagerMaker zebManager) {
    std::lock_guard<std::mutex> lock(makers().mutex);
    makers().apClient = std::move(apClient);
    makers().reportService = std::move(reportService);
    makers().zebManager = std::move(zebManager);
}

std::shared_ptr<QXAPClientManagerInterface> QXBridgeFactory::makeAPClientManager(const std::string& workPath) {
    APClientMaker maker;
    {
        std::lock_guard<std::mutex> lock(makers().mutex);
        maker = makers().apClient;
    }
    // Runs unlocked, so a maker may call back into the factory without deadlocking on the
    // non-recursive mutex. The test matters because calling an empty std::function throws.
    return maker ? maker(workPath) : nullptr;
}

std::shared_ptr<IQXReportService> QXBridgeFactory::makeReportService(
    std::shared_ptr<QXAPClientManagerInterface> apClient) {
    ReportServiceMaker maker;
    {
        std::lock_guard<std::mutex> lock(makers().mutex);
        maker = makers().reportService;
    }
    return maker ? maker(std::move(apClient)) : nullptr;
}

std::shared_ptr<QXZebManagerInterface> QXBridgeFactory::makeZebManager(const std::string& workPath) {
    ZebManagerMaker maker;
    {
        std::lock_guard<std::mutex> lock(makers().mutex);
        maker = makers().zebManager;
    }
    return maker ? maker(workPath) : nullptr;
}

}  // namespace quorvix

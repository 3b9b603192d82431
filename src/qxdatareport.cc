/*
 * Collects the facts that go with usage reports and passes session and operation records to a
 * report service. setConfigManage comes first: it stores the service, fills the session record
 * from the configuration and opens the switch that reportOperation checks. The reporting methods
 * copy shared state under one mutex and call the service after releasing it. Operations also get
 * uid, network type and host channel filled in, and they are counted so that a burst closes the
 * switch.
 */
#include "src/qxdatareport.h"

#include <chrono>

#include "src/qxconfigmanager.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

QXDataReport* QXDataReport::get_instance() {
    // Never destroyed: threads of a client still running at exit report through it, and it holds the report service.
    static QXDataReport* instance = new QXDataReport();
    return instance;
}

QXDataReport::QXDataReport() = default;

// Switches on the integer value, so a number outside the enum reaches the default and gives -1;
// for example 0 becomes 2 and 3 becomes 8.
int32_t QXDataReport::OsMapping(QXChatConfigs::OSType type) {
    switch (static_cast<int32_t>(type)) {
        case 0: return 2;
        case 1: return 1;
        case 2: return 6;
        case 3: return 8;
        case 4: return 5;
        default: return -1;
    }
}

void QXDataReport::setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClock = std::move(clock);
}

// Reads mClock without locking, so the caller must hold mMutex. A clock set through setClock
// therefore runs under that mutex and must not call a method here that locks it.
int64_t QXDataReport::now() const {
    if (mClock) return mClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void QXDataReport::setConfigManage(std::shared_ptr<QXConfigManager> configManager,
                                   std::shared_ptr<IQXReportService> reportService) {
    QXLog::getInstance(0).getDebugLogStream()
        << "setConfigManage() configmanager is nullptr : " << (configManager ? 0 : 1);
    if (!configManager) {
        QXLog::getInstance(0).getErrorLogStream() << "configmanager is nullptr";
        return;
    }
    std::shared_ptr<QXChatConfigs> options = configManager->getChatConfigs();
    QXDataReportInterface::QXSysProperty property;
    if (options) {
        property.appKey = options->appKey();
        property.serviceId = options->serviceId();
        property.os = OsMapping(options->osType.load());
        property.deviceDid = options->deviceDid();
        property.osVersion = options->osVersion();
        property.deviceUuid = options->deviceUuid();
    }
    property.sdkVersion = configManager->sdkVersion();
    property.fixedOne = 1;
    property.initTime = QXTimeUtil::intTimestamp();

    std::lock_guard<std::mutex> lock(mMutex);
    mConfigManager = configManager;
    mReportService = reportService;
    mEnableServer = true;
    // The network type may have been set before the configuration arrived, so it is carried over
    // into the new record.
    property.networkType = mSysProperty.networkType;
    mSysProperty = property;
}

void QXDataReport::reportSdkSession() {
    QXLog::getInstance(0).getDebugLogStream() << "reportSdkSession()";
    std::shared_ptr<IQXReportService> service;
    QXDataReportInterface::QXSysProperty property;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        service = mReportService;
        property = mSysProperty;
    }
    // Session records do not depend on the switch; without a service the record is dropped
    // silently.
    if (service) service->sendReportItem(property);
}

void QXDataReport::setUid(const std::string& uid) {
    // An empty uid is ignored, so the earlier one stays in force.
    if (uid.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mUid = uid;
}

std::string QXDataReport::uid() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUid;
}

QXDataReportInterface::QXSysProperty QXDataReport::sysProperty() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSysProperty;
}

void QXDataReport::setNetworkType(int16_t type) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSysProperty.networkType = type;
}

void QXDataReport::setEnableServer(bool on) {
    QXLog::getInstance(0).getDebugLogStream() << "setEnableServer() enableServer : " << (on ? 1 : 0);
    mEnableServer = on;
}

void QXDataReport::reportOperation(QXRequestReport::Operation& op) {
    QXLog::getInstance(0).getDebugLogStream() << "reportOperation()";
    if (!mEnableServer.load()) {
        QXLog::getInstance(0).getErrorLogStream() << "report stop, mEnableServer : " << 0;
        return;
    }

    std::shared_ptr<QXConfigManager> configManager;
    std::shared_ptr<IQXReportService> service;
    std::string uid;
    QXDataReportInterface::QXSysProperty property;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        configManager = mConfigManager;
        service = mReportService;
        uid = mUid;
        property = mSysProperty;
    }

    std::shared_ptr<QXDNSManager> dns = configManager ? configManager->getDnsManager() : nullptr;
    std::shared_ptr<QXChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
    std::string appKey = options ? options->appKey() : std::string();
    for (QXRequestReport::SubRequestServerApi& event : op.requests) {
        event.serviceId = property.serviceId;
        event.uid = uid;
        event.networkType = property.networkType;
        event.fixedOne = 1;
        if (configManager && dns) {
            event.appKey = appKey;
            // The host is replaced by the channel recorded for it. The key must have the form
            // address or address:port, and an unknown key leaves the host empty.
            event.host = dns->getUrlChannel(event.host);
        } else {
            QXLog::getInstance(0).getErrorLogStream()
                << "mConfigManager or mConfigManager->getDnsManager() is nullptr";
        }
    }

    if (service) service->sendReportItem(op);

    // Counting follows the send, so the operation that trips the guard still goes out.
    std::lock_guard<std::mutex> lock(mMutex);
    int64_t current = now();
    if (mReportCount == 0) mReportWindowStart = current;
    ++mReportCount;
    // Judged at multiples of 20: the first 20 operations spread over 1500 ms start a new window,
    // while 20 within 800 ms close the switch until setEnableServer(true) or setConfigManage opens
    // it again.
    if (mReportCount % 20 == 0) {
        if (current - mReportWindowStart > 1000) {
            mReportCount = 0;
        } else {
            QXLog::getInstance(0).getErrorLogStream() << "event rate too fast, integration sdk error !";
            mEnableServer = false;
        }
    }
}

}  // namespace quorvix

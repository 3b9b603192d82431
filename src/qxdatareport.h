#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/iqxreportservice.h"
#include "src/qxchatconfigs.h"
#include "src/qxdatareportinterface.h"
#include "src/qxrequestreport.h"

namespace quorvix {

class QXConfigManager;

// Process-wide gate for usage reports: a switch, and a burst guard that turns
// reporting off when operations are reported faster than 20 a second.
class QXDataReport {
public:
    static QXDataReport* get_instance();

    // Public so a test can hold an instance of its own; the system uses get_instance().
    QXDataReport();
    virtual ~QXDataReport() = default;
    QXDataReport(const QXDataReport&) = delete;
    QXDataReport& operator=(const QXDataReport&) = delete;

    void setConfigManage(std::shared_ptr<QXConfigManager> configManager,
                         std::shared_ptr<IQXReportService> reportService);
    void reportSdkSession();
    void setUid(const std::string& uid);
    void setNetworkType(int16_t type);
    void setEnableServer(bool on);
    void reportOperation(QXRequestReport::Operation& op);

    static int32_t OsMapping(QXChatConfigs::OSType type);

    bool enableServer() const { return mEnableServer.load(); }
    std::string uid() const;
    QXDataReportInterface::QXSysProperty sysProperty() const;

    // Milliseconds clock of the burst guard; an empty function restores the
    // monotonic clock.
    void setClock(std::function<int64_t()> clock);

private:
    int64_t now() const;

    // Guards every field below except the switch.
    mutable std::mutex mMutex;
    std::shared_ptr<QXConfigManager> mConfigManager;
    std::atomic<bool> mEnableServer{false};
    uint16_t mReportCount = 0;
    int64_t mReportWindowStart = 0;
    std::string mUid;
    QXDataReportInterface::QXSysProperty mSysProperty;
    std::shared_ptr<IQXReportService> mReportService;
    std::function<int64_t()> mClock;
};

}  // namespace quorvix

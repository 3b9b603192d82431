#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "src/qxapclientmanagerinterface.h"
#include "src/utils/qxstl.h"

struct rte_ap_client_callbacks_t;

namespace quorvix {

class QXTaskQueue;
class QXTimer;

// The core's bridge to the engine's access points and reporting link. Every engine call runs on the engine thread
// "ap" through one C run loop shared by the live managers of the process; the newest one hears the engine's
// callbacks, and releasing the last one stops and joins "ap". The first configuration answer reaches the listeners.
class QXAPClientManager : public QXAPClientManagerInterface {
public:
    explicit QXAPClientManager(const std::string& workPath);
    ~QXAPClientManager() override;
    QXAPClientManager(const QXAPClientManager&) = delete;
    QXAPClientManager& operator=(const QXAPClientManager&) = delete;

    int init(const std::string& appKey, const std::string& region) override;
    int sendDataReport(const std::string& data, int seq) override;
    void enableDataReport(bool enable) override;
    void addListener(QXAPClientListener* listener) override;
    void removeListener(QXAPClientListener* listener) override;
    int sendConfRequest() override;
    void clear() override;

    // Called from the engine's callbacks on "ap".
    void onReceiveConf(const std::string& conf);
    void setReportParameters(int option, const std::string& appId);
    void notifyArgusConnect();
    void notifyArgusDisconnect();
    void notifyArgusResponse(int seq);
    void reconnectArgus();
    std::string appKey() const;

    // The table the engine's access-point client calls back through; its answers reach the newest live manager.
    static const rte_ap_client_callbacks_t& apClientCallbacks();

private:
    struct LookupWait;

    void initFacility();
    void initAP();
    void embedAP();
    bool embedAPDomain(const std::string& host);
    void initArgus();
    void clearArgus();
    void clearAP();
    void releaseEngine();

    mutable std::mutex mMutex;
    std::string mAppKey;
    std::string mReportAppId;
    std::string mRegion;
    std::string mDnsConfig;
    std::string mWorkPath;
    int mReportOption = 0;
    int mReportEnabled = 0;
    QXSet<QXAPClientListener*> mListeners;
    std::unique_ptr<QXTimer> mReconnectTimer;
    std::shared_ptr<QXTaskQueue> mResolveQueue;
    std::shared_ptr<QXTaskQueue> mLookupQueue;
    std::shared_ptr<LookupWait> mLookupWait;
    std::atomic<bool> mDestroying{false};
};

}  // namespace quorvix

#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/rtc_core/zeb_proxy_types.h"
#include "protocol/qxzebmanagerinterface.h"
#include "src/utils/qxstl.h"

namespace kelto {
namespace zeb {
namespace service {
class KeltoZebService;
}  // namespace service
}  // namespace zeb
}  // namespace kelto

namespace quorvix {

// The core's bridge to the acceleration proxy service. It keeps the accelerated destinations the server
// configuration names (message-sync and REST chains, keyed "host:port"), starts and stops the process-wide proxy
// service with the acceleration app id, and tells the message-sync connection its transparent proxy port and the
// HTTP layer the HTTP proxy port. As the service's observer it tells its listeners, on the service's callback thread
// and under the listener list's lock, whether their proxied connection succeeded or failed before any data crossed;
// an HTTP proxy connection that could not be accelerated at all switches the HTTP proxy off for the manager's life.
// A connection cut after data crossed is only logged: it leaves both proxies in use.
class QXZebManager : public QXZebManagerInterface, public IKeltoZebProxyServiceObserver {
public:
    explicit QXZebManager(const std::string& workDirectory);
    ~QXZebManager() override;
    QXZebManager(const QXZebManager&) = delete;
    QXZebManager& operator=(const QXZebManager&) = delete;

    void setAppId(const std::string& appId) override;
    void enable(bool enable) override;
    bool isEnabled() override;
    void clear() override;
    void setRestChain(const std::string& host, int port, int chainId) override;
    void setIMChain(const std::string& host, int port, int chainId) override;
    uint16_t getTcpProxyPort(const std::string& host, int port) override;
    uint16_t getHttpProxyPort(const std::string& url) override;
    void start() override;
    void addListener(QXZebManagerListener* listener) override;
    void removeListener(QXZebManagerListener* listener) override;

    void onAccelerationSuccess(const ZebProxyConnectionInfo& info) override;
    void onConnected(const ZebProxyConnectionInfo& info) override;
    void onDisconnectedAndFallback(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) override;
    void onConnectionFailed(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) override;

private:
    using ChainMap = QXMap<std::string, int>;

    // The process-wide service; the first call registers this manager as its observer.
    kelto::zeb::service::KeltoZebService* service();
    void stop();
    // Hands the REST chains to the service as its HTTP proxy chain table and reads the HTTP proxy port.
    void setHTTPChainInfo();
    static void addChain(ChainMap& chains, const std::string& host, int port, int chainId);

    // App ids are used by the configuration parser's thread only.
    std::string mAppId;
    std::string mStartedAppId;  // empty: the service is not running for us
    const std::string mWorkDirectory;
    ChainMap mRestChains;
    ChainMap mIMChains;
    std::atomic<bool> mEnabled{false};
    std::atomic<uint16_t> mHttpProxyPort{0};
    // Cleared for good by the first HTTP proxy connection that failed before any data crossed.
    std::atomic<bool> mHttpProxyUsable{true};
    std::once_flag mServiceOnce;
    kelto::zeb::service::KeltoZebService* mService = nullptr;  // process-wide, not owned
    QXList<QXZebManagerListener*> mListeners;
};

}  // namespace quorvix

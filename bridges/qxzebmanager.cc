#include "bridges/qxzebmanager.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "engine/rtc_core/kelto_zeb_service.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

constexpr int kLogLevel = 1;
constexpr int kLogFileSizeKb = 1024;
const char kTransport[] = "transport";

// Copies at most size - 1 characters; the rest of the field stays zero.
template <size_t N>
void copyField(char (&field)[N], const std::string& text) {
    std::strncpy(field, text.c_str(), N - 1);
    field[N - 1] = '\0';
}

std::string chainKey(const std::string& host, int port) { return host + ":" + QXStringUtil::to_string(port); }

ZebChainInfo chainInfo(const std::string& address, int port, int chainId) {
    ZebChainInfo chain{};
    copyField(chain.address, address);
    chain.port = port;
    chain.chain_id = chainId;
    chain.enable_fallback = false;
    return chain;
}

void logCallback(const char* name, const ZebProxyConnectionInfo& info, const char* localPortLabel,
                 const ZEB_FAILED_REASON_CODE* reason) {
    auto line = QXLog::getInstance(0).getDebugLogStream();
    line << name << " address:" << info.address << " dstport:" << info.dst_port << localPortLabel << info.local_port
         << " connection_id:" << info.connection_id << "proxy_type:" << info.proxy_type;
    if (reason != nullptr) line << " reason:" << static_cast<int>(*reason);
}

// A failure of the road, the one kind that takes a caller off the proxy: before any data crossed, the edge was not
// reached, refused, timed out, or the link or its tunnel broke. The proxy reports nothing for a client that left, and
// tells a destination's own end or reset, and any cut after data, as such (-110, -111).
bool roadFailed(ZEB_FAILED_REASON_CODE reason) {
    return reason <= ZEB_FAILED_REASON_DNS_QUERY && reason >= ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS;
}

}  // namespace

QXZebManager::QXZebManager(const std::string& workDirectory) : mWorkDirectory(workDirectory) {}

QXZebManager::~QXZebManager() {
    stop();
    // A service obtained but never started still points at us.
    if (mService != nullptr && GetKeltoZebProxyServiceObserver() == this) mService->SetObserver(nullptr);
}

kelto::zeb::service::KeltoZebService* QXZebManager::service() {
    std::call_once(mServiceOnce, [this] {
        kelto::zeb::service::KeltoZebService* service = GetKeltoZebProxyService();
        service->SetObserver(this);
        mService = service;
    });
    return mService;
}

void QXZebManager::setAppId(const std::string& appId) { mAppId = appId; }

void QXZebManager::enable(bool enable) { mEnabled = enable; }

bool QXZebManager::isEnabled() { return mEnabled.load(); }

void QXZebManager::clear() {
    mIMChains.clear();
    mRestChains.clear();
}

void QXZebManager::addChain(ChainMap& chains, const std::string& host, int port, int chainId) {
    if (host.empty() || port < 1 || chainId < 1) return;
    chains.insert({chainKey(host, port), chainId});
}

void QXZebManager::setRestChain(const std::string& host, int port, int chainId) {
    addChain(mRestChains, host, port, chainId);
}

void QXZebManager::setIMChain(const std::string& host, int port, int chainId) {
    addChain(mIMChains, host, port, chainId);
}

uint16_t QXZebManager::getTcpProxyPort(const std::string& host, int port) {
    if (!mEnabled) return 0;
    int chainId = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mIMChains.mutex());
        auto it = mIMChains.find(chainKey(host, port));
        if (it == mIMChains.end()) return 0;
        chainId = it->second;
    }
    uint16_t proxyPort = 0;
    service()->GetTransparentProxyPort(proxyPort, chainInfo(host, port, chainId));
    return proxyPort;
}

uint16_t QXZebManager::getHttpProxyPort(const std::string& url) {
    if (!mEnabled || !mHttpProxyUsable) return 0;
    std::vector<std::string> parts;
    QXStringUtil::split(url, "/", parts);
    if (parts.size() < 3) return 0;
    if (mRestChains.count(parts[2]) == 0) return 0;
    return mHttpProxyPort.load();
}

void QXZebManager::start() {
    if (!mEnabled) {
        stop();
        return;
    }
    if (mStartedAppId != mAppId) stop();
    if (mAppId.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "start zebProxyService failed. appId is empty";
        return;
    }
    if (mAppId != mStartedAppId) {
        ZebProxyServiceConfig config{};
        copyField(config.app_id, mAppId);
        copyField(config.token, mAppId);
        config.log_level = kLogLevel;
        copyField(config.log_file_path, mWorkDirectory + "/zeb.log");
        config.log_file_size_kb = kLogFileSizeKb;
        kelto::zeb::service::KeltoZebService* zeb = service();
        const int result = zeb->Start(config);
        if (result != 0) {
            QXLog::getInstance(0).getErrorLogStream() << "start zebProxyService failed ret:" << result;
        } else {
            QXLog::getInstance(0).getErrorLogStream() << "start zebProxyService success";
            // The service forgets its observer at every Stop.
            zeb->SetObserver(this);
            mStartedAppId = mAppId;
        }
    }
    if (!mStartedAppId.empty()) setHTTPChainInfo();
}

void QXZebManager::stop() {
    if (mStartedAppId.empty()) return;
    QXLog::getInstance(0).getErrorLogStream() << "stop zebProxyService";
    service()->Stop();
    mStartedAppId.clear();
}

void QXZebManager::setHTTPChainInfo() {
    std::lock_guard<std::recursive_mutex> lock(mRestChains.mutex());
    if (mRestChains.empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "rest chain config is null";
        return;
    }
    std::vector<ZebChainInfo> chains;
    chains.reserve(mRestChains.size());
    for (const auto& entry : mRestChains) {
        std::vector<std::string> parts;
        QXStringUtil::split(entry.first, ":", parts);
        if (parts.size() < 2) continue;
        chains.push_back(chainInfo(parts[0], QXStringUtil::convertFromString<int>(parts[1]), entry.second));
    }
    QXLog::getInstance(0).getDebugLogStream() << "SetOrUpdateHttpProxyChainConfig";
    kelto::zeb::service::KeltoZebService* zeb = service();
    zeb->SetOrUpdateHttpProxyChainConfig({chains.data(), static_cast<int32_t>(chains.size()), false});
    uint16_t port = 0;
    if (zeb->GetHttpProxyPort(port) == 0) mHttpProxyPort = port;
}

void QXZebManager::addListener(QXZebManagerListener* listener) { mListeners.push_back(listener); }

void QXZebManager::removeListener(QXZebManagerListener* listener) { mListeners.remove(listener); }

void QXZebManager::onAccelerationSuccess(const ZebProxyConnectionInfo& info) {
    logCallback("onAccelerationSuccess", info, "localport:", nullptr);
    if (std::strcmp(info.proxy_type, kTransport) != 0) return;
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    for (QXZebManagerListener* listener : mListeners) listener->onTcpProxyConnectedSuccess(info.local_port);
}

void QXZebManager::onConnected(const ZebProxyConnectionInfo& info) {
    logCallback("onConnected", info, "localport:", nullptr);
}

void QXZebManager::onDisconnectedAndFallback(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) {
    logCallback("onDisconnectedAndFallback", info, " localport:", &reason);
}

void QXZebManager::onConnectionFailed(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) {
    logCallback("onConnectionFailed", info, "localport:", &reason);
    // A relay cut after data had crossed, or reset by its destination (-110, -111), had a working road: it is heard,
    // and the proxy stays in use. A listener only knows the local port, which every connection of a transparent proxy
    // shares, so another connection's cut, or a late report of an old one, would tear its healthy link off the proxy.
    if (!roadFailed(reason)) return;
    if (std::strcmp(info.proxy_type, kTransport) == 0) {
        std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
        for (QXZebManagerListener* listener : mListeners) listener->onTcpProxyConnectedFailed(info.local_port);
        return;
    }
    mHttpProxyPort = 0;
    mHttpProxyUsable = false;
}

}  // namespace quorvix

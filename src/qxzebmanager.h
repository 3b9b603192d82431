#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/qxzebmanagerinterface.h"

namespace quorvix {

// The acceleration manager. This build carries no acceleration engine, so the proxy
// service never runs: every proxy-port query answers 0 (connect directly), while the
// switch, app id, chains and listeners the server list gives it are kept.
class QXZebManager : public QXZebManagerInterface {
public:
    QXZebManager(const std::string& workPath, const std::string& logDir);
    ~QXZebManager() override = default;
    QXZebManager(const QXZebManager&) = delete;
    QXZebManager& operator=(const QXZebManager&) = delete;

    uint16_t getTcpProxyPort(const std::string& host, int port) override;
    uint16_t getHttpProxyPort(const std::string& url) override;
    void addListener(QXZebManagerListener* listener) override;
    void removeListener(QXZebManagerListener* listener) override;
    void clear() override;
    void enable(bool enable) override;
    bool isEnabled() override { return enabled(); }
    void setAppId(const std::string& appId) override;
    void setRestChain(const std::string& host, int port, int chainId) override;
    void setIMChain(const std::string& host, int port, int chainId) override;
    void start() override;

    std::string workPath() const { return mWorkPath; }
    std::string logDir() const { return mLogDir; }
    bool enabled() const;
    size_t listenerCount() const;

private:
    using ChainMap = std::map<std::pair<std::string, int>, int>;
    static void addChain(ChainMap& map, const std::string& host, int port, int chainId);

    const std::string mWorkPath;
    const std::string mLogDir;
    mutable std::recursive_mutex mMutex;
    bool mEnabled = false;
    std::string mAppId;
    ChainMap mRestChains;
    ChainMap mIMChains;
    std::vector<QXZebManagerListener*> mListeners;
};

}  // namespace quorvix

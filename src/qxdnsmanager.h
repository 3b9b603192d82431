#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/qxerror.h"

namespace quorvix {

class QXConfigManager;
class QXAPClientManagerInterface;

// Chooses the servers the core talks to. This form answers from the private
// deployment options (server list switched off); with the list switched on it
// holds no list yet and reports 304.
class QXDNSManager {
public:
    enum QXHostType : int32_t { RESOLVER = 0, TCP_RESOLVER = 1, IM = 2, REST = 3, MONITOR = 4 };

    struct Host {
        std::string domain;
        std::string ip;
        int32_t port = -1;
        std::string protocol;
        std::string channel;
        std::string chainId;

        // The protocol as spelled when it contains "http" (any case), else "http".
        std::string getProtocol() const;
        // protocol "://" address [":" port]; the ip wins over the domain.
        std::string toUrl() const;
        const std::string& address() const { return ip.empty() ? domain : ip; }
    };

    // Serving state of the list; type 2 means serving is disabled.
    struct QXServingConfig {
        int32_t servingType = 0;
    };

    QXDNSManager(QXConfigManager* configManager, std::shared_ptr<QXAPClientManagerInterface> apClient);
    virtual ~QXDNSManager() = default;

    std::shared_ptr<QXError> getHostWithPriority(int priority, QXHostType kind, Host& out, bool refresh);
    std::shared_ptr<QXError> getHttpsHostWithPriority(Host& out, int priority, bool refresh);
    std::shared_ptr<QXError> getPrivateHost(QXHostType kind, Host& out);

    int32_t servingType() const;
    void setServingType(int32_t type);

    // Serving type back to 0 and "dns_time" to "-1" (not saved here).
    void clearDnsConfig();

    // The channel mapped to a URL or host text; "" when none.
    std::string getUrlChannel(std::string& url);

    // Percent-encodes every byte except ASCII letters, digits, '-', '.', '_' and '~'.
    static std::string url_encode(const std::string& text);

private:
    bool dnsEnabled() const;

    QXConfigManager* mConfigManager;
    std::shared_ptr<QXAPClientManagerInterface> mApClient;

    mutable std::recursive_mutex mMutex;  // guards the two fields below
    QXServingConfig mServingConfig;
    Host mPrivateRestHost;
    int64_t mValidBefore = -1;
};

}  // namespace quorvix

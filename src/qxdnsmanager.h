#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/qxapclientmanagerinterface.h"
#include "src/qxerror.h"
#include "src/qxrequestreport.h"
#include "src/utils/qxstl.h"

namespace quorvix {

namespace protocol {
class LogSink;
}

class QXConfigManager;
class QXHttpCancel;
class QXSemaphoreTracker;
class QXTaskQueue;

// The server-list manager: fetches the service's server list (access point,
// HTTP, TCP resolver), caches it as "server.json", and chooses the hosts of each
// kind by rotation and priority, or from the private options when the list is off.
class QXDNSManager : public QXAPClientListener {
public:
    enum QXHostType : int32_t { RESOLVER = 0, TCP_RESOLVER = 1, IM = 2, REST = 3, MONITOR = 4 };

    struct Host {
        std::string domain;
        std::string ip;
        int32_t port = -1;  // -1: no port given
        std::string protocol;
        std::string channel;
        std::string chainId;

        // The protocol as spelled when it contains "http" (any case), else "http".
        std::string getProtocol() const;
        // protocol "://" address [":" port]; the ip wins over the domain.
        std::string toUrl() const;
        const std::string& address() const { return ip.empty() ? domain : ip; }
    };

    using HostList = QXVector<Host>;
    using PriorityMap = QXMap<int32_t, QXVector<Host>>;

    // The parsed server list.
    struct DNSConfig {
        DNSConfig() = default;
        ~DNSConfig() = default;
        DNSConfig(const DNSConfig&) = delete;
        DNSConfig& operator=(const DNSConfig&) = delete;

        // Empties what a new document refills; enableZeb, zebAppId and validBefore stay.
        void reset();
        HostList& hosts(QXHostType kind);
        PriorityMap& priorityMap(QXHostType kind);

        bool enableDataReport = false;
        bool enableZeb = false;
        std::string zebAppId;
        std::string deployName;
        std::string fileVersion = "1";
        std::atomic<int64_t> validBefore{-1};  // ms since the epoch; -1: no valid list

        HostList resolverHosts;
        HostList tcpResolverHosts;
        HostList imHosts;
        HostList restHosts;
        HostList monitorHosts;

        PriorityMap resolverPriorityMap;
        PriorityMap tcpResolverPriorityMap;
        PriorityMap imPriorityMap;
        PriorityMap restPriorityMap;
        PriorityMap monitorPriorityMap;

        QXMap<std::string, std::string> urlChannelMap;
    };

    // Serving mode: 0 normal, 1 short connections, 2 serving disabled.
    // Every read or write of the three fields holds `mutex`.
    struct QXServingConfig {
        void reset();

        // Longest idle or delay span a list may set: what the reconnect timer counts in ms.
        static constexpr int32_t kMaxSeconds = INT32_MAX / 1000;

        mutable std::recursive_mutex mutex;
        int32_t servingType = 0;
        int32_t idleSeconds = 180;
        int32_t delaySeconds = 180;
    };

    // Heartbeat intervals (ms) the list names; guarded by `mutex`.
    struct QXHeartbeatConfig {
        // The defaults a clear or a heartbeat section starts from (not the constructor's).
        void resetToListDefaults();

        mutable std::recursive_mutex mutex;
        bool configured = false;
        int32_t mobileDefaultInterval = 180000;
        int32_t mobileMinInterval = 120000;
        int32_t mobileMaxInterval = 270000;
        int32_t wifiDefaultInterval = 120000;
        int32_t wifiMinInterval = 30000;
        int32_t wifiMaxInterval = 270000;
    };

    // Endpoints of the service operator and the waits of a fetch. Each manager
    // starts from the process-wide defaults, which start from the built-in values.
    struct Settings {
        std::string dnsUrl;          // default server-list URL
        std::string dnsUrlHttps;     // the same, used when only HTTPS is allowed
        std::string dnsIp;           // alternate server-list URL
        std::string resolverDomain;  // host name of the built-in TCP resolver entries
        std::string resolverIp1;
        std::string resolverIp2;
        std::string tcpResolverAddress;  // tried when no list is held
        int32_t tcpResolverPort = 2020;  // port of the built-in TCP resolvers
        int32_t apWaitMs = 5000;
        int32_t httpTimeoutSeconds = 32;
        int32_t tcpConnectTimeoutSeconds = 40;
        int32_t tcpReplyTimeoutMicros = 20000000;
    };

    static constexpr int32_t kTcpResolverPort = 2020;
    static constexpr int64_t kListLifetimeMs = 86400000;
    static constexpr int kTcpAttempts = 3;

    static Settings builtinSettings();
    static Settings defaultSettings();
    static void setDefaultSettings(const Settings& settings);

    // Serialises every read and write of "server.json".
    static std::recursive_mutex g_mutex;

    QXDNSManager(QXConfigManager* configManager, std::shared_ptr<QXAPClientManagerInterface> apClientManager);
    ~QXDNSManager() override;
    QXDNSManager(const QXDNSManager&) = delete;
    QXDNSManager& operator=(const QXDNSManager&) = delete;

    Settings settings() const;
    void setSettings(const Settings& settings);

    void addListener();
    void setLogInstance(protocol::LogSink* sink);

    // Model and cache.
    void clearDnsConfig();
    bool isCustomDns();
    void urlChannelMapping(const Host& host);
    // The channel recorded for exactly this key ("address[:port]"); "" when none.
    std::string getUrlChannel(const std::string& key);

    // Document parser. With fromFile the text is ignored and "server.json" is read.
    std::shared_ptr<QXError> parseDnsServer(const std::string& text, bool fromFile);
    static std::string getFileVersion() { return "1"; }

    // While one lives, every server-list fetch on its thread (the host choice's included) ends once
    // `cancel` is cancelled: no further source or attempt starts, the request, access-point wait or
    // resolver exchange in flight ends, no list is stored or marked valid, and the fetch returns
    // QXConfigManager::kFetchCancelled. Scopes nest; the innermost holds.
    class FetchCancelScope {
    public:
        explicit FetchCancelScope(std::shared_ptr<QXHttpCancel> cancel);
        ~FetchCancelScope();
        FetchCancelScope(const FetchCancelScope&) = delete;
        FetchCancelScope& operator=(const FetchCancelScope&) = delete;

    private:
        std::shared_ptr<QXHttpCancel> previous_;
    };

    // Fetch.
    std::shared_ptr<QXError> getDnsListFromServer(std::shared_ptr<QXRequestReport> report = nullptr);
    std::string buildUrl(bool useAlternate);
    // Percent-encodes every byte except ASCII letters, digits, '-', '.', '_' and '~'.
    static std::string url_encode(const std::string& text);
    // A host usable in a URL or a connect: a DNS name (letters, digits, '-', '_', '.') or an IP
    // literal, IPv6 in brackets when a port follows; a port of 1..65535, or -1 for none.
    static bool isValidHost(const std::string& host, int32_t port);
    void checkDNS();
    void onReceiveDNSConfig(const std::string& conf) override;
    void randomOffer();
    std::string compress2GZfile(const std::string& path);
    std::shared_ptr<QXError> getDnsListFromLocal();
    std::shared_ptr<QXError> LoadDNSConfig();

    // Host selection.
    std::shared_ptr<QXError> getCurrentHost(QXHostType kind, Host& out, bool checkDns);
    std::shared_ptr<QXError> getHost(QXHostType kind, Host& out, int index);
    std::shared_ptr<QXError> getNextAvailableHost(QXHostType kind, Host& out, bool checkDns);
    std::shared_ptr<QXError> getHostWithPriority(int priority, QXHostType kind, Host& out, bool checkDns);
    std::shared_ptr<QXError> getHttpsRestHost(Host& out, bool skipCurrent, bool checkDns);
    std::shared_ptr<QXError> getHttpsHostWithPriority(Host& out, int priority, bool checkDns);
    std::shared_ptr<QXError> getPrivateHost(QXHostType kind, Host& out);
    void randomServers(HostList& list);
    bool isEnabledGCM();

    // TCP resolver.
    std::shared_ptr<QXError> getDnsListFromTCPServer(std::string& response, std::shared_ptr<QXRequestReport> report);
    std::shared_ptr<QXError> DownloadDNSFile(const std::string& address, int port, std::string& reply);
    std::string buildReq();
    std::shared_ptr<QXError> parseBodyFromTCPDnsServer(std::string& text);

    // Serving type under the serving record's mutex.
    int32_t servingType() const;
    void setServingType(int32_t type);

    std::atomic<int32_t>& rotationIndex(QXHostType kind);

    QXConfigManager* configManager;
    DNSConfig dnsConfig;
    std::atomic<bool> gcmEnabled{false};
    std::atomic<bool> dnsFromTcpServer{false};
    std::atomic<bool> imTls{false};
    std::atomic<int32_t> tcpResolverIndex{0};
    std::atomic<int32_t> resolverIndex{0};
    std::atomic<int32_t> imIndex{0};
    std::atomic<int32_t> restIndex{0};
    std::atomic<int32_t> monitorIndex{0};
    std::string serverFilePath;
    QXServingConfig servingConfig;
    QXHeartbeatConfig heartbeatConfig;
    std::string extDiscoverKey;
    std::string extLocationKey;

private:
    bool dnsEnabled() const;
    bool parametersPresent() const;
    // The configured rest host when the server list is off; error 1 when there is none.
    std::shared_ptr<QXError> getPrivateRestHost(Host& out);
    // Advances the rotation; a wrap starts a new fetch only when allowFetch is set.
    std::shared_ptr<QXError> nextHost(QXHostType kind, Host& out, bool checkDns, bool allowFetch);
    // Counts clears of the list's validity, so a write queued before one records no validity after it
    // (the file is still written: it is only trusted with a validity).
    struct StoredListClears {
        std::mutex mutex;
        uint64_t count = 0;  // under mutex
    };
    // Writes the accepted list text and marks it valid for 24 hours.
    void storeList(const std::string& text, int64_t now);
    // Writes "server.json" and, once it is written, records its validity in the configuration unless
    // the validity was cleared since `clearsBefore` (a null `clears`: nothing to look at).
    static void writeStoredList(const std::string& path, const std::string& text, int64_t validBefore,
                                QXConfigManager* config, const std::shared_ptr<StoredListClears>& clears,
                                uint64_t clearsBefore);
    // Lets a queued write of "server.json" finish before the file is read.
    void settleStoredList();
    // Shared with the queued writes, which may outlive this manager.
    std::shared_ptr<StoredListClears> mStoredListClears = std::make_shared<StoredListClears>();
    std::shared_ptr<QXError> fetch(std::shared_ptr<QXRequestReport> report);
    // The canceller of the innermost FetchCancelScope on this thread; null when none.
    static std::shared_ptr<QXHttpCancel> fetchCancel();
    // Runs `exchange` so that a cancel of this thread's fetch calls `abort`; false, running
    // nothing, when the fetch is cancelled already.
    static bool runFetchStep(const std::function<void()>& exchange, const std::function<void()>& abort);
    static bool fetchCancelled();

    std::shared_ptr<QXAPClientManagerInterface> apClientManager;
    std::shared_ptr<QXSemaphoreTracker> apWaitTracker;
    std::shared_ptr<QXTaskQueue> dnsTaskQueue;
    std::atomic<protocol::LogSink*> logSink{nullptr};

    mutable std::recursive_mutex mMutex;  // guards the fields below and the list's texts
    Host privateRestHost;
    Settings mSettings;
};

}  // namespace quorvix

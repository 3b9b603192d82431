/*
 * Keeps lists of server hosts by kind and hands out one host at a time, downloading the lists when
 * no valid copy is held. checkDNS picks the source: the list in memory, then the stored file, then
 * a fetch through the access point, HTTP or TCP. A list that parses is shuffled, given an expiry
 * time and queued for writing to disk. The host getters then read it at a rotation position kept
 * for the kind. A validBefore of -1 is the shared sign that no list is held, and with DNS disabled
 * the getters answer from the private configuration instead.
 */
#include "src/qxdnsmanager.h"

#include <arpa/inet.h>
#include <time.h>

#include <cctype>
#include <climits>
#include <fstream>

#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxsemaphoretracker.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxfilecompressor.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

// Serves both as the name of the file on disk and as the last part of a resolver URL.
const std::string DNS_FILE = "server.json";
const std::string DEPLOYID = "quorvix";
const std::string VERSION = "sdk_version";
const std::string APPKEY = "app_key";
const std::string DNS_VERSION = "file_version";
// Key of the access point wait. The wait, wake, notify and cancel calls must all use this one, or
// a waiting fetch is not released.
const std::string kWaitingIdentifier = "sendConfRequest";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::shared_ptr<QXError> result(int code, const std::string& description = "") {
    return std::make_shared<QXError>(code, description);
}

// Value of the leading decimal digits, 0 when there are none; clamps at INT_MAX.
int32_t leadingNumber(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Tested after each digit, so value stays far below the limit of long long however long
        // the text is. "8443/x" gives 8443.
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int32_t>(value);
}

// Meant for measuring spans: a change of the wall clock does not disturb it. 12 s and 345678901 ns
// give 12345.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Walks `hosts` from the rest rotation `index`, starting `first` steps on, and takes
// the first https host, moving the index to it; `out` is left alone when there is none.
void takeHttpsHost(const QXDNSManager::HostList& hosts, int first, std::atomic<int32_t>& index,
                   QXDNSManager::Host& out) {
    const int n = static_cast<int>(hosts.size());
    // With 4 hosts, index 2 and first 1, the positions tried are 3, 0 and 1, so the current host
    // is left out. An empty list never enters the loop, which also keeps the modulo from dividing
    // by zero.
    for (int i = first; i < n; ++i) {
        const int current = index.load();
        // The index is shared and can lie outside this list, for instance when a priority group is
        // shorter than the whole rest list. Such a step is passed over.
        if (current < 0 || current >= n) continue;
        const int position = (current + i) % n;
        const QXDNSManager::Host& candidate = hosts[static_cast<size_t>(position)];
        if (lower(candidate.getProtocol()) == "https") {
            out = candidate;
            index = position;
            break;
        }
    }
}

const char* kindName(QXDNSManager::QXHostType kind) {
    switch (kind) {
        case QXDNSManager::RESOLVER:
            return "resolver";
        case QXDNSManager::TCP_RESOLVER:
            return "tcp";
        case QXDNSManager::IM:
            return "im";
        case QXDNSManager::REST:
            return "rest";
        case QXDNSManager::MONITOR:
            return "monitor";
    }
    return "unknown";
}

// Relies on RESOLVER being the first and MONITOR the last enumerator, with the others between.
// Public getters test this because hosts() and rotationIndex() map an unknown value to the monitor
// entry.
bool validKind(QXDNSManager::QXHostType kind) { return kind >= QXDNSManager::RESOLVER && kind <= QXDNSManager::MONITOR; }

std::mutex& defaultsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Built on first use, so it is ready even when another unit asks during static initialisation. It
// returns a reference, so callers hold defaultsMutex() while they use it.
QXDNSManager::Settings& defaultsStorage() {
    static QXDNSManager::Settings settings = QXDNSManager::builtinSettings();
    return settings;
}

// A fetch on this thread; a fetch started from inside one is refused, so the
// fallbacks cannot nest without end.
thread_local int tFetchDepth = 0;
// Cancel handle of the fetch running on this thread, set by FetchCancelScope. Null means that the
// fetch cannot be cancelled.
thread_local std::shared_ptr<QXHttpCancel> tFetchCancel;

}  // namespace

// The old handle is moved into previous_ before the new one is set, so scopes can nest. They must
// end in reverse order, on the thread that opened them, because the handle is thread-local.
QXDNSManager::FetchCancelScope::FetchCancelScope(std::shared_ptr<QXHttpCancel> cancel)
    : previous_(std::move(tFetchCancel)) {
    tFetchCancel = std::move(cancel);
}

QXDNSManager::FetchCancelScope::~FetchCancelScope() { tFetchCancel = std::move(previous_); }

std::shared_ptr<QXHttpCancel> QXDNSManager::fetchCancel() { return tFetchCancel; }

bool QXDNSManager::fetchCancelled() { return tFetchCancel && tFetchCancel->cancelled(); }

// Runs one blocking step of a fetch. Without a cancel handle the exchange simply runs and abort is
// not used; with one, the handle gets both, so that a cancel can break off the exchange.
bool QXDNSManager::runFetchStep(const std::function<void()>& exchange, const std::function<void()>& abort) {
    if (!tFetchCancel) {
        exchange();
        return true;
    }
    return tFetchCancel->runAbortable(exchange, abort);
}

// Held while the list file is written and while it is packed, so that neither sees the other's
// work half done. Being static, it is shared by the managers of the process.
std::recursive_mutex QXDNSManager::g_mutex;

// ---- settings ----

QXDNSManager::Settings QXDNSManager::builtinSettings() {
    // Literals only: this may run during static initialisation of another unit.
    Settings s;
    s.dnsUrl = "https://config.quorvix.io/quorvix/server.json";
    s.dnsUrlHttps = s.dnsUrl;
    s.dnsIp = "https://config-alt.quorvix.io/quorvix/server.json";
    s.resolverDomain = "resolver.quorvix.io";
    s.resolverIp1 = "203.0.113.10";
    s.resolverIp2 = "203.0.113.11";
    s.tcpResolverAddress = "203.0.113.10";
    return s;
}

QXDNSManager::Settings QXDNSManager::defaultSettings() {
    std::lock_guard<std::mutex> lock(defaultsMutex());
    return defaultsStorage();
}

// Reaches managers constructed afterwards, since each copies the defaults in its constructor. For
// a living manager use setSettings().
void QXDNSManager::setDefaultSettings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(defaultsMutex());
    defaultsStorage() = settings;
}

// Returns a copy, so a fetch can work from one consistent set even if setSettings() runs
// meanwhile.
QXDNSManager::Settings QXDNSManager::settings() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSettings;
}

void QXDNSManager::setSettings(const Settings& settings) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSettings = settings;
}

// ---- model ----

std::string QXDNSManager::Host::getProtocol() const {
    // A protocol that contains "http" in any letter case is returned as written, so "HTTPS" stays
    // "HTTPS". Others, the empty string included, become "http".
    return lower(protocol).find("http") != std::string::npos ? protocol : "http";
}

std::string QXDNSManager::Host::toUrl() const {
    std::string url = getProtocol() + "://" + address();
    if (port != -1) url += ":" + std::to_string(port);
    return url;
}

bool QXDNSManager::isValidHost(const std::string& host, int32_t port) {
    // -1 stands for no port and passes; otherwise the range is 1 to 65535, so 0 is refused.
    if (port != -1 && (port < 1 || port > 65535)) return false;
    if (host.empty()) return false;
    unsigned char address[sizeof(in6_addr)];
    // A bracketed IPv6 address may carry a port. The size test sends "[]" on to the character
    // check below, which refuses it.
    if (host.front() == '[' && host.back() == ']' && host.size() > 2) {
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
    }
    if (host.find(':') != std::string::npos) {
        // Without brackets the end of an IPv6 address and the start of a port cannot be told
        // apart, so "::1" passes alone but not with port 443.
        return port == -1 && inet_pton(AF_INET6, host.c_str(), address) == 1;
    }
    for (char c : host) {
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for non-ASCII bytes.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// Returns a reference to the live list, so hold its mutex across steps that belong together.
// MONITOR shares the final return, which also covers values outside the enum.
QXDNSManager::HostList& QXDNSManager::DNSConfig::hosts(QXHostType kind) {
    switch (kind) {
        case RESOLVER:
            return resolverHosts;
        case TCP_RESOLVER:
            return tcpResolverHosts;
        case IM:
            return imHosts;
        case REST:
            return restHosts;
        case MONITOR:
            break;
    }
    return monitorHosts;
}

QXDNSManager::PriorityMap& QXDNSManager::DNSConfig::priorityMap(QXHostType kind) {
    switch (kind) {
        case RESOLVER:
            return resolverPriorityMap;
        case TCP_RESOLVER:
            return tcpResolverPriorityMap;
        case IM:
            return imPriorityMap;
        case REST:
            return restPriorityMap;
        case MONITOR:
            break;
    }
    return monitorPriorityMap;
}

// Empties the content but leaves validBefore and the rotation positions alone; whoever drops a
// list must deal with those as well.
void QXDNSManager::DNSConfig::reset() {
    enableDataReport = false;
    deployName.clear();
    fileVersion.clear();
    for (int k = RESOLVER; k <= MONITOR; ++k) {
        hosts(static_cast<QXHostType>(k)).clear();
        priorityMap(static_cast<QXHostType>(k)).clear();
    }
    urlChannelMap.clear();
}

void QXDNSManager::QXServingConfig::reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    servingType = 0;
    idleSeconds = 180;
    delaySeconds = 180;
}

// Changes the whole set under one lock, so a reader that takes the mutex does not mix old and new
// intervals.
void QXDNSManager::QXHeartbeatConfig::resetToListDefaults() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    configured = false;
    mobileDefaultInterval = 180000;
    mobileMinInterval = 30000;
    mobileMaxInterval = 270000;
    wifiDefaultInterval = 120000;
    wifiMinInterval = 30000;
    wifiMaxInterval = 270000;
}

// Returns the atomic itself, because nextHost() moves the position through it. Check validKind()
// first, since an unknown kind would get the monitor position.
std::atomic<int32_t>& QXDNSManager::rotationIndex(QXHostType kind) {
    switch (kind) {
        case RESOLVER:
            return resolverIndex;
        case TCP_RESOLVER:
            return tcpResolverIndex;
        case IM:
            return imIndex;
        case REST:
            return restIndex;
        case MONITOR:
            break;
    }
    return monitorIndex;
}

// ---- life cycle ----

QXDNSManager::QXDNSManager(QXConfigManager* manager, std::shared_ptr<QXAPClientManagerInterface> apClient)
    : configManager(manager),
      apClientManager(std::move(apClient)),
      apWaitTracker(std::make_shared<QXSemaphoreTracker>()),
      dnsTaskQueue(new QXTaskQueue(1, "TcpDnsTaskQueue"), QXTaskQueue::destroy),
      mSettings(defaultSettings()) {
    serverFilePath = (configManager ? configManager->workPath() : std::string()) + "/" + DNS_FILE;
    // Registered last, when the members that onReceiveDNSConfig() uses exist, as an answer may
    // arrive from here on.
    if (apClientManager) apClientManager->addListener(this);
}

QXDNSManager::~QXDNSManager() {
    if (dnsTaskQueue) dnsTaskQueue->clearTask();
    dnsTaskQueue.reset();
    // Releases a fetch that still waits for the access point; fetch() turns that outcome into 304.
    if (apWaitTracker->isWaiting(kWaitingIdentifier)) apWaitTracker->cancel(kWaitingIdentifier);
    // Unregistered before the members go, so no answer can arrive into a half-destroyed object.
    if (apClientManager) apClientManager->removeListener(this);
}

void QXDNSManager::addListener() {
    if (apClientManager) apClientManager->addListener(this);
}

void QXDNSManager::setLogInstance(protocol::LogSink* sink) { logSink = sink; }

// Missing options or private settings count as enabled. When this is false, checkDNS() does
// nothing and the host getters turn to getPrivateHost().
bool QXDNSManager::dnsEnabled() const {
    std::shared_ptr<QXChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
    std::shared_ptr<QXChatPrivateConfigs> priv = options ? options->privateConfigs() : nullptr;
    return priv ? priv->enableDnsConfig.load() : true;
}

bool QXDNSManager::parametersPresent() const {
    std::shared_ptr<QXChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
    return options && options->privateConfigs();
}

int32_t QXDNSManager::servingType() const {
    std::lock_guard<std::recursive_mutex> lock(servingConfig.mutex);
    return servingConfig.servingType;
}

void QXDNSManager::setServingType(int32_t type) {
    std::lock_guard<std::recursive_mutex> lock(servingConfig.mutex);
    servingConfig.servingType = type;
}

// Takes away the validity of the list, not the hosts: they stay in memory, but with validBefore at
// -1 the getters answer 304.
void QXDNSManager::clearDnsConfig() {
    QXLog::getInstance(0).getDebugLogStream() << "clearDnsConfig()";
    {
        // A store queued before this records no "dns_time" after it; nothing waits for the save queue,
        // so a logout does not wait behind a held save.
        std::lock_guard<std::mutex> lock(mStoredListClears->mutex);
        // These three steps share the mutex with storeList() and writeStoredList(). If a save was
        // queued at count 3, this makes it 4, and the save then finds the mismatch and leaves the
        // recorded "-1" alone.
        ++mStoredListClears->count;
        dnsConfig.validBefore = -1;
        if (configManager) configManager->setConfig(KEY_DNS_TIME, std::string("-1"));
    }
    tcpResolverIndex = 0;
    resolverIndex = 0;
    imIndex = 0;
    restIndex = 0;
    servingConfig.reset();
    heartbeatConfig.resetToListDefaults();
}

// A custom address also keeps fetch() from falling back to the TCP server.
bool QXDNSManager::isCustomDns() {
    std::shared_ptr<QXChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
    return options && !options->dnsURL().empty();
}

void QXDNSManager::urlChannelMapping(const Host& host) {
    if (host.domain.empty() && host.ip.empty()) return;
    // The key is "a.example:8443" with a port and "a.example" without one. getUrlChannel() needs
    // the same form to find it.
    std::string key = host.address();
    if (host.port != -1) key += ":" + std::to_string(host.port);
    dnsConfig.urlChannelMap.insert({key, host.channel});
}

std::string QXDNSManager::getUrlChannel(const std::string& key) {
    // Held until the value has been copied out, because the iterator must not outlive a change to
    // the map. An unknown key gives an empty string.
    std::lock_guard<std::recursive_mutex> lock(dnsConfig.urlChannelMap.mutex());
    auto it = dnsConfig.urlChannelMap.find(key);
    return it == dnsConfig.urlChannelMap.end() ? std::string() : it->second;
}

// ---- fetch ----

void QXDNSManager::storeList(const std::string& text, int64_t now) {
    // A shared copy of the counter goes into the queued save, so the save does not have to reach
    // through this manager for it.
    std::shared_ptr<StoredListClears> clears = mStoredListClears;
    const int64_t validBefore = now + kListLifetimeMs;
    uint64_t clearsBefore = 0;
    {
        // One step with a clear: a clear after it also outdates the stored validity this queues.
        std::lock_guard<std::mutex> lock(clears->mutex);
        clearsBefore = clears->count;
        dnsConfig.validBefore = validBefore;
    }
    QXLog::getInstance(0).getDebugLogStream() << "current time: " << now << "valid time: " << validBefore;
    if (!configManager) {
        // With no configuration there is no save queue and nowhere to record a validity, so the
        // file is written at once on this thread.
        writeStoredList(serverFilePath, text, validBefore, nullptr, nullptr, 0);
        return;
    }
    // The list in memory is what the login uses; the file only serves a later start, so the
    // write need not hold the fetch. Readers of the file settle pending writes first.
    QXConfigManager* config = configManager;
    // Path and text are captured by value, so the save does not depend on this manager still
    // existing. The configuration goes in as a raw pointer and must outlive the saves queued on
    // it.
    const std::string path = serverFilePath;
    config->addBackgroundSave([config, path, text, validBefore, clears, clearsBefore] {
        writeStoredList(path, text, validBefore, config, clears, clearsBefore);
    });
}

void QXDNSManager::writeStoredList(const std::string& path, const std::string& text, int64_t validBefore,
                                   QXConfigManager* config, const std::shared_ptr<StoredListClears>& clears,
                                   uint64_t clearsBefore) {
    bool written = false;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (out.is_open()) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Closed before the state is read: buffered bytes may reach the disk only now, so a
            // full disk can first show up here.
            out.close();
            written = !out.fail();
        }
    }
    if (!written) {
        // The list in memory stays usable; without the file a later start must fetch again.
        QXLog::getInstance(0).getErrorLogStream() << "write " << DNS_FILE << " failed: " << path;
        return;
    }
    if (config) {
        {
            // Starts out empty, so that the lock is taken only when a counter was passed.
            std::unique_lock<std::mutex> lock;
            if (clears) lock = std::unique_lock<std::mutex>(clears->mutex);
            // The list was cleared after this save was queued. The file stays, but no validity is
            // recorded for it.
            if (clears && clears->count != clearsBefore) return;
            // Recorded after the file has been written and closed, so a failed write adds no new
            // validity. Still under the counter's mutex, so a clear cannot slip in between the
            // test and this call.
            config->setConfig(KEY_DNS_TIME, QXTimeUtil::strTimestamp(validBefore));
        }
        // Done after the counter's mutex is released, so clearDnsConfig() does not wait for the
        // disk here.
        config->saveConfigs();
    }
}

// Call this before reading the file or "dns_time", and without holding g_mutex, which a pending
// write needs in order to finish.
void QXDNSManager::settleStoredList() {
    if (configManager) configManager->waitForBackgroundSaves();
}

// Counts the depth around fetch(). The counter is per thread, so a nested call gets 304 while
// other threads may still fetch at the same time.
std::shared_ptr<QXError> QXDNSManager::getDnsListFromServer(std::shared_ptr<QXRequestReport> report) {
    QXLog::getInstance(0).getDebugLogStream() << "getDnsListFromServer()";
    if (tFetchDepth > 0) {
        QXLog::getInstance(0).getErrorLogStream() << "getDnsListFromServer(): already fetching on this thread";
        return result(304);
    }
    ++tFetchDepth;
    std::shared_ptr<QXError> error = fetch(std::move(report));
    --tFetchDepth;
    return error;
}

// Tries the access point first, then up to two HTTP requests, then the TCP server unless a custom
// address is set. Cancellation is tested between the steps, and exits go through finish(), so a
// report created here is always closed.
std::shared_ptr<QXError> QXDNSManager::fetch(std::shared_ptr<QXRequestReport> report) {
    std::shared_ptr<QXError> error = result(0);
    dnsFromTcpServer = false;
    const std::shared_ptr<QXHttpCancel> cancel = fetchCancel();
    const int64_t start = monotonicMs();
    const Settings config = settings();
    bool ownReport = false;
    // A report passed in belongs to the caller, who finishes it; finish() sends only one that was
    // made here.
    if (!report) {
        report = std::make_shared<QXRequestReport>(QXReportEvent::REST_DNSLIST);
        ownReport = true;
    }
    // Once the login this fetch serves has logged out, nothing more starts and nothing is kept.
    auto ended = [&] {
        if (!fetchCancelled()) return false;
        QXLog::getInstance(0).getErrorLogStream() << "getDnsListFromServer(): cancelled";
        error = result(QXConfigManager::kFetchCancelled);
        return true;
    };
    auto finish = [&] {
        if (ownReport) {
            report->reportOperationInfo(monotonicMs() - start, error->mErrorCode, error->mDescription);
        }
        return error;
    };
    if (ended()) return finish();
    std::string url = buildUrl(false);
    std::string response;

    bool fromAccessPoint = false;
    if (apClientManager) {
        QXLog::getInstance(0).getDebugLogStream() << "use ap client to request dnsconfig";
        // If another fetch is already waiting under this key, its request serves both and no
        // second one is sent.
        if (!apWaitTracker->isWaiting(kWaitingIdentifier)) apClientManager->sendConfRequest();
        int value = -1;
        int waited = 1;
        // A cancel makes this fetch leave the wait; another fetch waiting for the same answer stays.
        std::atomic<bool> leave{false};
        // onReceiveDNSConfig() ends this wait, with value 0 once the list is parsed and stored, or
        // 1 when the answer was empty or did not parse.
        runFetchStep([&] { waited = apWaitTracker->wait(kWaitingIdentifier, value, config.apWaitMs, leave); },
                     [&] {
                         leave = true;
                         apWaitTracker->wake(kWaitingIdentifier);
                     });
        if (ended()) return finish();
        if (waited == 0) {
            if (value == 1) {
                QXLog::getInstance(0).getErrorLogStream()
                    << "Get empty dnsconfig from ap server!Use http request again";
            } else if (value == 0) {
                QXLog::getInstance(0).getDebugLogStream() << "Get dnsconfig from ap success";
                // The listener has already shuffled and stored the list, so the HTTP part,
                // including its store step, is passed over and error stays 0.
                fromAccessPoint = true;
            }
        } else if (waited == 2) {
            // Cancelled by destruction: nothing was fetched.
            error = result(304);
            // Nothing came from the access point here; the flag is set only to keep the HTTP part
            // from running.
            fromAccessPoint = true;
        }
    }

    if (!fromAccessPoint) {
        // A bad status switches the second attempt to the alternate address. A good status with a
        // body that does not parse repeats the same address.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (ended()) return finish();
            QXHttpRequest request(url, QXVector<std::string>(), QXMap<std::string, QXAttributeValue>(),
                                  config.httpTimeoutSeconds);
            if (cancel) request.setCancel(cancel);
            std::string body;
            long long status = request.perform(body);
            QXLog::getInstance(0).getDebugLogStream() << attempt << " time retry";
            report->requestCollectRestEvent("Rest_ServerDnsList", attempt, request.httpTimeSpent(),
                                            static_cast<int32_t>(status), request.getErrorDesc(), url,
                                            request.httpMethod());
            if (ended()) return finish();
            if (status < 200 || status > 299) {
                QXLog::getInstance(0).getErrorLogStream()
                    << "getDnsListFromServer code: " << status << " response: " << body;
                url = buildUrl(true);
                // Separates a server that was not reached from one that refused: -3, 404 and 408
                // give 300, while 500 or 403 give 304.
                bool unreachable = (status >= -5 && status <= -2) || status == 408 || status == 404;
                error = result(unreachable ? 300 : 304, request.getErrorDesc());
                continue;
            }
            QXLog::getInstance(0).getDebugLogStream() << "DNS List size: " << body.size();
            response = body;
            error = parseDnsServer(body, false);
            if (error->mErrorCode == 0) break;
        }

        // The body may have been useless although HTTP worked, so this depends on the parse result
        // as well as on the status.
        if (!isCustomDns() && error->mErrorCode != 0) {
            if (ended()) return finish();
            error = getDnsListFromTCPServer(response, report);
            if (ended()) return finish();
            if (error->mErrorCode == 0) {
                dnsFromTcpServer = true;
                QXLog::getInstance(0).getDebugLogStream() << "got dns from tcp server, dns maybe hijacked";
            }
        }

        if (error->mErrorCode == 0) {
            auto keep = [&] {
                // Shuffled before it is stored as valid, so that positions start at the front of
                // the new order.
                randomOffer();
                storeList(response, QXTimeUtil::intTimestamp());
            };
            // Stored in one step with the cancel: a list that comes as its login ends is not kept.
            if (!QXHttpCancel::runUnlessCancelled(cancel, keep)) {
                // Parsed already: the list in memory is nobody's, so none counts as held.
                dnsConfig.validBefore = -1;
                dnsFromTcpServer = false;
                // Called for its effect: it replaces the success in error with the cancelled code
                // that finish() returns.
                ended();
            }
        }
    }

    return finish();
}

// Prefers a resolver from the list in memory, then the custom address, then the built-in settings.
// With useAlternate it passes over the resolver used last, or takes dnsIp in place of the default
// address.
std::string QXDNSManager::buildUrl(bool useAlternate) {
    std::shared_ptr<QXChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
    const bool httpsOnly = options && options->usingHttpsOnly.load();
    const Settings config = settings();
    std::string url;
    bool taken = false;

    if (dnsConfig.validBefore.load() != -1) {
        // Held across the loop so that n stays true. getHost() locks the same mutex again, which
        // works because it is recursive.
        std::lock_guard<std::recursive_mutex> lock(dnsConfig.resolverHosts.mutex());
        const int n = static_cast<int>(dnsConfig.resolverHosts.size());
        Host candidate;
        // The alternate search starts one step on: with 3 resolvers and position 1, position 2 is
        // tried first. With a single resolver the loop does not run and the settings below are
        // used.
        for (int i = useAlternate ? 1 : 0; i < n; ++i) {
            getHost(RESOLVER, candidate, (resolverIndex.load() + i) % n);
            if (httpsOnly && candidate.getProtocol() == "http") continue;
            resolverIndex = (resolverIndex.load() + i) % n;
            // If getHost() refuses, for instance with serving type 2, the candidate stays empty
            // and is not taken.
            if (!candidate.address().empty()) {
                taken = true;
                break;
            }
        }
        if (taken) {
            url = candidate.toUrl() + "/" + DEPLOYID + "/" + DNS_FILE;
            QXLog::getInstance(0).getLogStream() << "buildUrl(): use resolver";
        }
    }

    if (!taken) {
        std::string custom = options ? options->dnsURL() : std::string();
        if (!custom.empty()) {
            QXLog::getInstance(0).getLogStream() << "buildUrl(): use custom dns";
            // Returned as configured, without the query parameters added below, and the same for
            // both attempts.
            return custom;
        }
        if (useAlternate) {
            url = config.dnsIp;
            QXLog::getInstance(0).getLogStream() << "buildUrl(): use default ip address";
        } else {
            url = httpsOnly ? config.dnsUrlHttps : config.dnsUrl;
            QXLog::getInstance(0).getLogStream() << "buildUrl(): use default address";
        }
    }

    std::string sdkVersion = configManager ? configManager->sdkVersion() : MSYNC_VERSION;
    std::string appKey = configManager ? configManager->appKey() : std::string();
    std::string fileVersion;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        fileVersion = dnsConfig.fileVersion;
    }
    // The app key is encoded because a character such as '#' would otherwise end the query:
    // "org#app" is sent as "org%23app".
    url += "?" + VERSION + "=" + sdkVersion + "&" + APPKEY + "=" + url_encode(appKey) + "&" + DNS_VERSION + "=" +
           fileVersion;
    QXLog::getInstance(0).getLogStream() << "buildUrl(): " << url;
    return url;
}

std::string QXDNSManager::url_encode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned, so that the shift gives a table index from 0 to 15 for bytes above 0x7F too. '#'
    // is 0x23, which gives digits 2 and 3.
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Receives the access point's answer and completes the work itself: parse, shuffle, store, then
// release a waiting fetch. The caller of sendConfRequest() never sees the text.
void QXDNSManager::onReceiveDNSConfig(const std::string& conf) {
    QXLog::getInstance(0).getDebugLogStream() << "onReceiveDNSConfig\xEF\xBC\x8C length:" << conf.size();
    const int64_t now = QXTimeUtil::intTimestamp();
    if (!conf.empty() && parseDnsServer(conf, false)->mErrorCode == 0) {
        randomOffer();
        storeList(conf, now);
        // Sent after the store, so a fetch that wakes finds the new list in place.
        apWaitTracker->notify(kWaitingIdentifier, 0);
        bool report;
        {
            // The flag is copied under the lock and passed on after it, so the client is not
            // called with mMutex held.
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            report = dnsConfig.enableDataReport;
        }
        if (apClientManager) apClientManager->enableDataReport(report);
    } else {
        // Sends a waiting fetch on to HTTP.
        apWaitTracker->notify(kWaitingIdentifier, 1);
    }
}

// Makes sure a list is at hand and may block on a download. It returns nothing, so callers look at
// validBefore afterwards to learn whether there is a list.
void QXDNSManager::checkDNS() {
    QXLog::getInstance(0).getDebugLogStream() << "QXSessionManager::checkDNS()";
    if ((configManager && configManager->sandbox()) || !dnsEnabled()) {
        QXLog::getInstance(0).getDebugLogStream() << "QXSessionManager::checkDNS(), dns is not enabled";
        return;
    }
    const int64_t now = QXTimeUtil::intTimestamp();
    const int64_t validBefore = dnsConfig.validBefore.load();
    // The usual quick way out: the list in memory has not yet expired.
    if (validBefore != -1 && now < validBefore) return;

    std::string stored;
    settleStoredList();  // "dns_time" is recorded once the file is written
    if (configManager) configManager->getConfig<std::string>(KEY_DNS_TIME, stored);
    QXLog::getInstance(0).getDebugLogStream() << "valid_time: " << stored;
    // "-1" is what clearDnsConfig() records, and it counts as nothing stored.
    if (!stored.empty() && stored != "-1") {
        dnsConfig.validBefore = QXStringUtil::convertFromString<long long>(stored);
        QXLog::getInstance(0).getDebugLogStream() << "current time: " << QXTimeUtil::intTimestamp()
                                                  << "validBefore: " << dnsConfig.validBefore.load();
        // With a stored time of 5000, a now of 6000 downloads again while 4000 goes on to the
        // local file. An equal time still uses the file.
        if (now > dnsConfig.validBefore.load()) {
            QXLog::getInstance(0).getDebugLogStream() << "QXSessionManager::checkDNS(), expired, download again";
            getDnsListFromServer(nullptr);
            return;
        }
        QXLog::getInstance(0).getDebugLogStream() << "QXSessionManager::checkDNS(), use local dnsconfig file";
        std::shared_ptr<QXError> loaded = getDnsListFromLocal();
        QXLog::getInstance(0).getDebugLogStream() << "checkDNS finished";
        if (loaded->mErrorCode == 0) return;
        // The stored copy is gone or unusable: trusting "dns_time" would leave no hosts for a day.
        QXLog::getInstance(0).getErrorLogStream() << "checkDNS(): local dnsconfig unusable, download again";
        dnsConfig.validBefore = -1;
        if (configManager) configManager->setConfig(KEY_DNS_TIME, std::string("-1"));
        getDnsListFromServer(nullptr);
        return;
    }
    QXLog::getInstance(0).getLogStream() << "no saved dns list, download it";
    getDnsListFromServer(nullptr);
}

void QXDNSManager::randomOffer() {
    QXLog::getInstance(0).getDebugLogStream() << "ranomOffer";
    // Old positions refer to the previous order and perhaps to a longer list, so these go back to
    // the front.
    tcpResolverIndex = 0;
    resolverIndex = 0;
    imIndex = 0;
    restIndex = 0;
    for (int k = RESOLVER; k <= MONITOR; ++k) {
        QXHostType kind = static_cast<QXHostType>(k);
        randomServers(dnsConfig.hosts(kind));
        PriorityMap& groups = dnsConfig.priorityMap(kind);
        // The map is locked first and the group list inside it second, the same order as in
        // getHostWithPriority(). Reversing it in one place could deadlock the two.
        std::lock_guard<std::recursive_mutex> lock(groups.mutex());
        for (auto it = groups.begin(); it != groups.end(); ++it) randomServers(it->second);
    }
}

std::string QXDNSManager::compress2GZfile(const std::string& path) {
    // Must come before g_mutex is taken: the pending write needs that mutex too, so waiting with
    // it held could block both.
    settleStoredList();
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (QXPathUtil::isFileExist(serverFilePath)) {
        QXFileCompressor compressor;
        if (compressor.createGZFile(path)) {
            compressor.addFileToGZ(serverFilePath);
            compressor.closeGZFile();
        }
    }
    // The path comes back even when there was no file to pack, so it is no proof that an archive
    // exists.
    return path;
}

std::shared_ptr<QXError> QXDNSManager::getDnsListFromLocal() {
    QXLog::getInstance(0).getDebugLogStream() << "getDnsListFromLocal()";
    settleStoredList();
    // 400 tells that there is no stored file; checkDNS() answers any failure here with a download.
    if (!QXPathUtil::isFileExist(serverFilePath)) return result(400);
    std::shared_ptr<QXError> error = parseDnsServer("", true);
    if (error->mErrorCode == 0) randomOffer();
    return error;
}

// Parses alone: unlike getDnsListFromLocal() it neither waits for pending saves nor shuffles the
// hosts afterwards.
std::shared_ptr<QXError> QXDNSManager::LoadDNSConfig() {
    QXLog::getInstance(0).getDebugLogStream() << "LoadDNSConfig()";
    return parseDnsServer("", true);
}

// ---- host selection ----

std::shared_ptr<QXError> QXDNSManager::getHost(QXHostType kind, Host& out, int index) {
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getHost: type: " << static_cast<int>(kind);
    if (!validKind(kind)) return result(304);
    if (!dnsEnabled()) return getPrivateHost(kind, out);
    // Serving type 2 refuses even when a good list is held, with a code of its own: 305 instead of
    // 304.
    if (servingType() == 2) {
        QXLog::getInstance(0).getErrorLogStream() << "QXDNSManager::getCurrentHost: Serving is disabled";
        return result(305);
    }
    if (dnsConfig.validBefore.load() == -1) return result(304);

    HostList& list = dnsConfig.hosts(kind);
    Host chosen;
    bool found = false;
    {
        // The host is copied out under the lock, so the list may be replaced while the copy is
        // being logged and checked.
        std::lock_guard<std::recursive_mutex> lock(list.mutex());
        if (index >= 0 && static_cast<size_t>(index) < list.size()) {
            chosen = list[static_cast<size_t>(index)];
            found = true;
        }
    }
    if (!found) {
        // Leave the caller's record alone rather than report its old host as chosen.
        QXLog::getInstance(0).getErrorLogStream() << "host in dnsconfig is invalid";
        return result(304);
    }
    out = chosen;
    QXLog::getInstance(0).getLogStream() << "current host: domain: " << out.address() << " port: " << out.port;
    if (out.address().empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "host in dnsconfig is invalid";
        return result(304);
    }
    return result(0);
}

std::shared_ptr<QXError> QXDNSManager::getCurrentHost(QXHostType kind, Host& out, bool checkDns) {
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getCurrentHost: type: " << static_cast<int>(kind);
    if (!parametersPresent()) {
        QXLog::getInstance(0).getErrorLogStream() << "QXDNSManager::getCurrentHost: has parameters are null";
        return result(1);
    }
    // Tested before the kind and before checkDNS(), so private settings never lead to a download.
    if (!dnsEnabled()) return getPrivateHost(kind, out);
    if (!validKind(kind)) return result(304);
    if (checkDns) checkDNS();
    // Reads the position without moving it, so repeated calls name the same host until nextHost()
    // or a new list changes it.
    return getHost(kind, out, rotationIndex(kind).load());
}

std::shared_ptr<QXError> QXDNSManager::getNextAvailableHost(QXHostType kind, Host& out, bool checkDns) {
    return nextHost(kind, out, checkDns, true);
}

// Moves the rotation one step on and returns the host there. With allowFetch, running past the end
// downloads a new list, so the call may block.
std::shared_ptr<QXError> QXDNSManager::nextHost(QXHostType kind, Host& out, bool checkDns, bool allowFetch) {
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getNextAvailableHost: type: "
                                              << static_cast<int>(kind);
    if (!dnsEnabled()) return getPrivateHost(kind, out);
    if (!validKind(kind)) return result(304);
    if (checkDns) checkDNS();
    if (dnsConfig.validBefore.load() == -1) return result(304);

    std::atomic<int32_t>& position = rotationIndex(kind);
    int32_t next = position.load() + 1;
    // With 3 hosts, positions 0 and 1 lead to 1 and 2, and position 2 gives 3, which is past the
    // end. An empty list always lands here.
    if (next < 0 || static_cast<size_t>(next) >= dnsConfig.hosts(kind).size()) {
        next = 0;
        // Set before the download, so that a failed fetch still leaves the rotation at the front.
        position = 0;
        if (allowFetch) {
            QXLog::getInstance(0).getLogStream() << "tried all candidates, download again";
            std::shared_ptr<QXError> fetched = getDnsListFromServer(nullptr);
            if (fetched->mErrorCode != 0) return fetched;
            // Read again because the shuffle after a fetch resets positions, and another thread
            // may have moved this one since.
            next = position.load();
        }
    }
    position = next;
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getNextAvailableHost: new index: " << next;
    return getHost(kind, out, next);
}

// Picks the first host of the priority group without touching the rotation position. The choice
// varies between lists because randomOffer() shuffles each group.
std::shared_ptr<QXError> QXDNSManager::getHostWithPriority(int priority, QXHostType kind, Host& out, bool checkDns) {
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getHostWithPriority, priority: " << priority
                                              << " : type: " << static_cast<int>(kind);
    if (!parametersPresent()) {
        QXLog::getInstance(0).getErrorLogStream() << "QXDNSManager::getCurrentHost: has parameters are null";
        return result(1);
    }
    if (!dnsEnabled()) return getPrivateHost(kind, out);
    if (!validKind(kind)) return result(304);
    if (checkDns) checkDNS();
    if (servingType() == 2) {
        QXLog::getInstance(0).getErrorLogStream() << "QXDNSManager::getCurrentHost: Serving is disabled";
        return result(305);
    }
    if (dnsConfig.validBefore.load() == -1) return result(304);

    Host chosen;
    bool found = false;
    {
        PriorityMap& groups = dnsConfig.priorityMap(kind);
        std::lock_guard<std::recursive_mutex> lock(groups.mutex());
        auto it = groups.find(priority);
        if (it != groups.end()) {
            std::lock_guard<std::recursive_mutex> inner(it->second.mutex());
            if (!it->second.empty()) {
                chosen = it->second[0];
                found = true;
            }
        }
    }
    if (!found) {
        QXLog::getInstance(0).getErrorLogStream() << "no " << kindName(kind) << " host with priority, using next host";
        // A missing or empty group falls back to the plain rotation, which moves the position and
        // may download a new list.
        return getNextAvailableHost(kind, out, true);
    }
    out = chosen;
    QXLog::getInstance(0).getLogStream() << "current host: domain: " << out.address() << " port: " << out.port;
    if (out.address().empty()) {
        QXLog::getInstance(0).getErrorLogStream() << "host in dnsconfig is invalid";
        return result(304);
    }
    return result(0);
}

std::shared_ptr<QXError> QXDNSManager::getHttpsRestHost(Host& out, bool skipCurrent, bool checkDns) {
    if (!dnsEnabled()) return getPrivateRestHost(out);
    if (checkDns) checkDNS();
    if (dnsConfig.validBefore.load() == -1) return result(304);
    // takeHttpsHost() works on the live list by reference, so the lock covers its whole walk.
    std::lock_guard<std::recursive_mutex> lock(dnsConfig.restHosts.mutex());
    takeHttpsHost(dnsConfig.restHosts, skipCurrent ? 1 : 0, restIndex, out);
    return result(0);
}

std::shared_ptr<QXError> QXDNSManager::getHttpsHostWithPriority(Host& out, int priority, bool checkDns) {
    if (!dnsEnabled()) return getPrivateRestHost(out);
    if (checkDns) checkDNS();
    if (dnsConfig.validBefore.load() == -1) return result(304);

    // The group is copied so that the walk below runs without the map's lock.
    HostList snapshot;
    bool haveGroup = false;
    {
        std::lock_guard<std::recursive_mutex> lock(dnsConfig.restPriorityMap.mutex());
        auto it = dnsConfig.restPriorityMap.find(priority);
        if (it != dnsConfig.restPriorityMap.end() && !it->second.empty()) {
            snapshot = it->second;
            haveGroup = true;
        }
    }
    if (!haveGroup) {
        QXLog::getInstance(0).getErrorLogStream() << "no https host with priority, using next host";
        // checkDNS() has already run if it was asked for, hence false; reaching the end of the
        // rotation may still cause a download.
        return getNextAvailableHost(REST, out, false);
    }
    takeHttpsHost(snapshot, 0, restIndex, out);
    return result(0);
}

std::shared_ptr<QXError> QXDNSManager::getPrivateRestHost(Host& out) {
    // Filled in place of out, so the caller's record stays as it was on failure. Failure is
    // reported as 1, whatever code getPrivateHost() gave.
    Host host;
    std::shared_ptr<QXError> error = getPrivateHost(REST, host);
    if (error->mErrorCode == 0) {
        out = host;
        return error;
    }
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getHttpsRestHost error";
    return result(1);
}

// Builds a host from the private configuration, without any list. For REST the configured text is
// split once and kept in privateRestHost for later calls.
std::shared_ptr<QXError> QXDNSManager::getPrivateHost(QXHostType kind, Host& out) {
    std::shared_ptr<QXChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
    std::shared_ptr<QXChatPrivateConfigs> priv = options ? options->privateConfigs() : nullptr;
    if (!priv) return result(304);

    switch (kind) {
        case RESOLVER:
            out.ip = priv->resolverServer();
            break;
        case IM:
            out.ip = priv->chatServer();
            out.port = priv->chatPort.load();
            break;
        case REST: {
            std::string text = priv->restServer();
            // privateRestHost is shared by callers, so it is compared, rebuilt and copied out
            // under one lock.
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            bool reuse = !privateRestHost.ip.empty() && privateRestHost.toUrl().find(text) != std::string::npos;
            if (!reuse) {
                privateRestHost = Host();
                std::string rest = text;
                if (rest.compare(0, 8, "https://") == 0) {
                    privateRestHost.protocol = "https";
                    rest = rest.substr(8);
                } else if (rest.compare(0, 7, "http://") == 0) {
                    privateRestHost.protocol = "http";
                    rest = rest.substr(7);
                }
                size_t colon = rest.find(':');
                if (colon == std::string::npos) {
                    privateRestHost.ip = rest;
                } else if (rest.find(':', colon + 1) == std::string::npos) {
                    privateRestHost.ip = rest.substr(0, colon);
                    privateRestHost.port = leadingNumber(rest.substr(colon + 1));
                }
            }
            out.ip = privateRestHost.ip;
            out.protocol = privateRestHost.protocol;
            out.port = privateRestHost.port;
            break;
        }
        case TCP_RESOLVER:
        case MONITOR:
            break;
    }
    return result(out.address().empty() ? 304 : 0);
}

// Shuffles by drawing hosts from a pool at random until it is empty. A, B, C with draws 2, 0, 0
// becomes C, A, B. The lock spans it all, so a reader that locks does not see the list half
// filled.
void QXDNSManager::randomServers(HostList& list) {
    std::lock_guard<std::recursive_mutex> lock(list.mutex());
    std::vector<Host> pool;
    pool.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) pool.push_back(std::move(list[i]));
    list.clear();
    while (!pool.empty()) {
        // The result is used directly as an index, so it must lie between 0 and the pool size less
        // one.
        const int32_t r = QXUtil::getRandom(static_cast<int32_t>(pool.size()));
        list.push_back(std::move(pool[static_cast<size_t>(r)]));
        pool.erase(pool.begin() + r);
    }
}

// Runs checkDNS() first so that the flag is read after a due refresh, which means this getter can
// block on a download.
bool QXDNSManager::isEnabledGCM() {
    checkDNS();
    QXLog::getInstance(0).getDebugLogStream() << "isEnabledGCM: " << (gcmEnabled.load() ? 1 : 0);
    return gcmEnabled.load();
}

}  // namespace quorvix

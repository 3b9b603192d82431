/*
 * Lets the managers of a process share one engine: a run loop on thread "ap", an access-point
 * client and a reporting link. init() starts the engine if access points are configured and queues
 * a configuration request; the answer arrives in onPacket, which hands it to the newest live
 * manager and so to that manager's listeners. Until teardown has joined "ap", the client and link
 * handles are used only in tasks and callbacks on that thread. The reporting link needs the
 * application id from the configuration answer, so enabling reports comes after it. The last
 * manager's destructor takes the engine down, while process exit has a bounded stop of its own.
 */
#include "bridges/qxapclientmanager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <vector>

#include "bridges/qxbridgetiming.h"
#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "engine/facilities/rte_argus.h"
#include "engine/rtc_core/runloop.h"
#include "engine/runtime/commons/packet.h"
#include "engine/runtime/rte_thread.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/rte_kltp.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "src/qxtaskqueue.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxtimer.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

constexpr size_t kMaxResolved = 20;
constexpr int kConfRequestUri = 31;
constexpr int kConfAnswerUri = 32;

// The process's one engine side: run loop, thread "ap", facility, access-point client and reporting link. The live
// managers share it; the last one released stops and frees it, and a later manager starts it afresh. The handles
// after `facility` are touched only on "ap".
struct Globals {
    std::mutex mutex;  // guards `live`, `current` and the callbacks' use of it
    std::vector<QXAPClientManager*> live;  // oldest first
    QXAPClientManager* current = nullptr;  // the newest live manager: it hears the engine's callbacks
    std::mutex lifeMutex;  // held through a manager's arrival and the last one's teardown; guards `managers`
    int managers = 0;
    std::mutex setupMutex;  // guards the run loop, the thread, the facility, `exited` and `releasing`
    bool exited = false;  // the exit hook stopped "ap": nothing is torn down after that
    bool releasing = false;  // the last manager's teardown is stopping and joining "ap"
    std::condition_variable released;
    std::unique_ptr<rte::Runloop> runloop;
    rte_thread_t* thread = nullptr;
    rte_facility_delegate_t* facility = nullptr;
    // Written before "ap" is created and only read on it afterwards, so it needs no lock there.
    std::string region;
    rte_ap_client_factory_t* apFactory = nullptr;
    rte_ap_client_t* apClient = nullptr;
    rte_kltp_factory_t* transportFactory = nullptr;
    rte_argus_t* argus = nullptr;
    // 1 while the reporting link is up, otherwise 0. Atomic because sendDataReport reads it on the
    // caller's thread.
    std::atomic<int> linkState{0};
    std::atomic<bool> engineLog{true};
};

// Never destroyed: the engine thread may still run while the process exits.
Globals& g() {
    static Globals* globals = new Globals();
    return *globals;
}

void debugLog(const std::string& text) { QXLog::getInstance(0).getDebugLogStream() << text; }
void errorLog(const std::string& text) { QXLog::getInstance(0).getErrorLogStream() << text; }

// Refused until "ap" runs: a task queued on a loop nobody runs would never run nor be freed.
bool post(std::function<void()> task) {
    // The lock keeps the run loop from being reset between the test and the post. It is not
    // recursive, so a caller must not hold setupMutex.
    std::lock_guard<std::mutex> lock(g().setupMutex);
    return g().runloop && g().thread && g().runloop->PostTaskTail(std::move(task));
}

// Access points come only from the deployment: with none, the engine side never starts.
bool accessPointsConfigured() {
    const kelto::DeploymentSettings& settings = kelto::DeploymentSettings::Get();
    return !settings.embedded_ips.empty() || !settings.ap_host_names.empty();
}

void engineLogEnable(rte_facility_delegate_t*, int enable) { g().engineLog = enable != 0; }

void engineLogWrite(rte_facility_delegate_t*, rte_tp_log_level_t, const char* format, va_list args) {
    if (!g().engineLog) return;
    // Longer engine messages are cut to 511 characters plus the terminator.
    char line[512];
    std::vsnprintf(line, sizeof(line), format, args);
    debugLog(line);
}

// At process exit "ap" stops and is joined before any global goes; what it owned stays, unreleased. Both waits are
// bounded like the core's exit stop: "ap" still busy after the limit is let go rather than holding the exit.
void stopAtExit() {
    rte_thread_t* thread = nullptr;
    rte_runloop_t* loop = nullptr;
    {
        // A last manager's teardown in progress joins "ap" itself.
        std::unique_lock<std::mutex> lock(g().setupMutex);
        if (!g().released.wait_for(lock, kExitStopLimit, [] { return !g().releasing; })) {
            errorLog("thread \"ap\" still being released at exit");
            return;
        }
        // From here releaseEngine returns without doing anything, and with the thread pointer
        // cleared below, post refuses new tasks.
        g().exited = true;
        thread = g().thread;
        loop = g().runloop ? g().runloop->loop() : nullptr;
        g().thread = nullptr;
    }
    if (!thread || !loop) return;
    // Posted to the front, so the stop overtakes tasks still waiting in the queue instead of
    // running them during exit.
    rte_runloop_post_task_front(loop, [](void* l, void*) { rte_runloop_stop(static_cast<rte_runloop_t*>(l)); }, loop,
                                nullptr);
    if (rte_thread_join(thread, kExitStopLimit.count()) != 0) {
        rte_thread_detach(thread);
        errorLog("thread \"ap\" still busy at exit");
    }
}

void runLoopThread(void* loop) {
    debugLog("start run loop");
    rte_runloop_run(static_cast<rte_runloop_t*>(loop));
    // The join returns when this routine does, before the thread's own exit handlers run: the crypto library's
    // per-thread state goes now, not concurrently with its process-wide clean-up at exit.
    OPENSSL_thread_stop();
}

// Access-point callbacks.
void onNeedReinit(rte_ap_client_t*, void*) {
    debugLog("__on_need_reinit");
    // Held across init so that the manager cannot finish its destructor meanwhile. init takes
    // setupMutex and then mMutex inside this lock, so code holding either of those must not take
    // g().mutex.
    std::lock_guard<std::mutex> lock(g().mutex);
    if (g().current) g().current->init(g().current->appKey(), "GLOBAL");
}

void onTimeout(rte_ap_client_t*, void*) { debugLog("__on_timeout"); }

void onPacket(rte_ap_client_t*, const rte_ap_client_generic_resp_t* resp, int* done, void*) {
    debugLog("__on_packet uri:" + std::to_string(resp->uri));
    *done = 1;
    if (resp->uri != kConfAnswerUri) return;
    kelto::commons::unpacker u(resp->body, resp->body_length);
    uint32_t code = 0;
    std::string conf;
    std::map<uint32_t, std::string> extra;
    // Two leading 16-bit values are skipped, as confRequestBody also puts two in front of its
    // fields.
    u.pop<uint16_t>();
    u.pop<uint16_t>();
    u >> code >> conf >> extra;
    // One test after all the reads covers them all; none of the values is used before it.
    if (u.failed()) {
        errorLog("QuorvixConfResponse malformed, length:" + std::to_string(resp->body_length));
        return;
    }
    debugLog("QuorvixConfResponse code:" + std::to_string(code));
    std::lock_guard<std::mutex> lock(g().mutex);
    if (!g().current) return;
    // Stored before the listeners hear of the configuration, so one that enables reports from its
    // callback finds them. A missing entry reads as an empty string, and an empty application id
    // makes initArgus refuse.
    g().current->setReportParameters(QXStringUtil::convertFromString<int>(extra[1]), extra[2]);
    g().current->onReceiveConf(conf);
}

const rte_ap_client_callbacks_t kApCallbacks = {onNeedReinit, onTimeout, onPacket};

// Reporting-link callbacks.
void onArgusConnect(rte_argus_t*, bool ok, void*) {
    debugLog(std::string("__argus_on_connect:") + (ok ? "1" : "0"));
    // Set before the listeners are told, so a report sent from their callback is accepted.
    if (ok) g().linkState = 1;
    std::lock_guard<std::mutex> lock(g().mutex);
    if (!g().current) return;
    if (ok) {
        g().current->notifyArgusConnect();
    } else {
        g().current->reconnectArgus();
    }
}

void onArgusDisconnect(rte_argus_t*, void*) {
    debugLog("__argus_on_disconnect");
    g().linkState = 0;
    std::lock_guard<std::mutex> lock(g().mutex);
    if (g().current) g().current->notifyArgusDisconnect();
}

void onArgusResp(rte_argus_t*, int result, uint32_t seq, uint32_t rtt, void*) {
    debugLog("__argus_on_resp seq:" + std::to_string(seq) + " rtt:" + std::to_string(rtt));
    std::lock_guard<std::mutex> lock(g().mutex);
    if (!g().current) return;
    // Only result 1 is reported to the listeners as an answer; other results are just logged. The
    // sequence number is the one given to sendDataReport, cast back to int.
    if (result == 1) {
        g().current->notifyArgusResponse(static_cast<int>(seq));
    } else {
        errorLog("__argus_on_resp failed!! seq:" + std::to_string(seq) + " rtt:" + std::to_string(rtt) +
                 " result:" + std::to_string(result));
    }
}

void onArgusError(rte_argus_t*, int error, void*) {
    debugLog("__argus_on_error error:" + std::to_string(error));
    std::lock_guard<std::mutex> lock(g().mutex);
    if (g().current) g().current->reconnectArgus();
}

const rte_argus_callbacks_t kArgusCallbacks = {onArgusConnect, onArgusDisconnect, onArgusResp, onArgusError};

// On "ap": connects the reporting link to the region's edges; false when that cannot start.
bool connectArgus() {
    if (!g().argus) return false;
    rte_argus_connect_config_t config{};
    config.area = g().region.c_str();
    return rte_argus_connect(g().argus, &config) == 0;
}

std::string confRequestBody(const std::string& appKey) {
    kelto::commons::packer p;
    p << uint16_t(0) << uint16_t(kConfRequestUri) << appKey << appKey << std::map<uint32_t, std::string>();
    p.pack();
    // The length is passed explicitly because the packed bytes can contain zeros: 31 as a 16-bit
    // value has a zero byte.
    return std::string(p.data(), p.length());
}

}  // namespace

// One host-name lookup's outcome, registered before the lookup is posted.
struct QXAPClientManager::LookupWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int value = -1;

    // Called by the lookup when it ends, or by the manager's destructor to cut the wait short with
    // -1.
    void notify(int v) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        value = v;
        cv.notify_all();
    }
};

QXAPClientManager::QXAPClientManager(const std::string& workPath)
    : mWorkPath(workPath),
      mReconnectTimer(new QXTimer(-1, nullptr, false)),
      mResolveQueue(new QXTaskQueue(1, "embedAPDomain"), QXTaskQueue::destroy),
      mLookupQueue(new QXTaskQueue(1, "parseDnsDomain"), QXTaskQueue::destroy) {
    // A manager created during the last one's teardown waits here until that is complete, then
    // finds no run loop and makes a new one.
    std::lock_guard<std::mutex> life(g().lifeMutex);
    ++g().managers;
    {
        std::lock_guard<std::mutex> lock(g().setupMutex);
        // The loop is only created here; nothing runs it until initFacility starts the thread, and
        // until then post refuses tasks.
        if (!g().runloop) g().runloop = rte::Runloop::Create("event2");
    }
    std::lock_guard<std::mutex> lock(g().mutex);
    g().live.push_back(this);
    g().current = this;
}

QXAPClientManager::~QXAPClientManager() {
    // Set before looking for a wait to wake. embedAPDomain does the reverse, registering its wait
    // and then reading the flag, so either this side finds the wait or that side sees the flag,
    // and destruction is not held up by the full lookup timeout.
    mDestroying = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mLookupWait) mLookupWait->notify(-1);
    }
    // This queue goes first because its tasks add work to the lookup queue.
    mResolveQueue.reset();
    // A lookup finishing later would post behind the run loop's stop.
    mLookupQueue.reset();
    if (mReconnectTimer->isRunning()) mReconnectTimer->cancel();
    {
        // The engine's callbacks go to the newest manager still alive.
        std::lock_guard<std::mutex> lock(g().mutex);
        // With A, B and C live in that order, destroying C makes B current, while destroying A
        // leaves C in place.
        g().live.erase(std::remove(g().live.begin(), g().live.end(), this), g().live.end());
        if (g().current == this) g().current = g().live.empty() ? nullptr : g().live.back();
    }
    // For the last manager the lock is kept through releaseEngine, so no new manager can start
    // using an engine that is being taken apart.
    std::unique_lock<std::mutex> life(g().lifeMutex);
    if (--g().managers == 0) {
        releaseEngine();
    } else {
        life.unlock();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
        mListeners.clear();
    }
}

// The last manager's release: the engine side is the process's, so it goes only with no manager left.
void QXAPClientManager::releaseEngine() {
    {
        std::lock_guard<std::mutex> lock(g().setupMutex);
        if (g().exited) return;
        // Tells stopAtExit to wait for this teardown rather than join the same thread a second
        // time.
        g().releasing = true;
    }
    // Queues the destruction of the link, the client and its factory on "ap", ahead of the stop
    // posted below.
    clear();
    // The run loop stops behind the clean-up; then the process's engine side is reset, so a later manager starts
    // a fresh loop and facility.
    rte_thread_t* thread = nullptr;
    rte_runloop_t* loop = nullptr;
    {
        std::lock_guard<std::mutex> lock(g().setupMutex);
        thread = g().thread;
        loop = g().runloop ? g().runloop->loop() : nullptr;
    }
    // Without a thread the engine was never started, so there is nothing to stop or join.
    if (thread && loop) {
        // The link and client releases post steps of their own: the stop goes behind those as well.
        post([loop] { post([loop] { post([loop] { rte_runloop_stop(loop); }); }); });
        rte_thread_join(thread, -1);
    }
    {
        // "ap" has ended, so its handles can be handled from this thread. The transport factory
        // was created from the facility and the facility from the loop, so they are released in
        // the opposite order.
        std::lock_guard<std::mutex> lock(g().setupMutex);
        if (g().transportFactory) rte_kltp_factory_destroy(g().transportFactory);
        g().transportFactory = nullptr;
        if (g().facility) rte_facility_delegate_destroy(g().facility);
        g().facility = nullptr;
        g().runloop.reset();
        g().thread = nullptr;
        g().apFactory = nullptr;
        g().apClient = nullptr;
        g().argus = nullptr;
        g().linkState = 0;
        g().releasing = false;
    }
    // Wakes a stopAtExit that is waiting for the teardown.
    g().released.notify_all();
}

const rte_ap_client_callbacks_t& QXAPClientManager::apClientCallbacks() { return kApCallbacks; }

std::string QXAPClientManager::appKey() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAppKey;
}

// Returns 0 once the configuration request is queued, not when it is answered; the result reaches
// the listeners through onReceiveConf. Returns -1 if no access point is configured or the request
// cannot be posted. The key and region are stored in either case.
int QXAPClientManager::init(const std::string& appKey, const std::string& region) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAppKey = appKey;
        mRegion = region;
    }
    if (!accessPointsConfigured()) {
        QXLog::getInstance(0).getWarningLogStream()
            << "no access point configured: acceleration stays off and the client's own server list is used";
        return -1;
    }
    // Must come first: it starts "ap", and the posts made by the next two calls are refused
    // without it.
    initFacility();
    initAP();
    return sendConfRequest();
}

void QXAPClientManager::initFacility() {
    debugLog("initFacility");
    std::lock_guard<std::mutex> lock(g().setupMutex);
    // The facility is created once per engine lifetime, so a later init with another key or region
    // keeps using the first one.
    if (g().facility || !g().runloop) return;
    std::string appKey, region;
    {
        // mMutex is taken inside setupMutex here; taking them in the opposite order elsewhere
        // could deadlock.
        std::lock_guard<std::mutex> own(mMutex);
        appKey = mAppKey;
        region = mRegion;
    }
    g().region = region;
    rte_facility_default_config_t config{};
    config.log_enable = engineLogEnable;
    config.log_write = engineLogWrite;
    config.appid = appKey.c_str();
    config.install_id = "KeltoChat";
    config.sdk_version = "1.1.3";
    config.area = region.c_str();
    config.port_range_min = 8086;
    config.port_range_max = 50086;
    g().facility = rte_facility_delegate_create_default(g().runloop->loop(), &config);
    g().thread = rte_thread_create("ap", runLoopThread, g().runloop->loop());
    static std::once_flag exitStep;
    // The engine can be started again after a teardown, but the exit step is added once per
    // process. It looks up the current thread when it runs.
    std::call_once(exitStep, [] { kelto::utils::AddExitStep(stopAtExit); });
}

void QXAPClientManager::initAP() {
    debugLog("initAP");
    // Repeated calls start afresh. Tasks are queued at the tail, so the old client and factory are
    // destroyed, then the factory is created, and only then does the request from sendConfRequest
    // run.
    clearAP();
    post([] {
        if (!g().apFactory) g().apFactory = rte_ap_client_factory_create(g().facility, 2, nullptr);
    });
    embedAP();
}

void QXAPClientManager::embedAP() {
    std::shared_ptr<QXTaskQueue> queue = mResolveQueue;
    if (!queue) return;
    // Runs on the resolve queue, so init does not wait for name lookups.
    queue->addTask([this] {
        const std::vector<std::string>& hosts = kelto::DeploymentSettings::Get().ap_host_names;
        for (int attempt = 0; attempt < 3 && !hosts.empty(); ++attempt) {
            // The modulo keeps the index in range whatever getRandom returns: with 5 hosts, a
            // result of 5 becomes 0. The attempts are independent, so the same host can be picked
            // again.
            const std::string& host = hosts[QXUtil::getRandom(static_cast<int32_t>(hosts.size())) % hosts.size()];
            if (embedAPDomain(host)) return;
            if (mDestroying) return;
        }
        errorLog("embedAPDomain failed");
    });
}

bool QXAPClientManager::embedAPDomain(const std::string& host) {
    auto wait = std::make_shared<LookupWait>();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLookupWait = wait;
    }
    if (mDestroying) return false;
    // getaddrinfo offers no timeout, so it runs on a queue of its own while the caller's wait
    // below is bounded. Both captures are copies, since this function may return before the lookup
    // ends.
    mLookupQueue->addTask([wait, host] {
        addrinfo hints{};
        // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The
        // socket type keeps an address from being listed once per type.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            wait->notify(-1);
            debugLog("[embedAPDomain]gethostbyname failed,domain:" + host);
            return;
        }
        std::vector<std::string> ips;
        for (addrinfo* a = found; a && ips.size() < kMaxResolved; a = a->ai_next) {
            char text[32] = {0};
            auto* v4 = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) ips.emplace_back(text);
        }
        freeaddrinfo(found);
        if (!ips.empty()) {
            post([ips] {
                debugLog("rte_ap_client_factory_set_dns_result iplist count:" + std::to_string(ips.size()));
                if (!g().apFactory) return;
                uint16_t port = kelto::DeploymentSettings::Get().kut_port;
                // The C pointers are built here, on "ap", from the task's own copy of the strings,
                // so they stay valid for the whole call.
                std::vector<const char*> texts;
                for (auto& ip : ips) texts.push_back(ip.c_str());
                rte_ap_client_factory_set_dns_result(g().apFactory, texts.data(), texts.size(), &port, 1,
                                                     kelto::access_point::kServerKut);
            });
        }
        wait->notify(0);
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The predicate covers both a spurious wake-up and a lookup that finished before the wait
    // began.
    wait->cv.wait_for(lock, std::chrono::milliseconds(QXBridgeTiming::scaled(QXBridgeTiming::kDomainLookupWaitMs)),
                      [&] { return wait->done; });
    // False after a timeout, a failed lookup or a wake-up by the destructor; the caller then tries
    // again or gives up.
    return wait->done && wait->value == 0;
}

int QXAPClientManager::sendConfRequest() {
    debugLog("sendConfRequest");
    std::string appKey;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        appKey = mAppKey;
        // Emptied so that onReceiveConf accepts the answer to this request; a stored configuration
        // would make it drop the answer.
        mDnsConfig.clear();
    }
    int timeout = QXBridgeTiming::scaled(QXBridgeTiming::kConfRequestTimeoutMs);
    bool posted = post([appKey, timeout] {
        // The client is kept for later requests until clearAP destroys it.
        if (!g().apClient) {
            g().apClient = rte_ap_client_create(g().apFactory, &kApCallbacks, appKey.c_str(),
                                                kelto::DeploymentSettings::Get().token.c_str(), nullptr);
            if (!g().apClient) return;
            rte_ap_client_set_timeout(g().apClient, timeout);
            rte_ap_client_set_request_strategy(g().apClient, 0);
        }
        std::string body = confRequestBody(appKey);
        debugLog("rte_ap_client_send_request");
        rte_ap_client_send_request(g().apClient, kConfRequestUri, 0, body.data(), body.size(), 1, 0);
    });
    // 0 means only that the task was queued; a client that cannot be created on "ap" is not
    // reported here.
    return posted ? 0 : -1;
}

void QXAPClientManager::onReceiveConf(const std::string& conf) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The first non-empty answer wins, and further ones are dropped until the next
        // sendConfRequest.
        if (!mDnsConfig.empty()) {
            debugLog("QXAPClientManager already have dnsconfig");
            return;
        }
        mDnsConfig = conf;
    }
    // mMutex is already released, so a listener may call methods that take it. The list's own
    // mutex is recursive, which lets a callback enter other methods that lock the list.
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    for (auto* listener : mListeners) listener->onReceiveDNSConfig(conf);
}

void QXAPClientManager::setReportParameters(int option, const std::string& appId) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReportOption = option;
    mReportAppId = appId;
}

int QXAPClientManager::sendDataReport(const std::string& data, int seq) {
    // Refused with -1 while the link is down. A return of 0 means queued; an answer comes later
    // through onArgusReceiveResponse with the same sequence number.
    if (g().linkState != 1) return -1;
    debugLog("sendDataReport seq:" + std::to_string(seq));
    post([data, seq] {
        // Checked again because the link may have been destroyed between the queueing and this
        // task.
        if (g().argus) rte_argus_send(g().argus, 4, 0, 10, static_cast<uint32_t>(seq), 0, data.data(), data.size());
    });
    return 0;
}

void QXAPClientManager::enableDataReport(bool enable) {
    int option;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReportEnabled = enable ? 1 : 0;
        option = mReportOption;
    }
    // Disabling does not close the link; it only records the state and tells the listeners.
    if (enable) initArgus();
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    for (auto* listener : mListeners) listener->onArgusReceiveOption(enable ? 1 : 0, option);
}

void QXAPClientManager::initArgus() {
    debugLog("initArgus");
    std::string appId;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        appId = mReportAppId;
    }
    // The id is empty until a configuration answer has supplied one.
    if (appId.empty()) {
        errorLog("initArgus failed,appId is empty");
        return;
    }
    post([appId] {
        if (!g().transportFactory) g().transportFactory = rte_kltp_factory_create(g().facility);
        // An existing link is kept, so enabling reports repeatedly does not open a second one.
        if (!g().argus) {
            g().argus = rte_argus_create(g().apFactory, g().transportFactory, &kArgusCallbacks, appId.c_str(),
                                         kelto::DeploymentSettings::Get().token.c_str(), nullptr);
            if (!connectArgus()) {
                errorLog("rte_argus_connect failed.retry...");
                std::lock_guard<std::mutex> lock(g().mutex);
                // Uses the current manager rather than the one that posted the task, which may be
                // gone by the time this runs.
                if (g().current) g().current->reconnectArgus();
            }
        }
    });
}

void QXAPClientManager::reconnectArgus() {
    debugLog("reconnectArgus");
    // A retry cycle is already under way, so repeated errors do not start another.
    if (mReconnectTimer->isRunning()) return;
    QXTimer* timer = mReconnectTimer.get();
    mReconnectTimer->start(
        QXBridgeTiming::scaled(QXBridgeTiming::kArgusReconnectMs),
        [timer](QXTimer::Result result) {
            if (result != QXTimer::Expired) return;
            // Each expiry posts another connect attempt until one finds the link up and cancels
            // the timer. Other timer results, such as a cancellation, are ignored above.
            if (g().linkState == 1) {
                timer->cancel();
                return;
            }
            post([] {
                debugLog("reconnect argus...");
                connectArgus();
            });
        },
        true);
}

void QXAPClientManager::notifyArgusConnect() {
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    for (auto* listener : mListeners) listener->onArgusConnect();
}

void QXAPClientManager::notifyArgusDisconnect() {
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    for (auto* listener : mListeners) listener->onArgusDisconnect();
}

void QXAPClientManager::notifyArgusResponse(int seq) {
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    for (auto* listener : mListeners) listener->onArgusReceiveResponse(seq);
}

void QXAPClientManager::addListener(QXAPClientListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    mListeners.insert(listener);
}

void QXAPClientManager::removeListener(QXAPClientListener* listener) {
    // Waits while another thread is calling the listeners, so when it returns there the removed
    // listener receives no further calls from this manager.
    std::lock_guard<std::recursive_mutex> lock(mListeners.mutex());
    mListeners.erase(listener);
}

void QXAPClientManager::clear() {
    // The link goes first because it was created from the access-point factory that clearAP
    // destroys.
    clearArgus();
    clearAP();
}

void QXAPClientManager::clearArgus() {
    debugLog("clearArgus");
    post([] {
        if (g().argus) rte_argus_destroy(g().argus);
        g().argus = nullptr;
        // From here sendDataReport refuses new data.
        g().linkState = 0;
    });
}

void QXAPClientManager::clearAP() {
    debugLog("clearAP");
    post([] {
        // The client is destroyed before the factory that made it, and both pointers are cleared
        // so that the next initAP creates new ones.
        if (g().apClient) rte_ap_client_destroy(g().apClient);
        g().apClient = nullptr;
        if (g().apFactory) rte_ap_client_factory_destroy(g().apFactory);
        g().apFactory = nullptr;
    });
}

}  // namespace quorvix

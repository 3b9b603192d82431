// The real acceleration manager over the real proxy service, with every access point and edge silent: ports come
// from the service's listeners, failures from its connect timer, and the message-sync connection is the core's own.
#include "bridges/qxzebmanager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridges/qxenginebridges.h"
#include "engine/rtc_core/callback_thread.h"
#include "engine/rtc_core/kelto_zeb_service.h"
#include "protocol/connectionlistener.h"
#include "protocol/connectiontcpclient.h"
#include "src/qxchatclient.h"
#include "src/qxdatareport.h"
#include "src/utils/qxkeystore.h"
#include "testing/engine/thread_manager_peer.h"
#include "testing/engine/zeb_timers_peer.h"
#include "testing/loopback_peer.h"
#include "tests/bridges/qxbridges_test_support.h"
#include "tests/core/qxrest_test_support.h"
#include "tests/engine/worker/worker_test_support.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace quorvix {
namespace {

using namespace std::chrono_literals;
using kelto::zeb::kAppId32;
constexpr char kOtherAppId32[] = "fedcba9876543210fedcba9876543210";
constexpr int kConnectTimeoutMs = 10000;

// Polls the condition, giving the other threads the processor between checks, for at most the time-out.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return done();
}

// Records the ports it is told about, from whichever thread.
class PortListener : public QXZebManagerListener {
public:
    void onTcpProxyConnectedSuccess(const int& port) override { add("success " + std::to_string(port)); }
    void onTcpProxyConnectedFailed(const int& port) override { add("failed " + std::to_string(port)); }
    std::vector<std::string> heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

private:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> heard_;
};

class CountingHandler : public protocol::ConnectionDataHandler {
public:
    void handleReceivedData(const protocol::ConnectionBase*, const std::string&) override {}
    void handleConnect(const protocol::ConnectionBase*) override { ++connects; }
    void handleDisconnect(const protocol::ConnectionBase*, protocol::ConnectionError) override {}
    bool handleVerifyServerCert(const std::vector<std::string>&) override { return false; }
    std::atomic<int> connects{0};
};

// Sends one request head to the HTTP proxy and waits until the proxy closes the link.
void requestThroughProxy(uint16_t proxyPort, const std::string& head) {
    kelto::zeb::LoopbackClient client(proxyPort);
    ASSERT_TRUE(client.connected());
    client.Send(head);
    EXPECT_TRUE(client.ClosedByPeer());
}

class ZebManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
        QXLog::getInstance(0).setLogLevel(QXLog::QXLogLevelDebug);
        manager = std::make_shared<QXZebManager>(dir.path());
    }
    void TearDown() override {
        setZebManager(nullptr);
        manager.reset();
    }
    void startWith(const std::string& appId) {
        manager->enable(true);
        manager->setAppId(appId);
        manager->start();
    }

    kelto::zeb::ScopedSilentDeployment deployment;
    testsupport::TempDir dir;
    bridgetest::SdkLogLines log;
    std::shared_ptr<QXZebManager> manager;
};

TEST_F(ZebManagerTest, ChainsKeepTheirFirstIdIgnoreIncompleteEntriesAndGiveOnePortPerChain) {
    manager->setIMChain("127.0.0.1", 7001, 7);
    manager->setIMChain("127.0.0.1", 7001, 8);  // the first chain id stays
    manager->setIMChain("127.0.0.1", 7004, 7);
    manager->setIMChain("127.0.0.1", 7005, 8);
    manager->setIMChain("", 7006, 9);
    manager->setIMChain("127.0.0.1", 0, 9);
    manager->setIMChain("127.0.0.1", 7007, 0);
    manager->enable(true);
    EXPECT_TRUE(manager->isEnabled());
    // Asking for a port does not start the service, and a stopped service gives none.
    EXPECT_EQ(0, manager->getTcpProxyPort("127.0.0.1", 7001));

    startWith(kAppId32);
    const uint16_t chain7 = manager->getTcpProxyPort("127.0.0.1", 7001);
    EXPECT_GT(chain7, 0);
    EXPECT_EQ(chain7, manager->getTcpProxyPort("127.0.0.1", 7004));
    const uint16_t chain8 = manager->getTcpProxyPort("127.0.0.1", 7005);
    EXPECT_GT(chain8, 0);
    EXPECT_NE(chain7, chain8);
    EXPECT_EQ(0, manager->getTcpProxyPort("", 7006));
    EXPECT_EQ(0, manager->getTcpProxyPort("127.0.0.1", 0));
    EXPECT_EQ(0, manager->getTcpProxyPort("127.0.0.1", 7007));
    EXPECT_EQ(0, manager->getTcpProxyPort("127.0.0.1", 7002));

    manager->enable(false);
    EXPECT_EQ(0, manager->getTcpProxyPort("127.0.0.1", 7001));
    manager->clear();
    manager->enable(true);
    EXPECT_EQ(0, manager->getTcpProxyPort("127.0.0.1", 7001));
}

TEST_F(ZebManagerTest, TheHttpProxyPortNeedsTheUrlToCarryTheChainsExplicitPort) {
    manager->setRestChain("h", 443, 5);
    startWith(kAppId32);
    const uint16_t port = manager->getHttpProxyPort("https://h:443/x");
    EXPECT_GT(port, 0);
    EXPECT_EQ(0, manager->getHttpProxyPort("https://h/x"));
    EXPECT_EQ(0, manager->getHttpProxyPort("https://g:443/x"));
    EXPECT_EQ(0, manager->getHttpProxyPort("h:443"));
    // The chain reached the service without fallback.
    ZebChainInfo chain{};
    ASSERT_EQ(0, GetKeltoZebProxyService()->config().GetChainIdByKey("h:443", chain));
    EXPECT_EQ(5, chain.chain_id);
    EXPECT_FALSE(chain.enable_fallback);
}

TEST_F(ZebManagerTest, StartingTwiceWithOneAppIdStartsOnceAndPushesTheRestChainsEachTime) {
    manager->setRestChain("h", 443, 5);
    startWith(kAppId32);
    manager->setRestChain("g", 80, 6);
    manager->start();
    // SDK log lines reach the callback in order, a little later.
    EXPECT_TRUE(waitUntil([&] { return log.count("SetOrUpdateHttpProxyChainConfig") == 2; }));
    EXPECT_EQ(1u, log.count("start zebProxyService success"));
    ZebChainInfo chain{};
    EXPECT_EQ(0, GetKeltoZebProxyService()->config().GetChainIdByKey("g:80", chain));
    EXPECT_EQ(manager.get(), GetKeltoZebProxyServiceObserver());

    // Switched off, a start stops the service, which forgets its observer.
    manager->enable(false);
    manager->start();
    EXPECT_TRUE(log.waitFor("stop zebProxyService"));
    EXPECT_EQ(nullptr, GetKeltoZebProxyServiceObserver());
}

TEST_F(ZebManagerTest, AnEmptyAppIdOrARefusedStartLeavesTheServiceStoppedAndTheNextStartTriesAgain) {
    manager->setRestChain("h", 443, 5);
    startWith("");
    EXPECT_TRUE(log.waitFor("start zebProxyService failed. appId is empty"));
    startWith("too-short");
    EXPECT_TRUE(log.waitFor("start zebProxyService failed ret:-4"));
    EXPECT_EQ(0u, log.count("SetOrUpdateHttpProxyChainConfig"));
    startWith(kAppId32);
    EXPECT_TRUE(log.waitFor("start zebProxyService success"));
    EXPECT_GT(manager->getHttpProxyPort("https://h:443/x"), 0);
}

TEST_F(ZebManagerTest, AfterARestartWithANewAppIdAFailedHttpProxyConnectionSwitchesTheProxyOffForGood) {
    manager->setRestChain("127.0.0.1", 8443, 5);
    startWith(kAppId32);
    startWith(kOtherAppId32);  // stops, starts again and must register again
    EXPECT_TRUE(waitUntil([&] { return log.count("start zebProxyService success") == 2; }));
    EXPECT_EQ(1u, log.count("stop zebProxyService"));
    EXPECT_EQ(manager.get(), GetKeltoZebProxyServiceObserver());
    const std::string url = "https://127.0.0.1:8443/org/app/token";
    const uint16_t port = manager->getHttpProxyPort(url);
    ASSERT_GT(port, 0);

    // A destination without a chain, and no fallback: the service reports the failure.
    requestThroughProxy(port, "GET http://127.0.0.1:1/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return manager->getHttpProxyPort(url) == 0; }));
    manager->start();
    EXPECT_EQ(0, manager->getHttpProxyPort(url));
}

TEST_F(ZebManagerTest, AFailedTransparentConnectionReachesEveryListenerAndTheConnectionRedialsDirectly) {
    test::LoopbackPeer chat([](test::PeerLink& link) { link.waitClosed(5000); });
    ASSERT_TRUE(chat.start());
    manager->setIMChain("127.0.0.1", chat.port(), 101);
    startWith(kAppId32);
    setZebManager(manager);
    PortListener other;
    manager->addListener(&other);
    CountingHandler handler;
    protocol::ConnectionTCPClient connection(&handler, "127.0.0.1", chat.port());
    EXPECT_TRUE(connection.useProxy());

    ASSERT_EQ(protocol::kConnNoError, connection.connect(5, false, false));
    const uint16_t proxyPort = connection.proxyPort();
    ASSERT_GT(proxyPort, 0);
    EXPECT_EQ(0, chat.accepted());
    // The silent edge never answers: the connect timer ends the attempt, and the chain has no fallback.
    ASSERT_TRUE(waitUntil([] { return kelto::testing::ZebTimersPeer::Count(kConnectTimeoutMs) == 1; }));
    EXPECT_EQ(1, kelto::testing::ZebTimersPeer::Fire(kConnectTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return !other.heard().empty(); }));
    EXPECT_EQ(std::vector<std::string>{"failed " + std::to_string(proxyPort)}, other.heard());
    // The listeners hear the failure one after another; the connection may come after the other one.
    EXPECT_TRUE(waitUntil([&] { return !connection.useProxy(); }));

    // The reading thread redials, directly to the chat server.
    ASSERT_TRUE(waitUntil([&] {
        connection.recv(10000);
        return handler.connects.load() == 2;
    }));
    EXPECT_TRUE(waitUntil([&] { return chat.accepted() == 1; }));
    EXPECT_EQ(0, connection.proxyPort());
    manager->removeListener(&other);
    connection.cleanup();
}

// Holds the first failure it hears until it is opened, and notes whether the manager that called it was gone by then.
class HeldListener : public QXZebManagerListener {
public:
    explicit HeldListener(const std::atomic<bool>& managerGone) : mManagerGone(managerGone) {}
    void onTcpProxyConnectedSuccess(const int&) override {}
    void onTcpProxyConnectedFailed(const int&) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait_for(lock, 30s, [&] { return mOpen; });
        mGoneBeforeReturn = mManagerGone.load();
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 30s, [&] { return mEntered; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    bool managerGoneBeforeReturn() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mGoneBeforeReturn;
    }

private:
    const std::atomic<bool>& mManagerGone;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mOpen = false;
    bool mGoneBeforeReturn = false;
};

// The manager destroyed while the major worker is held in its stop: the service's stop answers -7 and keeps the
// listener, yet the manager lives until the callback it is in has returned.
TEST_F(ZebManagerTest, AManagerDestroyedWhileTheMajorWorkerStopsOutlivesTheCallbackItIsIn) {
    manager->setIMChain("127.0.0.1", 7001, 7);
    startWith(kAppId32);
    const uint16_t port = manager->getTcpProxyPort("127.0.0.1", 7001);
    ASSERT_GT(port, 0);
    std::atomic<bool> managerGone{false};
    HeldListener listener(managerGone);
    manager->addListener(&listener);
    kelto::zeb::LoopbackClient client(port);
    ASSERT_TRUE(waitUntil([] { return kelto::testing::ZebTimersPeer::Count(kConnectTimeoutMs) == 1; }));
    ASSERT_EQ(1, kelto::testing::ZebTimersPeer::Fire(kConnectTimeoutMs));
    ASSERT_TRUE(listener.waitEntered());
    {
        kelto::testing::ScopedWorkers workers;
        kelto::testing::StoppingWorker held(workers.Make("KlHeld"));
        kelto::testing::ScopedMajorWorker swap(held.worker());
        std::thread destroyer([&] {
            manager.reset();
            managerGone = true;
        });
        // Let go once the manager is gone, or once the stop has ended the callback thread and waits for the call.
        waitUntil([&] { return managerGone.load() || kelto::zeb::GetCallbackThread().PostTask([] {}) != 0; });
        listener.open();
        destroyer.join();
    }
    EXPECT_FALSE(listener.managerGoneBeforeReturn());
    EXPECT_EQ(nullptr, GetKeltoZebProxyServiceObserver());
    // With the worker back, a stop frees the kept listener and its connection.
    EXPECT_EQ(0, GetKeltoZebProxyService()->Stop());
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST(ZebManagerClientTest, AClientWithAccelerationOnPutsTheRealManagerInTheSlotForItsLifetime) {
    kelto::zeb::ScopedSilentDeployment deployment;
    testsupport::TempDir dir;
    const std::string previousKeyDir = QXFileKeyStore::directory();
    QXFileKeyStore::setDirectory(dir.path() + "/keys");
    installEngineBridges();
    auto options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 7);
    options->enableZeb = true;
    QXChatClient* client = QXChatClient::create(options);
    auto zeb = std::dynamic_pointer_cast<QXZebManager>(getZebManager());
    ASSERT_NE(nullptr, zeb);
    // Off until a server configuration switches it on.
    EXPECT_FALSE(zeb->isEnabled());
    delete client;
    EXPECT_EQ(nullptr, getZebManager());
    // The data report keeps the client's access-point manager past the client; a bare configuration in its place
    // lets that manager go, joining its lookup thread before the deployment is restored under it.
    QXDataReport::get_instance()->setConfigManage(testsupport::makeConfigManager(dir.path(), options), nullptr);
    QXFileKeyStore::setDirectory(previousKeyDir);
}

}  // namespace
}  // namespace quorvix

// The real acceleration manager over the real proxy service, with every access point and edge silent: ports come
// from the service's listeners, failures from its connect timer, and the message-sync connection is the core's own.
// One fixture puts a loopback access point and edge behind the service, so REST requests cross the edge.
#include "bridges/qxzebmanager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridges/qxenginebridges.h"
#include "engine/rtc_core/callback_thread.h"
#include "engine/rtc_core/kelto_zeb_service.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/utils/crypto/cert_collection.h"
#include "protocol/connectionlistener.h"
#include "protocol/connectiontcpclient.h"
#include "src/qxchatclient.h"
#include "src/qxdatareport.h"
#include "src/utils/qxkeystore.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/thread_manager_peer.h"
#include "testing/engine/zeb_proxy_service_peer.h"
#include "testing/engine/tls_trust.h"
#include "testing/engine/zeb_timers_peer.h"
#include "testing/loopback_peer.h"
#include "testing/msync_test_server.h"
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

// Connections waiting to be accepted by this process's IPv4 listener on `port`; -1 when there is none. A client that
// connected and closed at once may wait there, unseen by the listener's owner, well after its connect returned.
int AcceptQueueLength(uint16_t port) {
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t length = sizeof(listening);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
        sockaddr_in local{};
        length = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port) {
            continue;
        }
        // Of a listener, the kernel tells the connections ready for accept in this field.
        tcp_info info{};
        length = sizeof(info);
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? static_cast<int>(info.tcpi_unacked) : -1;
    }
    return -1;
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

    // The proxies' connect timers and end bounds move only when a test fires them, never by the clock, so a slow run
    // cannot pass one before the test looks.
    kelto::testing::ZebTimersPeer::Hold heldTimers;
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

// The manager over the real proxy service, P-AP's edge list and P-EDGE, whose REST chain leads to a loopback origin
// that answers every request with a download: a REST request through the HTTP proxy crosses the edge.
class ZebManagerEdgeTest : public ZebManagerTest {
protected:
    static constexpr int kChain = 5;
    static constexpr int kImChain = 6;
    static constexpr size_t kAnswer = 1 << 20;

    void SetUp() override {
        ZebManagerTest::SetUp();
        kelto::access_point::testsupport::TestAuthorityFile();
        kelto::utils::crypto::internal::CertCollection::SetOnPremisesRootCA(
            kelto::testing::TestCa::Shared().cert_pem());
        ASSERT_TRUE(edge.ok());
        origin.set_download_size(kAnswer);
        edge.set_chain(kChain, "127.0.0.1", origin.port());
        ap.set_edge_list(kelto::zeb::ZebClient::kEdgeServiceId,
                         {kelto::testing::AccessPointPeer::LoopbackEdge(edge.port())});
        kelto::testing::PointDeploymentAtAccessPoint(kelto::DeploymentSettings::Get(), ap.port());
    }
    void TearDown() override {
        ZebManagerTest::TearDown();
        kelto::utils::crypto::internal::CertCollection::SetOnPremisesRootCA("");
    }
    // A manager of its own, started with the origin as its REST chain (and a message-sync chain to 127.0.0.1:imPort
    // when one is given) and the service pointed at P-AP.
    void startFresh(int imPort = 0) {
        manager = std::make_shared<QXZebManager>(dir.path());
        manager->setRestChain("127.0.0.1", origin.port(), kChain);
        if (imPort != 0) manager->setIMChain("127.0.0.1", imPort, kImChain);
        startWith(kAppId32);
        const std::string parameters =
            "{\"zeb.ap_addresses\":[\"127.0.0.1\"],\"zeb.ap_port\":" + std::to_string(ap.port()) + "}";
        ASSERT_EQ(0, GetKeltoZebProxyService()->SetParameters(parameters.c_str()));
    }
    std::string restUrl() const { return "https://127.0.0.1:" + std::to_string(origin.port()) + "/org/app/token"; }
    // A manager of its own whose message-sync chain leads through the edge to `chat`, and the message-sync connection,
    // dialled through the chain's transparent proxy, whose first SYNC frame crossed the edge; the frame is kept.
    void syncThroughProxy(test::MSyncTestServer& chat, protocol::ConnectionDataHandler& handler,
                          std::unique_ptr<protocol::ConnectionTCPClient>& connection, std::string& frame) {
        edge.set_chain(kImChain, "127.0.0.1", chat.port());
        ASSERT_NO_FATAL_FAILURE(startFresh(chat.port()));
        setZebManager(manager);
        connection = std::make_unique<protocol::ConnectionTCPClient>(&handler, "127.0.0.1", chat.port());
        ASSERT_EQ(protocol::kConnNoError, connection->connect(5, false, false));
        ASSERT_GT(connection->proxyPort(), 0);
        pb::MSync envelope;
        envelope.set_command(pb::MSync::SYNC);
        frame = test::MSyncTestServer::frame(envelope);
        ASSERT_TRUE(connection->send(frame, false));
        ASSERT_TRUE(chat.waitForFrames(1, 30s));
        ASSERT_EQ(1u, edge.upstream_ports().size());
        EXPECT_EQ(std::vector<int>{edge.upstream_ports()[0]}, chat.linkPeerPorts());
    }
    // The message-sync connection through its chain's transparent proxy, as syncThroughProxy makes it, with `other`
    // listening to the manager beside it.
    void syncWithListener() {
        ASSERT_TRUE(chat.start());
        ASSERT_NO_FATAL_FAILURE(syncThroughProxy(chat, handler, connected, frame));
        manager->addListener(&other);
    }
    // The message-sync connection heard a failure of its proxy: its reading thread's next turn dials directly.
    void expectADirectDial() {
        EXPECT_TRUE(waitUntil([&] { return !connected->useProxy(); }));
        ASSERT_TRUE(waitUntil([&] {
            connected->recv(10000);
            return handler.connects.load() == 2;
        }));
        EXPECT_EQ(0, connected->proxyPort());
    }
    // A client of the HTTP proxy whose CONNECT to 127.0.0.1:port was answered; null, the failure reported, when not.
    // `early`: bytes sent in the same write as the CONNECT.
    std::unique_ptr<kelto::zeb::LoopbackClient> tunnelTo(uint16_t proxyPort, int port, const std::string& early = "") {
        static const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
        // A small receive buffer keeps most of the answer behind the proxy.
        auto client = std::make_unique<kelto::zeb::LoopbackClient>(proxyPort, 16384);
        const std::string target = "127.0.0.1:" + std::to_string(port);
        client->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + early);
        const std::string answer = client->Read(kEstablished.size());
        EXPECT_EQ(kEstablished, answer);
        return answer == kEstablished ? std::move(client) : nullptr;
    }

    kelto::testing::TcpEchoPeer origin{kelto::testing::TcpEchoPeer::Mode::kDownload};
    kelto::testing::EdgePeer edge;
    kelto::testing::AccessPointPeer ap;
    // What syncWithListener makes.
    test::MSyncTestServer chat;
    CountingHandler handler;
    std::unique_ptr<protocol::ConnectionTCPClient> connected;
    std::string frame;
    PortListener other;
};

// How a REST request through the HTTP proxy fails, and whether the HTTP proxy stays in use after it.
struct RestFailure {
    const char* name;
    enum class Cause {
        // The edge resets the answer part way, as when its upstream fails: data had crossed.
        kAnswerCutMidWay,
        // The edge refuses the connect; the byte sent with the request meets the failure: nothing had crossed.
        kEdgeRefusesTheConnect,
        // The destination has no chain: nothing had crossed.
        kNoChain,
        // The origin resets at once, the client having sent nothing: nothing had crossed, but the edge had reached
        // the origin.
        kOriginResetsAtOnce,
        // The edge reached the origin, then closed the connection's nested session normally before any byte.
        kEdgeClosesTheSessionBeforeData,
    } cause;
    ZEB_FAILED_REASON_CODE reason;
    bool proxyStays;
};

// A REST answer cut mid-way, or reset by its origin before anything crossed, is reported to the manager but keeps the
// HTTP proxy in use, also after the configuration switches acceleration on again: the next request goes through the
// proxy and the edge and gets its whole answer. A request whose road failed, so that it could not be accelerated at
// all, switches the HTTP proxy off for the manager's life.
TEST_F(ZebManagerEdgeTest, OnlyAFailureBeforeDataSwitchesTheHttpProxyOff) {
    using Cause = RestFailure::Cause;
    const RestFailure kFailures[] = {
        {"AnswerCutMidWay", Cause::kAnswerCutMidWay, ZEB_FAILED_REASON_READ_AFTER_DATA, true},
        {"EdgeRefusesTheConnect", Cause::kEdgeRefusesTheConnect, ZEB_FAILED_REASON_SEND, false},
        {"NoChain", Cause::kNoChain, ZEB_FAILED_REASON_NO_CHAIN, false},
        {"OriginResetsAtOnce", Cause::kOriginResetsAtOnce, ZEB_FAILED_REASON_READ_AFTER_DATA, true},
        {"EdgeClosesTheSessionBeforeData", Cause::kEdgeClosesTheSessionBeforeData, ZEB_FAILED_REASON_READ, false},
    };
    // Reached in place of the origin, under the REST chain's own host and port. Its reset waits until the edge reached
    // it: one that overtook the edge's connect would be its refusal.
    kelto::testing::TcpEchoPeer resetter{kelto::testing::TcpEchoPeer::Mode::kDownloadThenReset};
    resetter.set_download_size(0);
    resetter.hold_resets(true);
    for (const RestFailure& failure : kFailures) {
        SCOPED_TRACE(failure.name);
        ASSERT_NO_FATAL_FAILURE(startFresh());
        const uint16_t port = manager->getHttpProxyPort(restUrl());
        ASSERT_GT(port, 0);
        edge.set_reset_download_after(failure.cause == Cause::kAnswerCutMidWay ? kAnswer / 4 : 0);
        edge.set_connect_code(failure.cause == Cause::kEdgeRefusesTheConnect ? 1 : 0);
        edge.set_close_session_before_data(failure.cause == Cause::kEdgeClosesTheSessionBeforeData);
        edge.set_chain(kChain, "127.0.0.1",
                       failure.cause == Cause::kOriginResetsAtOnce ? resetter.port() : origin.port());
        const std::string reported = "reason:" + std::to_string(failure.reason);
        const size_t reportedBefore = log.count(reported);
        const size_t relayed = edge.relayed();
        {
            std::unique_ptr<kelto::zeb::LoopbackClient> client =
                tunnelTo(port, failure.cause == Cause::kNoChain ? 9 : origin.port(),
                         failure.cause == Cause::kEdgeRefusesTheConnect ? "x" : "");
            ASSERT_NE(nullptr, client);
            if (failure.cause == Cause::kOriginResetsAtOnce) {
                ASSERT_TRUE(waitUntil([&] { return edge.relayed() == relayed + 1; }, 30s));
                resetter.hold_resets(false);
            }
            std::string bytes;
            EXPECT_EQ(kelto::zeb::LoopbackClient::End::kReset, client->ReadToEnd(bytes));
            EXPECT_LT(bytes.size(), kAnswer / 4);
        }
        EXPECT_TRUE(waitUntil([&] { return log.count(reported) == reportedBefore + 1; }, 30s));
        edge.set_reset_download_after(0);
        edge.set_connect_code(0);
        edge.set_close_session_before_data(false);
        edge.set_chain(kChain, "127.0.0.1", origin.port());
        if (!failure.proxyStays) {
            EXPECT_TRUE(waitUntil([&] { return manager->getHttpProxyPort(restUrl()) == 0; }));
            manager->start();
            EXPECT_EQ(0, manager->getHttpProxyPort(restUrl()));
            continue;
        }
        manager->enable(true);
        manager->start();
        EXPECT_EQ(port, manager->getHttpProxyPort(restUrl()));
        const size_t connects = edge.connects().size();
        std::unique_ptr<kelto::zeb::LoopbackClient> again = tunnelTo(port, origin.port());
        ASSERT_NE(nullptr, again);
        std::string answer;
        EXPECT_EQ(kelto::zeb::LoopbackClient::End::kFin, again->ReadToEnd(answer));
        EXPECT_EQ(kAnswer, answer.size());
        EXPECT_EQ(connects + 1, edge.connects().size());
        EXPECT_EQ(port, manager->getHttpProxyPort(restUrl()));
    }
}

// Failures the listener heard.
std::vector<std::string> failuresOf(PortListener& listener) {
    std::vector<std::string> failed;
    for (const std::string& line : listener.heard()) {
        if (line.rfind("failed ", 0) == 0) failed.push_back(line);
    }
    return failed;
}

// Two connections through the message-sync chain's transparent proxy: the message-sync connection, in use, and another
// whose answer the edge cuts after data crossed. The cut is reported and heard, but leaves the message-sync link on the
// proxy: no second dial, no direct dial, and its next frame still crosses the edge. A failure before data on that
// proxy still moves it off, to a direct dial.
TEST_F(ZebManagerEdgeTest, OnlyAFailureBeforeDataMovesTheMessageSyncLinkOffTheTransparentProxy) {
    ASSERT_NO_FATAL_FAILURE(syncWithListener());
    protocol::ConnectionTCPClient& connection = *connected;
    const uint16_t proxyPort = connection.proxyPort();

    // The second connection sends a frame, then the edge cuts its answer after 4 bytes.
    edge.set_reset_download_after(4);
    {
        kelto::zeb::LoopbackClient cut(proxyPort);
        ASSERT_TRUE(cut.connected());
        cut.Send(frame);
        ASSERT_TRUE(chat.waitForFrames(2, 30s));
        ASSERT_EQ(2u, chat.linkCount());
        chat.pushRaw("answered");
        std::string bytes;
        EXPECT_EQ(kelto::zeb::LoopbackClient::End::kReset, cut.ReadToEnd(bytes));
        // At most the 4 bytes the edge handed over before its reset, which may overtake them.
        EXPECT_EQ(std::string("answ").substr(0, bytes.size()), bytes);
    }
    edge.set_reset_download_after(0);
    const std::string cutReported = "reason:" + std::to_string(ZEB_FAILED_REASON_READ_AFTER_DATA);
    ASSERT_TRUE(waitUntil([&] { return log.count(cutReported) == 1; }, 30s));
    kelto::zeb::RunQueuedObserverCalls();
    EXPECT_EQ(std::vector<std::string>{}, failuresOf(other));
    EXPECT_TRUE(connection.useProxy());
    EXPECT_EQ(proxyPort, connection.proxyPort());
    // The reading thread's next turn makes no dial.
    EXPECT_EQ(protocol::kConnNoError, connection.recv(10000));
    EXPECT_EQ(1, handler.connects.load());
    ASSERT_TRUE(connection.send(frame, false));
    ASSERT_TRUE(chat.waitForFrames(3, 30s));
    EXPECT_EQ(0, chat.frames()[2].link);
    EXPECT_EQ(2u, chat.linkCount());

    // A third connection, which the edge refuses before any data: the message-sync link moves to a direct dial.
    edge.set_connect_code(2);
    kelto::zeb::LoopbackClient refused(proxyPort);
    ASSERT_TRUE(refused.connected());
    ASSERT_TRUE(waitUntil([&] { return !failuresOf(other).empty(); }, 30s));
    EXPECT_EQ(std::vector<std::string>{"failed " + std::to_string(proxyPort)}, failuresOf(other));
    ASSERT_NO_FATAL_FAILURE(expectADirectDial());
    ASSERT_TRUE(chat.waitForLinks(3, 30s));
    const std::vector<int> peers = chat.linkPeerPorts();
    ASSERT_EQ(3u, peers.size());
    EXPECT_EQ(2u, edge.upstream_ports().size());
    for (uint16_t upstream : edge.upstream_ports()) EXPECT_NE(upstream, peers[2]);
    edge.set_connect_code(0);
    manager->removeListener(&other);
    connection.cleanup();
}

// Beside the message-sync connection on its chain's transparent proxy, a second connection whose nested session the
// edge closes normally before any byte, once it had reached the destination: the road ended it, not the destination.
// Every listener hears the failure, and the message-sync link moves off the proxy to a direct dial.
TEST_F(ZebManagerEdgeTest, AnEdgeClosingASessionNormallyBeforeDataMovesTheMessageSyncLinkOffTheProxy) {
    ASSERT_NO_FATAL_FAILURE(syncWithListener());
    protocol::ConnectionTCPClient& connection = *connected;
    const uint16_t proxyPort = connection.proxyPort();

    edge.set_close_session_before_data(true);
    kelto::zeb::LoopbackClient closed(proxyPort);
    ASSERT_TRUE(closed.connected());
    std::string bytes;
    EXPECT_EQ(kelto::zeb::LoopbackClient::End::kReset, closed.ReadToEnd(bytes));
    EXPECT_EQ("", bytes);
    ASSERT_TRUE(waitUntil([&] { return !failuresOf(other).empty(); }, 30s));
    EXPECT_EQ(std::vector<std::string>{"failed " + std::to_string(proxyPort)}, failuresOf(other));
    // The log is written from its own queue, a little later.
    EXPECT_TRUE(waitUntil([&] { return log.count("reason:" + std::to_string(ZEB_FAILED_REASON_READ)) == 1; }, 30s));
    // The edge had reached the destination: a second link, which it closed.
    EXPECT_TRUE(chat.waitForLinks(2, 30s));
    ASSERT_NO_FATAL_FAILURE(expectADirectDial());
    ASSERT_TRUE(chat.waitForLinks(3, 30s));
    const std::vector<int> peers = chat.linkPeerPorts();
    ASSERT_EQ(3u, peers.size());
    for (uint16_t upstream : edge.upstream_ports()) EXPECT_NE(upstream, peers[2]);
    edge.set_close_session_before_data(false);
    manager->removeListener(&other);
    connection.cleanup();
}

// Beside the message-sync connection on its chain's transparent proxy, local processes connect to that proxy and
// close without sending anything, at once or once their relay is up and idle, and second links reach a destination
// that closes or resets them before any data. None of these is a failure of the road: no listener hears a failure
// (the reset is reported to the manager as a cut, -110), and the message-sync link stays on the proxy, its next frame
// crossing the edge on the same link.
TEST_F(ZebManagerEdgeTest, NeitherAClientsEmptyCloseNorADestinationsOwnEndMovesTheMessageSyncLinkOffTheProxy) {
    ASSERT_NO_FATAL_FAILURE(syncWithListener());
    protocol::ConnectionTCPClient& connection = *connected;
    const uint16_t proxyPort = connection.proxyPort();
    kelto::testing::TcpEchoPeer closer{kelto::testing::TcpEchoPeer::Mode::kDownload};
    closer.set_download_size(0);
    kelto::testing::TcpEchoPeer resetter{kelto::testing::TcpEchoPeer::Mode::kDownloadThenReset};
    resetter.set_download_size(0);
    // Its reset waits until the edge reached it: one that overtook the edge's connect would be its refusal.
    resetter.hold_resets(true);
    struct Stray {
        const char* name;
        int destination;
        bool idleFirst;
        // How the stray client's connection ends, read to its end; kTimeOut: not read, the client closes.
        kelto::zeb::LoopbackClient::End end;
    };
    using End = kelto::zeb::LoopbackClient::End;
    const Stray kStrays[] = {
        {"ClientClosesAtOnce", chat.port(), false, End::kTimeOut},
        {"ClientClosesWhenIdle", chat.port(), true, End::kTimeOut},
        {"DestinationCloses", closer.port(), false, End::kFin},
        {"DestinationResets", resetter.port(), false, End::kReset},
    };
    kelto::zeb::service::KeltoZebService& service = *GetKeltoZebProxyService();
    for (const Stray& stray : kStrays) {
        SCOPED_TRACE(stray.name);
        edge.set_chain(kImChain, "127.0.0.1", stray.destination);
        const size_t relayed = edge.relayed();
        // The core's other timers of that period; the stray's connect timer comes on top until its ZEB socket connects.
        const int timers = kelto::testing::ZebTimersPeer::Count(kConnectTimeoutMs);
        {
            kelto::zeb::LoopbackClient client(proxyPort);
            ASSERT_TRUE(client.connected());
            if (stray.idleFirst) {
                ASSERT_TRUE(waitUntil([&] {
                    return edge.relayed() == relayed + 1 &&
                           kelto::testing::ZebTimersPeer::Count(kConnectTimeoutMs) == timers;
                }, 30s));
            }
            if (stray.destination == resetter.port()) {
                ASSERT_TRUE(waitUntil([&] { return edge.relayed() == relayed + 1; }, 30s));
                resetter.hold_resets(false);
            }
            if (stray.end != End::kTimeOut) {
                std::string bytes;
                EXPECT_EQ(stray.end, client.ReadToEnd(bytes));
                EXPECT_EQ("", bytes);
            }
        }
        EXPECT_TRUE(waitUntil([&] { return edge.relayed() == relayed + 1; }, 30s));
        EXPECT_TRUE(waitUntil([&] { return kelto::testing::KeltoZebServicePeer::Connections(service) == 1; }, 30s));
        kelto::zeb::RunQueuedObserverCalls();
        EXPECT_EQ(std::vector<std::string>{}, failuresOf(other));
        EXPECT_TRUE(connection.useProxy());
        EXPECT_EQ(proxyPort, connection.proxyPort());
    }
    edge.set_chain(kImChain, "127.0.0.1", chat.port());
    // The log is written in order from its own queue: the reset's line comes last.
    EXPECT_TRUE(waitUntil(
        [&] { return log.count("reason:" + std::to_string(ZEB_FAILED_REASON_READ_AFTER_DATA)) == 1; }, 30s));
    EXPECT_EQ(0u, log.count("reason:" + std::to_string(ZEB_FAILED_REASON_READ)));
    // The reading thread's next turn makes no dial, and the next frame crosses the edge on the first link.
    EXPECT_EQ(protocol::kConnNoError, connection.recv(10000));
    EXPECT_EQ(1, handler.connects.load());
    ASSERT_TRUE(connection.send(frame, false));
    ASSERT_TRUE(chat.waitForFrames(2, 30s));
    EXPECT_EQ(0, chat.frames()[1].link);
    manager->removeListener(&other);
    connection.cleanup();
}

// Beside the message-sync connection on its chain's transparent proxy, local clients of that proxy that are no failure
// of the road: clients that send a frame, get its echo and then reset or close with the echo unread, once the edge had
// acknowledged every byte they sent; and 200 clients that connect and close at once, in bursts of 20 (a port scan, a
// health check, an app retrying) each let go before the next, with the core's pacing at 10 connects a second, with
// its connection limit at 5, and with neither in the way. No listener hears a failure, and the message-sync link
// stays on the proxy, its next frame crossing the edge on the same link. Then a client that half-closes and reads on
// meets the edge's refusal: the road failed, and the message-sync link moves to a direct dial.
TEST_F(ZebManagerEdgeTest, ClientsThatLeaveAfterDeliveryOrAskForNothingLeaveTheMessageSyncLinkOnTheProxy) {
    ASSERT_NO_FATAL_FAILURE(syncWithListener());
    protocol::ConnectionTCPClient& connection = *connected;
    const uint16_t proxyPort = connection.proxyPort();
    kelto::zeb::service::KeltoZebService& service = *GetKeltoZebProxyService();
    // Checked in this order: a client the queue no longer holds was taken in by the service's worker, which counts
    // it from then on.
    const auto onlyTheMessageSyncLinkLeft = [&] {
        return waitUntil([&] {
            return AcceptQueueLength(proxyPort) == 0 && kelto::testing::KeltoZebServicePeer::Connections(service) == 1;
        }, 30s);
    };
    kelto::testing::TcpEchoPeer echo;
    edge.set_chain(kImChain, "127.0.0.1", echo.port());

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        auto client = std::make_unique<kelto::zeb::LoopbackClient>(proxyPort);
        ASSERT_TRUE(client->connected());
        ASSERT_EQ(4u, client->Send("ping"));
        if (i % 2 == 0) {
            ASSERT_EQ("ping", client->Read(4));
            kelto::zeb::ResetClient(client, proxyPort);
        } else {
            ASSERT_TRUE(kelto::zeb::UnreadBecomes(client->local_port(), proxyPort, 4));
            client.reset();
        }
    }
    EXPECT_TRUE(onlyTheMessageSyncLinkLeft());

    struct Admission {
        const char* name;
        const char* limit;
        const char* lifted;
        bool refuses;
    };
    const Admission kAdmissions[] = {
        {"Paced", "{\"zeb.connection_frequency\":10}", "{\"zeb.connection_frequency\":1000}", true},
        {"Limited", "{\"zeb.max_connections\":5}", "{\"zeb.max_connections\":1000}", true},
        {"Admitted", "{\"zeb.connection_frequency\":1000}", "{\"zeb.connection_frequency\":1000}", false},
    };
    constexpr size_t kBursts = 10;
    constexpr size_t kBurst = 20;
    for (const Admission& admission : kAdmissions) {
        SCOPED_TRACE(admission.name);
        ASSERT_EQ(0, service.SetParameters(admission.limit));
        const size_t connects = edge.connects().size();
        for (size_t burst = 0; burst < kBursts; ++burst) {
            {
                std::vector<std::unique_ptr<kelto::zeb::LoopbackClient>> clients;
                for (size_t i = 0; i < kBurst; ++i) {
                    clients.push_back(std::make_unique<kelto::zeb::LoopbackClient>(proxyPort));
                    ASSERT_TRUE(clients.back()->connected());
                }
            }
            // A burst's relays are over before the next burst comes: two hundred nested joins at once keep a loaded
            // loopback edge busy past its handshake time-out, and the joins it drops are a real failure of the road.
            ASSERT_TRUE(onlyTheMessageSyncLinkLeft());
        }
        const size_t relayed = edge.connects().size() - connects;
        if (admission.refuses) {
            EXPECT_LT(relayed, kBursts * kBurst);
        } else {
            EXPECT_EQ(kBursts * kBurst, relayed);
        }
        ASSERT_EQ(0, service.SetParameters(admission.lifted));
        kelto::zeb::RunQueuedObserverCalls();
        EXPECT_EQ(std::vector<std::string>{}, failuresOf(other));
        EXPECT_TRUE(connection.useProxy());
        EXPECT_EQ(proxyPort, connection.proxyPort());
    }
    EXPECT_EQ(0u, log.count("reason:" + std::to_string(ZEB_FAILED_REASON_SEND_AFTER_DATA)));
    EXPECT_EQ(0u, log.count("reason:" + std::to_string(ZEB_FAILED_REASON_TOO_FREQUENT)));
    EXPECT_EQ(0u, log.count("reason:" + std::to_string(ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS)));
    // The reading thread's next turn makes no dial, and the next frame crosses the edge on the first link.
    edge.set_chain(kImChain, "127.0.0.1", chat.port());
    EXPECT_EQ(protocol::kConnNoError, connection.recv(10000));
    EXPECT_EQ(1, handler.connects.load());
    ASSERT_TRUE(connection.send(frame, false));
    ASSERT_TRUE(chat.waitForFrames(2, 30s));
    EXPECT_EQ(0, chat.frames()[1].link);

    edge.set_connect_code(2);
    {
        kelto::zeb::LoopbackClient refused(proxyPort);
        ASSERT_TRUE(refused.connected());
        refused.HalfClose();
        std::string bytes;
        EXPECT_EQ(kelto::zeb::LoopbackClient::End::kReset, refused.ReadToEnd(bytes));
        EXPECT_EQ("", bytes);
    }
    ASSERT_TRUE(waitUntil([&] { return !failuresOf(other).empty(); }, 30s));
    EXPECT_EQ(std::vector<std::string>{"failed " + std::to_string(proxyPort)}, failuresOf(other));
    ASSERT_NO_FATAL_FAILURE(expectADirectDial());
    edge.set_connect_code(0);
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

#include "api/qxreachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/qxclient.h"
#include "platform/device.h"
#include "platform/event_center.h"
#include "platform/serial_queue.h"
#include "src/qxchatclient.h"
#include "testing/qxsessionmanager_peer.h"
#include "testing/release_gate.h"
#include "tests/api/qxapi_test_support.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using plat::FakeReachabilitySource;

class ReachabilityTest : public ::testing::Test {
 protected:
  void TearDown() override { plat::Telephony::setRadioAccessTechnology(""); }

  std::shared_ptr<QXReachability> make(uint32_t flags, const std::string& key = QXReachability::kInternetConnectionKey) {
    auto source = std::make_unique<FakeReachabilitySource>(flags);
    fake = source.get();
    return std::make_shared<QXReachability>(std::move(source), key);
  }

  FakeReachabilitySource* fake = nullptr;
};

TEST_F(ReachabilityTest, FlagsGiveTheirStatus) {
  struct Case {
    uint32_t flags;
    const char* radio;
    int status;
  };
  const std::vector<Case> cases = {
      {0x0, "", 0},          {0x2, "", 2},         {0x2 | 0x4, "", 2},     {0x2 | 0x8, "", 0},
      {0x2 | 0x1 | 0x4, "", 0}, {0x2 | 0x1, "", 2}, {0x2 | 0x30000, "", 2},
      {0x2 | 0x40000, "LTE", 5}, {0x2 | 0x40000, "WCDMA", 4}, {0x2 | 0x40000, "Edge", 3},
      {0x2 | 0x40000, "GPRS", 3}, {0x2 | 0x40000, "", 1},     {0x2 | 0x40000 | 0x1, "", 4},
      {0x2 | 0x40000 | 0x1 | 0x4, "", 3}, {0x40000, "LTE", 0},
  };
  for (const Case& c : cases) {
    plat::Telephony::setRadioAccessTechnology(c.radio);
    auto reachability = make(c.flags);
    EXPECT_EQ(c.status, reachability->currentReachabilityStatus()) << std::hex << c.flags << " " << c.radio;
  }
  // The local Wi-Fi instance counts only direct links.
  EXPECT_EQ(2, make(0x20002, QXReachability::kLocalWiFiConnectionKey)->currentReachabilityStatus());
  EXPECT_EQ(0, make(0x2, QXReachability::kLocalWiFiConnectionKey)->currentReachabilityStatus());
}

TEST_F(ReachabilityTest, QueriesReadTheFlagsOrFailToZero) {
  plat::Telephony::setRadioAccessTechnology(plat::kRadioAccessLTE);
  auto lte = make(0x2 | 0x40000);
  EXPECT_TRUE(lte->isReachable());
  EXPECT_FALSE(lte->isReachableViaWWAN());  // a known generation is not "mobile, unknown"
  EXPECT_FALSE(lte->isReachableViaWiFi());

  auto demand = make(0x2 | 0x4 | 0x20 | 0x10);
  EXPECT_TRUE(demand->connectionRequired());
  EXPECT_TRUE(demand->isConnectionOnDemand());
  EXPECT_TRUE(demand->isInterventionRequired());
  EXPECT_EQ(0x36u, demand->reachabilityFlags());
  fake->setReadable(false);
  EXPECT_EQ(0u, demand->reachabilityFlags());
  EXPECT_EQ(0, demand->currentReachabilityStatus());
  EXPECT_FALSE(demand->isReachable());

  QXReachability none(nullptr);
  EXPECT_TRUE(none.startNotifier());
  EXPECT_EQ(0, none.currentReachabilityStatus());
  EXPECT_EQ("10.0.0.1", QXReachability::makeAddressKey(htonl(0x0A000001)));
}

TEST_F(ReachabilityTest, InstancesWithOneKeyAreEqual) {
  auto a = make(0, "example.org");
  auto b = make(0, "example.org");
  auto internet = make(0);
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_FALSE(a->isEqual(*internet));
  internet->setKey("example.org");
  EXPECT_TRUE(internet->isEqual(*a));
}

// Collects reachability notifications as they reach an observer on the main queue.
class Notices {
 public:
  Notices() {
    id_ = plat::EventCenter::defaultCenter().addObserver(
        QXReachability::kReachabilityChangedNotification, &plat::mainQueue(), [this](const plat::Notification& note) {
          std::lock_guard<std::mutex> lock(mutex_);
          objects_.push_back(note.object);
          onMain_ = onMain_ && plat::mainQueue().isCurrent();
        });
  }
  ~Notices() { plat::EventCenter::defaultCenter().removeObserver(id_); }
  // Everything posted before the call has been delivered once the main queue drained.
  std::vector<const void*> settled() {
    plat::mainQueue().sync([] {});
    plat::mainQueue().sync([] {});
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_;
  }
  bool onMain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onMain_;
  }

 private:
  plat::EventCenter::ObserverId id_;
  std::mutex mutex_;
  std::vector<const void*> objects_;
  bool onMain_ = true;
};

TEST_F(ReachabilityTest, ChangesArePostedOnTheMainQueueUntilStoppedFromAnyThread) {
  Notices notices;
  auto reachability = make(0x2);
  fake->setFlags(0x0);
  EXPECT_TRUE(notices.settled().empty());  // not started yet

  ASSERT_TRUE(reachability->startNotifier());
  fake->setFlags(0x2 | 0x40000);
  EXPECT_EQ(std::vector<const void*>{reachability.get()}, notices.settled());
  EXPECT_TRUE(notices.onMain());

  std::thread([&] { reachability->stopNotifier(); }).join();
  fake->setFlags(0x0);
  EXPECT_EQ(1u, notices.settled().size());

  // The timer path posts only when the flags differ from the last ones read.
  reachability->currentReachabilityStatus();
  reachability->timerFired();
  EXPECT_EQ(1u, notices.settled().size());
  fake->setFlags(0x2);
  reachability->timerFired();
  EXPECT_EQ(2u, notices.settled().size());
}

TEST_F(ReachabilityTest, TheInternetInstanceWatchesTheHostRoutes) {
  auto internet = QXReachability::reachabilityForInternetConnection();
  EXPECT_EQ(QXReachability::kInternetConnectionKey, internet->key());
  EXPECT_TRUE(internet->startNotifier());
  std::thread([&] { internet->stopNotifier(); }).join();
  // Whatever this host's routes say, the flags read as a status of the table.
  EXPECT_LE(internet->currentReachabilityStatus(), QXReachability::QXReachableVia4G);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  auto byAddress = QXReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&any));
  ASSERT_NE(nullptr, byAddress);
  EXPECT_EQ("", byAddress->key());
  EXPECT_EQ(nullptr, QXReachability::reachabilityWithAddress(nullptr));
}

// A started client whose network the test sets, logged in as alice over the loopback peers.
class ClientReachabilityTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
    loginAlice();
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  }

  // The network types the core has been told of, in order.
  std::vector<std::string> told() { return quorvix::testsupport::settledLines(log, "onNetworkChanged(): "); }

  bool waitFor(const std::function<bool()>& done) { return testsupport::waitFor(done, std::chrono::seconds(30)); }
};

// The network goes and comes back at once: the loss is read and its task is held where it tells the
// core (on the core's login mutex) until the return has been heard. The return is read and told only
// after the loss was applied, so the link goes and comes back.
TEST_F(ClientReachabilityTest, AReturnHeardWhileALossIsAppliedIsAppliedAfterIt) {
  quorvix::QXSessionManager& session = *client->chatClient()->getSessionManager();
  const size_t before = told().size();
  std::future<void> holder;
  quorvix::test::ReleaseGate core;
  holder = std::async(std::launch::async, [&] {
    std::lock_guard<std::recursive_mutex> hold(quorvix::QXSessionManagerPeer::loginMutex(session));
    core.wait();
  });
  ASSERT_TRUE(core.reached());
  network->setFlags(0);
  ASSERT_TRUE(waitFor([&] { return told().size() == before + 1; }));
  network->setFlags(plat::kReachabilityReachable);
  plat::mainQueue().sync([] {});  // the return has been heard
  {
    // No task of the changes waits on the global queue for its turn in the core.
    quorvix::test::ReleaseGate others;
    ASSERT_TRUE(testsupport::holdGlobalQueue(others));
  }
  EXPECT_EQ(before + 1, told().size());
  core.release();
  ASSERT_TRUE(waitFor([&] { return told().size() == before + 2; }));
  const std::vector<std::string> lines = told();
  EXPECT_EQ((std::vector<std::string>{"onNetworkChanged(): 0", "onNetworkChanged(): 2"}),
            std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()));
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
  EXPECT_EQ(2u, msync.linkCount());
}

// Each login hears the network: after a logout and a new login, a loss reaches the core and takes the
// link down, and the return brings it back.
TEST_F(ClientReachabilityTest, TheNetworkIsHeardAgainAfterALogoutAndTheNextLogin) {
  ASSERT_EQ(nullptr, client->logout(false));
  loginAlice();
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  const size_t before = told().size();
  network->setFlags(0);
  ASSERT_TRUE(waitFor([&] { return told().size() == before + 1; }));
  EXPECT_EQ("onNetworkChanged(): 0", told().back());
  ASSERT_TRUE(waitFor([&] { return !client->isConnected(); }));
  network->setFlags(plat::kReachabilityReachable);
  ASSERT_TRUE(waitFor([&] { return told().size() == before + 2; }));
  EXPECT_EQ("onNetworkChanged(): 2", told().back());
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
}

}  // namespace
}  // namespace qxsdk

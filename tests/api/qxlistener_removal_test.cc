// Removing a listener or delegate the application registered, while a call to it runs, over the
// loopback peers: each removal returns only once the call has returned, so the application may free
// what the call uses right after it, and a removal from inside the call itself returns at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/qxclient.h"
#include "api/qxlocalnotificationmanager.h"
#include "platform/serial_queue.h"
#include "src/only_push/qxchatmanager.h"
#include "src/qxchatclient.h"
#include "src/qxsessionmanager.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using testsupport::commandPage;
using testsupport::MSyncTestServer;
using testsupport::waitFor;

constexpr std::chrono::seconds kBound{10};

// Stops the application's call that enters it until the test lets it go (bounded, past every bound
// the test waits with, so a removal that waits for the call is told from one the call outlasts), then
// lets it write into what the application frees after removing it. Shared, so a failed test frees
// nothing a late call touches.
class Hold {
 public:
  // Only the first call stops.
  void enter() {
    if (first_.exchange(false)) {
      entered_.set_value();
      released_.wait_for(3 * kBound);
    }
  }
  bool entered() { return entered_.get_future().wait_for(kBound) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> first_{true};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// What the application's screen holds; the call writes into it after being let go.
struct Screen {
  int updates = 0;
};

// A listener an application registers with the chat manager.
class AppListener : public quorvix::QXChatManagerListener {
 public:
  explicit AppListener(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  void onReceivePrivateMessages(const MessageList&) override {
    if (hold_) hold_->enter();
    ++updates;
    if (inside_) inside_(this);
  }
  int updates = 0;
  std::function<void(AppListener*)> inside_;

 private:
  std::shared_ptr<Hold> hold_;
};

// A connection listener and a certificate listener an application registers with the core client: the
// first is called on the callback thread when the link comes up, the second on the connection thread
// during the TLS handshake, where it vouches for the chain.
class AppConnectionListener : public quorvix::QXConnectionListener, public quorvix::QXConnectionCallbackListener {
 public:
  explicit AppConnectionListener(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  void onConnect(const std::string&) override { called(); }
  bool onVerifyServerCert(const std::vector<std::string>&, std::string) override {
    called();
    return true;
  }
  std::atomic<int> updates{0};
  std::function<void(AppConnectionListener*)> inside_;

 private:
  void called() {
    if (hold_) hold_->enter();
    ++updates;
    if (inside_) inside_(this);
  }
  std::shared_ptr<Hold> hold_;
};

// The two ways the application registers a connection listener with the core client.
struct ConnectionListenerKind {
  const char* name;
  const char* waitLine;  // the removal's line when it waits for a call
  bool tls;              // called during the TLS handshake, so the link is dialled over TLS
  void (*add)(quorvix::QXChatClient&, AppConnectionListener*);
  void (*remove)(quorvix::QXChatClient&, AppConnectionListener*);
};

const ConnectionListenerKind kConnectionListenerKinds[] = {
    {"connection listener", "removeConnectionListener: waits for a call in progress", false,
     [](quorvix::QXChatClient& core, AppConnectionListener* l) { core.addConnectionListener(l); },
     [](quorvix::QXChatClient& core, AppConnectionListener* l) { core.removeConnectionListener(l); }},
    {"certificate listener", "removeConnectionCallbackListener: waits for a call in progress", true,
     [](quorvix::QXChatClient& core, AppConnectionListener* l) { core.addConnectionCallbackListener(l); },
     [](quorvix::QXChatClient& core, AppConnectionListener* l) { core.removeConnectionCallbackListener(l); }},
};

class ListenerRemovalTest : public testsupport::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
  }

  quorvix::QXChatClient& core() { return *client->chatClient(); }

  // Logs alice in over the plain peer, or over a TLS peer whose chain only the application's
  // certificate listener vouches for (the client's own check knows no CA).
  std::shared_ptr<QXError> loginOver(const ConnectionListenerKind& kind) {
    if (kind.tls && !tlsPeer) {
      MSyncTestServer::Options options;
      options.tls = true;
      tlsPeer = std::make_unique<MSyncTestServer>(options);
      EXPECT_TRUE(tlsPeer->start());
    }
    client->options()->setChatPort(kind.tls ? tlsPeer->port() : msync.port());
    core().getConfigManager()->getDnsManager()->imTls = kind.tls;
    rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
    return client->loginWithUsername("alice", "pw");
  }

  std::unique_ptr<MSyncTestServer> tlsPeer;

  void TearDown() override {
    QXLocalNotificationManager::sharedManager()->setDelegate(nullptr);
    ClientFixture::TearDown();
  }

  quorvix::QXChatManager& chatManager() { return *client->chatClient()->getChatManager(); }

  void pushCommand(uint64_t id) {
    msync.pushSyncPage(commandPage(id, {{"qx_custom_notification", R"({"need_notification":0,"ext":"e"})"}}));
  }

  // With a call held inside the application's code, removes it and frees what it writes on a thread
  // of the application's, then lets the call go once the removal has freed, or waits for the call
  // (its log line). Returns the updates the freeing thread saw written before freeing: 1 once the
  // removal waited for the call.
  template <typename Target>
  int removeWhileCalledAndFree(Hold& hold, const std::string& waitLine, std::function<void()> remove,
                               Target* target) {
    EXPECT_TRUE(hold.entered());
    std::atomic<bool> freed{false};
    auto app = std::async(std::launch::async, [&] {
      remove();
      const int seen = target->updates;
      delete target;
      freed = true;
      return seen;
    });
    const bool waited = waitFor([&] { return freed || log.containsText(waitLine); }, kBound);
    hold.release();
    EXPECT_TRUE(waited);
    EXPECT_EQ(std::future_status::ready, app.wait_for(kBound));
    return app.get();
  }
};

TEST_F(ListenerRemovalTest, AChatManagerListenerRemovedDuringItsCallMayBeFreedOnceTheRemovalReturns) {
  auto hold = std::make_shared<Hold>();
  auto* listener = new AppListener(hold);
  chatManager().addListener(listener);
  loginAlice();
  pushCommand(9501);
  EXPECT_EQ(1, removeWhileCalledAndFree(*hold, "removeListener: waits for a call in progress",
                                        [&] { chatManager().removeListener(listener); }, listener));
}

TEST_F(ListenerRemovalTest, AConnectionDelegateRemovedDuringItsCallMayHaveItsScreenFreedOnceTheRemovalReturns) {
  plat::SerialQueue events("test.events");
  auto hold = std::make_shared<Hold>();
  auto* screen = new Screen();
  auto delegate = std::make_shared<QXClientDelegate>();
  delegate->connectionStateDidChange = [hold, screen](int) {
    hold->enter();
    ++screen->updates;
  };
  client->addDelegate(delegate, &events);
  loginAlice();
  EXPECT_EQ(1, removeWhileCalledAndFree(*hold, "removeDelegate: waits for a call in progress",
                                        [&] { client->removeDelegate(delegate); }, screen));
  events.sync([] {});
}

TEST_F(ListenerRemovalTest, ANotificationDelegateReplacedDuringItsCallMayHaveItsScreenFreedOnceTheRemovalReturns) {
  auto hold = std::make_shared<Hold>();
  auto* screen = new Screen();
  auto delegate = std::make_shared<QXLocalNotificationDelegate>();
  delegate->qxDidRecivePushSilentMessage = [hold, screen](const plat::Value&) {
    hold->enter();
    ++screen->updates;
  };
  QXLocalNotificationManager::sharedManager()->setDelegate(delegate);
  loginAlice();
  pushCommand(9601);
  EXPECT_EQ(1, removeWhileCalledAndFree(*hold, "setDelegate: waits for a call in progress",
                                        [&] { QXLocalNotificationManager::sharedManager()->setDelegate(nullptr); },
                                        screen));
}

TEST_F(ListenerRemovalTest, AConnectionListenerRemovedDuringItsCallMayBeFreedOnceTheRemovalReturns) {
  for (const ConnectionListenerKind& kind : kConnectionListenerKinds) {
    SCOPED_TRACE(kind.name);
    auto hold = std::make_shared<Hold>();
    auto* listener = new AppConnectionListener(hold);
    kind.add(core(), listener);
    auto login = std::async(std::launch::async, [&] { return loginOver(kind); });
    EXPECT_EQ(1, removeWhileCalledAndFree(*hold, kind.waitLine, [&] { kind.remove(core(), listener); }, listener));
    ASSERT_EQ(std::future_status::ready, login.wait_for(kBound));
    EXPECT_EQ(nullptr, login.get());
    client->logout(false);
  }
}

// Inside its first call a listener waits for a thread of the application's that adds another listener of
// its kind, then removes itself: the add returns during the call (no lock of the library's is held over
// it), and on the next login the added listener is called and the removed one is not.
TEST_F(ListenerRemovalTest, AListenerWaitingForAThreadThatAddsAListenerIsNotHeldUpAndMayRemoveItself) {
  for (const ConnectionListenerKind& kind : kConnectionListenerKinds) {
    SCOPED_TRACE(kind.name);
    AppConnectionListener first(nullptr);
    AppConnectionListener added(nullptr);
    std::atomic<bool> addReturned{false};
    std::atomic<bool> addedDuringCall{false};
    std::atomic<bool> callEnded{false};
    std::future<void> adding;
    first.inside_ = [&](AppConnectionListener* self) {
      adding = std::async(std::launch::async, [&] {
        kind.add(core(), &added);
        addReturned = true;
      });
      // Bounded: an add held up by the call fails the test instead of hanging it.
      addedDuringCall = waitFor([&] { return addReturned.load(); }, kBound);
      kind.remove(core(), self);
      callEnded = true;
    };
    kind.add(core(), &first);
    ASSERT_EQ(nullptr, loginOver(kind));
    ASSERT_TRUE(waitFor([&] { return callEnded.load(); }, 2 * kBound));
    ASSERT_EQ(std::future_status::ready, adding.wait_for(kBound));
    EXPECT_TRUE(addedDuringCall.load());
    client->logout(false);
    ASSERT_EQ(nullptr, loginOver(kind));
    EXPECT_TRUE(waitFor([&] { return added.updates.load() == 1; }, kBound));
    EXPECT_EQ(1, first.updates.load());
    kind.remove(core(), &added);
    client->logout(false);
  }
  EXPECT_FALSE(log.containsText("waits for a call in progress"));
}

// On the callback thread, inside its own call, a listener removes itself and another listener that
// is not being called: neither removal waits, and neither listener is called again.
TEST_F(ListenerRemovalTest, AListenerRemovingItselfAndAnotherFromInsideItsCallIsNotCalledAgain) {
  AppListener first(nullptr);
  AppListener second(nullptr);
  AppListener* self = &first < &second ? &first : &second;  // called first: the set is in pointer order
  AppListener* other = self == &first ? &second : &first;
  std::atomic<bool> removed{false};
  self->inside_ = [&](AppListener* me) {
    chatManager().removeListener(me);
    chatManager().removeListener(other);
    removed = true;
  };
  // The silent records' delegate tells when each page reached the bridge, another listener.
  auto pages = std::make_shared<std::atomic<int>>(0);
  auto delegate = std::make_shared<QXLocalNotificationDelegate>();
  delegate->qxDidRecivePushSilentMessage = [pages](const plat::Value&) { ++*pages; };
  QXLocalNotificationManager::sharedManager()->setDelegate(delegate);
  chatManager().addListener(&first);
  chatManager().addListener(&second);
  loginAlice();
  pushCommand(9701);
  ASSERT_TRUE(waitFor([&] { return removed.load(); }, kBound));
  pushCommand(9801);
  ASSERT_TRUE(waitFor([&] { return pages->load() == 2; }, kBound));
  // The second page's hand-over has ended once the callback thread runs what was queued behind it.
  auto drained = std::make_shared<std::promise<void>>();
  client->chatClient()->getSessionManager()->getCallbackThread()->executeTask([drained] { drained->set_value(); });
  ASSERT_EQ(std::future_status::ready, drained->get_future().wait_for(kBound));
  EXPECT_EQ(1, self->updates);
  EXPECT_EQ(0, other->updates);
  EXPECT_FALSE(log.containsText("removeListener: waits for a call in progress"));
}

}  // namespace
}  // namespace qxsdk

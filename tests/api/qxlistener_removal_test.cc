// Removing a listener or delegate the application registered, while a call to it runs, over the
// loopback peers. A listener's removal outside any callback returns only once the call has returned,
// so the application may free the listener right after it; a delegate's removal, and any removal from
// inside a callback, returns at once, and a delegate's call ends on what the delegate keeps alive.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/qxclient.h"
#include "api/qxlocalnotificationmanager.h"
#include "api/qxpushclient.h"
#include "platform/serial_queue.h"
#include "src/only_push/qxchatmanager.h"
#include "src/qxchatclient.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxlog.h"
#include "testing/thread_names.h"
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

// What the application's screen holds, kept alive by the delegate that writes into it; when it goes
// it tells how many updates it had.
struct Screen {
  explicit Screen(std::function<void(int)> closed) : closed_(std::move(closed)) {}
  ~Screen() { closed_(updates); }
  std::atomic<int> updates{0};

 private:
  std::function<void(int)> closed_;
};

// A screen that owns the queue its delegate is called on; the queue goes before the screen tells.
struct QueueScreen : Screen {
  using Screen::Screen;
  plat::SerialQueue queue{"test.screen"};
};

// The updates a screen had when it went.
struct ScreenClosed {
  std::shared_ptr<std::promise<int>> promise = std::make_shared<std::promise<int>>();
  std::future<int> updates = promise->get_future();
  std::function<void(int)> tell() {
    return [promise = promise](int n) { promise->set_value(n); };
  }
  bool within(std::chrono::seconds bound) { return updates.wait_for(bound) == std::future_status::ready; }
};

// A listener an application registers with the chat manager.
class AppListener : public quorvix::QXChatManagerListener {
 public:
  explicit AppListener(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  void onReceivePrivateMessages(const MessageList&) override {
    if (hold_) hold_->enter();
    ++updates;
    if (ended_) *ended_ = true;
    if (inside_) inside_(this);
  }
  int updates = 0;
  std::function<void(AppListener*)> inside_;
  std::shared_ptr<std::atomic<bool>> ended_;  // set once the call has written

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

  size_t linesWith(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // The removals' lines saying they wait for a call.
  size_t waitLines() { return linesWith("waits for a call in progress"); }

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

// Two threads of the application remove one connection delegate while its call runs: both return at
// once, a call queued behind the running one is dropped, and the running one ends on the screen the
// delegate keeps alive after the application let go of both.
TEST_F(ListenerRemovalTest, TwoThreadsRemovingAConnectDelegateDuringItsCallBothReturnAtOnceAndTheCallKeepsItsScreen) {
  plat::SerialQueue events("test.events");
  plat::SerialQueue probeQueue("test.probe");
  auto hold = std::make_shared<Hold>();
  ScreenClosed closed;
  auto delegate = std::make_shared<QXClientDelegate>();
  auto screen = std::make_shared<Screen>(closed.tell());
  delegate->connectionStateDidChange = [hold, screen](int) {
    hold->enter();
    ++screen->updates;
  };
  screen.reset();
  // Registered after the delegate, so each change is posted to it first.
  auto disconnects = std::make_shared<std::atomic<int>>(0);
  auto probe = std::make_shared<QXClientDelegate>();
  probe->connectionStateDidChange = [disconnects](int state) { *disconnects += state == 1; };
  QXPushClient::addConnectDelegate(delegate, &events);
  QXPushClient::addConnectDelegate(probe, &probeQueue);
  loginAlice();
  ASSERT_TRUE(hold->entered());
  msync.injectFault(quorvix::test::Fault::kClose);
  ASSERT_TRUE(waitFor([&] { return disconnects->load() == 1; }, kBound));
  auto remover = [&] {
    return std::async(std::launch::async, [mine = delegate]() mutable {
      QXPushClient::removeConnectDelegate(mine);
      mine.reset();
    });
  };
  auto first = remover();
  auto second = remover();
  const bool bothReturned = first.wait_for(kBound) == std::future_status::ready &&
                            second.wait_for(kBound) == std::future_status::ready;
  std::weak_ptr<QXClientDelegate> held = delegate;
  delegate.reset();
  EXPECT_FALSE(held.expired());  // the running call holds it
  hold->release();
  EXPECT_TRUE(bothReturned);
  ASSERT_TRUE(closed.within(kBound));
  EXPECT_EQ(1, closed.updates.get());
  EXPECT_TRUE(held.expired());
  QXPushClient::removeConnectDelegate(probe);
  events.sync([] {});
  probeQueue.sync([] {});
}

// The application's screen owns the queue its connection delegate is called on, and the delegate keeps
// the screen alive. Removed during its call and let go, the delegate's last reference is the call's: the
// screen and its queue end on that queue's own thread, the call ends there, and the thread leaves.
TEST_F(ListenerRemovalTest, AConnectDelegateWhoseScreenOwnsItsQueueEndsBothOnThatQueueWhenRemovedDuringItsCall) {
  auto hold = std::make_shared<Hold>();
  ScreenClosed closed;
  auto delegate = std::make_shared<QXClientDelegate>();
  auto screen = std::make_shared<QueueScreen>(closed.tell());
  auto threadEnded = std::make_shared<std::future<void>>();
  delegate->connectionStateDidChange = [hold, screen, threadEnded](int) {
    if (!threadEnded->valid()) *threadEnded = quorvix::testing::whenThisThreadEnds();
    hold->enter();
    ++screen->updates;
  };
  QXPushClient::addConnectDelegate(delegate, &screen->queue);
  screen.reset();
  loginAlice();
  ASSERT_TRUE(hold->entered());
  QXPushClient::removeConnectDelegate(delegate);
  std::weak_ptr<QXClientDelegate> held = delegate;
  delegate.reset();
  EXPECT_FALSE(held.expired());  // the running call holds it
  hold->release();
  ASSERT_TRUE(closed.within(kBound));
  EXPECT_EQ(1, closed.updates.get());
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(std::future_status::ready, threadEnded->wait_for(kBound));
}

// The application clears its notification delegate on the main queue (a screen closing) while the
// delegate's silent-message member waits for the main queue to show the message: the clearing returns
// at once, the main queue shows it, and the member ends on the screen the delegate keeps alive.
TEST_F(ListenerRemovalTest, ANotificationDelegateClearedOnTheMainQueueWhileItsMemberWaitsForTheMainQueueLetsBothGoOn) {
  std::shared_ptr<QXLocalNotificationManager> manager = QXLocalNotificationManager::sharedManager();
  ScreenClosed closed;
  auto entered = std::make_shared<std::promise<void>>();
  auto clearing = std::make_shared<std::promise<void>>();
  std::shared_future<void> clearingBegun = clearing->get_future().share();
  auto shownInTime = std::make_shared<std::atomic<bool>>(false);
  auto delegate = std::make_shared<QXLocalNotificationDelegate>();
  auto screen = std::make_shared<Screen>(closed.tell());
  delegate->qxDidRecivePushSilentMessage = [=](const plat::Value&) {
    entered->set_value();
    clearingBegun.wait_for(kBound);
    // Bounded, so a main queue held up by the clearing is told from one that shows the message.
    auto shown = std::make_shared<std::promise<void>>();
    plat::mainQueue().async([screen, shown] {
      ++screen->updates;
      shown->set_value();
    });
    *shownInTime = shown->get_future().wait_for(kBound) == std::future_status::ready;
  };
  screen.reset();
  manager->setDelegate(delegate);
  loginAlice();
  pushCommand(9601);
  ASSERT_EQ(std::future_status::ready, entered->get_future().wait_for(kBound));
  auto cleared = std::make_shared<std::promise<void>>();
  plat::mainQueue().async([manager, clearing, cleared] {
    clearing->set_value();
    manager->setDelegate(nullptr);
    cleared->set_value();
  });
  std::weak_ptr<QXLocalNotificationDelegate> held = delegate;
  delegate.reset();
  ASSERT_TRUE(closed.within(2 * kBound));
  EXPECT_TRUE(shownInTime->load());
  EXPECT_EQ(1, closed.updates.get());
  EXPECT_EQ(std::future_status::ready, cleared->get_future().wait_for(kBound));
  EXPECT_TRUE(held.expired());
  // The next silent record reaches the delegate set after it.
  auto heard = std::make_shared<std::atomic<int>>(0);
  auto next = std::make_shared<QXLocalNotificationDelegate>();
  next->qxDidRecivePushSilentMessage = [heard](const plat::Value&) { ++*heard; };
  manager->setDelegate(next);
  pushCommand(9602);
  EXPECT_TRUE(waitFor([&] { return heard->load() == 1; }, kBound));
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
  quorvix::QXLog::getInstance(0).drain(std::chrono::seconds(5));
  EXPECT_FALSE(log.containsText("removeListener: waits for a call in progress"));
  // No call ran on another thread to be left running.
  EXPECT_FALSE(log.containsText("removeListener: returns while a call is in progress"));
}

// How a second thread of the application removes a chat-manager listener that the first removes.
struct SecondRemover {
  const char* name;
  void (*remove)(quorvix::QXChatManager&, AppListener*);
};

const SecondRemover kSecondRemovers[] = {
    {"removeListener", [](quorvix::QXChatManager& m, AppListener* l) { m.removeListener(l); }},
    {"clearListeners", [](quorvix::QXChatManager& m, AppListener*) { m.clearListeners(); }},
};

// Two threads of the application remove one chat-manager listener while its call runs, and the one
// whose removal returns first frees it: each removal returns only once the call has ended.
TEST_F(ListenerRemovalTest, TwoThreadsRemovingOneListenerDuringItsCallBothReturnOnlyOnceTheCallEnded) {
  loginAlice();
  uint64_t id = 9901;
  for (const SecondRemover& other : kSecondRemovers) {
    SCOPED_TRACE(other.name);
    auto hold = std::make_shared<Hold>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto* listener = new AppListener(hold);
    listener->ended_ = ended;
    chatManager().addListener(listener);
    pushCommand(id++);
    ASSERT_TRUE(hold->entered());
    const size_t waitsBefore = waitLines();
    std::atomic<bool> freed{false};
    auto remover = [&](std::function<void()> remove) {
      return std::async(std::launch::async, [&, remove] {
        remove();
        const bool callEnded = ended->load();
        if (!freed.exchange(true)) delete listener;
        return callEnded;
      });
    };
    auto first = remover([&] { chatManager().removeListener(listener); });
    auto second = remover([&] { other.remove(chatManager(), listener); });
    // Each removal says it waits before the call is let go.
    const bool bothWait = waitFor([&] { return waitLines() >= waitsBefore + 2; }, kBound);
    hold->release();
    EXPECT_TRUE(bothWait);
    ASSERT_EQ(std::future_status::ready, first.wait_for(kBound));
    ASSERT_EQ(std::future_status::ready, second.wait_for(kBound));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
  }
}

// A chat-manager listener that removes itself first thing in its call, then goes on.
class SelfRemovingListener : public quorvix::QXChatManagerListener {
 public:
  SelfRemovingListener(quorvix::QXChatManager& manager, std::shared_ptr<Hold> hold,
                       std::shared_ptr<std::atomic<bool>> ended)
      : manager_(manager), hold_(std::move(hold)), ended_(std::move(ended)) {}
  void onReceivePrivateMessages(const MessageList&) override {
    manager_.removeListener(this);
    hold_->enter();
    ++updates_;
    *ended_ = true;
  }

 private:
  quorvix::QXChatManager& manager_;
  std::shared_ptr<Hold> hold_;
  std::shared_ptr<std::atomic<bool>> ended_;
  int updates_ = 0;
};

// A listener removed itself inside its call, which goes on; the application, whether it added the
// listener again meanwhile or not, removes it on a thread of its own and frees it: that removal
// returns only once the call has ended.
TEST_F(ListenerRemovalTest, ARemovalOutsideCallbacksWaitsForTheCallOfAListenerThatRemovedItselfAddedAgainOrNot) {
  loginAlice();
  uint64_t id = 9951;
  for (const bool addedAgain : {false, true}) {
    SCOPED_TRACE(addedAgain ? "added again" : "not added again");
    auto hold = std::make_shared<Hold>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto* listener = new SelfRemovingListener(chatManager(), hold, ended);
    chatManager().addListener(listener);
    pushCommand(id++);
    ASSERT_TRUE(hold->entered());
    if (addedAgain) chatManager().addListener(listener);
    const size_t waitsBefore = waitLines();
    auto app = std::async(std::launch::async, [&] {
      chatManager().removeListener(listener);
      const bool callEnded = ended->load();
      delete listener;
      return callEnded;
    });
    const bool waited = waitFor([&] { return waitLines() > waitsBefore; }, kBound);
    hold->release();
    EXPECT_TRUE(waited);
    ASSERT_EQ(std::future_status::ready, app.wait_for(kBound));
    EXPECT_TRUE(app.get());
  }
}

// One teardown (remove the chat-manager listener, then the connection delegate) runs from the
// delegate's call on its queue and from the listener's call on the callback thread, each while the
// other call runs: neither removal waits for the other's call, both teardowns end, and neither is
// called again. The delegate's removal of the listener, which leaves the listener's call running,
// says so once. The listener is freed after a removal from the test's own thread.
TEST_F(ListenerRemovalTest, OneTeardownRunFromADelegatesCallAndFromAListenersCallEndsInBoth) {
  plat::SerialQueue events("test.events");
  auto* listener = new AppListener(nullptr);
  auto delegate = std::make_shared<QXClientDelegate>();
  std::weak_ptr<QXClientDelegate> weakDelegate = delegate;
  auto teardown = [this, listener, weakDelegate] {
    chatManager().removeListener(listener);
    if (std::shared_ptr<QXClientDelegate> self = weakDelegate.lock()) client->removeDelegate(self);
  };
  std::promise<void> listenerIn;
  std::shared_future<void> listenerBegun = listenerIn.get_future().share();
  std::atomic<int> delegateCalls{0};
  std::atomic<bool> delegateTornDown{false};
  std::atomic<bool> listenerTornDown{false};
  std::atomic<int> teardowns{0};
  // The delegate tears down first, while the listener's call runs, then stays in its call until the
  // listener's teardown, which thus runs while the delegate's call does.
  delegate->connectionStateDidChange = [&, teardown](int) {
    if (delegateCalls++ > 0) return;
    listenerBegun.wait_for(kBound);
    teardown();
    delegateTornDown = true;
    waitFor([&] { return listenerTornDown.load(); }, kBound);
    ++teardowns;
  };
  listener->inside_ = [&, teardown](AppListener*) {
    listenerIn.set_value();
    // Until the delegate's teardown has ended, or is held up by this call.
    waitFor([&] { return delegateTornDown || log.containsText("removeListener: waits for a call in progress"); },
            kBound);
    teardown();
    listenerTornDown = true;
    ++teardowns;
  };
  // Registered after the delegate on its queue, so it hears each change after it.
  std::atomic<int> disconnects{0};
  auto probe = std::make_shared<QXClientDelegate>();
  probe->connectionStateDidChange = [&](int state) { disconnects += state == 1; };
  // The silent records' delegate tells when each page reached the bridge.
  auto pages = std::make_shared<std::atomic<int>>(0);
  auto silent = std::make_shared<QXLocalNotificationDelegate>();
  silent->qxDidRecivePushSilentMessage = [pages](const plat::Value&) { ++*pages; };
  QXLocalNotificationManager::sharedManager()->setDelegate(silent);
  chatManager().addListener(listener);
  client->addDelegate(delegate, &events);
  client->addDelegate(probe, &events);
  loginAlice();
  pushCommand(9801);
  ASSERT_TRUE(waitFor([&] { return teardowns.load() == 2; }, 2 * kBound));
  quorvix::QXLog::getInstance(0).drain(std::chrono::seconds(5));
  EXPECT_FALSE(log.containsText("waits for a call in progress"));
  EXPECT_EQ(1u, linesWith("removeListener: returns while a call is in progress, from inside a callback"));

  // The next page reaches the bridge only, the next change of state the probe only.
  pushCommand(9802);
  ASSERT_TRUE(waitFor([&] { return pages->load() == 2; }, kBound));
  msync.injectFault(quorvix::test::Fault::kClose);
  ASSERT_TRUE(waitFor([&] { return disconnects.load() == 1; }, kBound));
  events.sync([] {});
  auto drained = std::make_shared<std::promise<void>>();
  client->chatClient()->getSessionManager()->getCallbackThread()->executeTask([drained] { drained->set_value(); });
  ASSERT_EQ(std::future_status::ready, drained->get_future().wait_for(kBound));
  EXPECT_EQ(1, delegateCalls.load());
  EXPECT_EQ(1, listener->updates);
  chatManager().removeListener(listener);
  delete listener;
  client->removeDelegate(probe);
  events.sync([] {});
}

// A delegate on the global concurrent queue removes itself from inside one call while another call
// of it runs on another thread, and the application lets go of it: the removal returns at once, the
// other call ends on the screen the delegate keeps alive, and the delegate goes with that call, with
// no lock of the library's held (its screen hands its last count to the same queue as it goes).
TEST_F(ListenerRemovalTest, ADelegateOnTheGlobalQueueRemovingItselfWhileAnotherCallRunsLeavesThatCallWhatItKeepsAlive) {
  ScreenClosed closed;
  auto screen = std::make_shared<Screen>([tell = closed.tell()](int n) {
    plat::globalQueue().async([tell, n] { tell(n); });
  });
  auto delegate = std::make_shared<QXClientDelegate>();
  std::weak_ptr<QXClientDelegate> held = delegate;
  std::promise<void> connectedIn;
  std::promise<void> disconnectedIn;
  std::promise<void> removed;
  std::promise<void> letGo;
  std::shared_future<void> secondBegun = disconnectedIn.get_future().share();
  std::shared_future<void> appLetGo = letGo.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> removalReturned{false};
  delegate->connectionStateDidChange = [&, screen](int state) {
    const int index = calls++;
    if (index == 0 && state == 0) {
      connectedIn.set_value();
      secondBegun.wait_for(kBound);
      if (std::shared_ptr<QXClientDelegate> self = held.lock()) client->removeDelegate(self);
      removalReturned = true;
      ++screen->updates;
      removed.set_value();
    } else if (index == 1 && state == 1) {
      disconnectedIn.set_value();
      appLetGo.wait_for(kBound);
      ++screen->updates;
    }
  };
  screen.reset();
  client->addDelegate(delegate, &plat::globalQueue());
  loginAlice();
  ASSERT_EQ(std::future_status::ready, connectedIn.get_future().wait_for(kBound));
  msync.injectFault(quorvix::test::Fault::kClose);
  ASSERT_EQ(std::future_status::ready, removed.get_future().wait_for(2 * kBound));
  delegate.reset();
  letGo.set_value();
  EXPECT_TRUE(removalReturned.load());
  ASSERT_TRUE(closed.within(kBound));
  EXPECT_EQ(2, closed.updates.get());
  EXPECT_EQ(2, calls.load());
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace qxsdk

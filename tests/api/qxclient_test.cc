#include "api/qxclient.h"

#include <gtest/gtest.h>

#include <future>

#include "api/qxconnectionlistener.h"
#include "api/qxpushclient.h"
#include "api/qxpushmanager.h"
#include "platform/serial_queue.h"
#include "src/qxchatclient.h"
#include "src/qxchatconfigs.h"
#include "src/qxnetcallback.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

namespace pb = quorvix::pb;

using quorvix::test::ProvisionReply;
using quorvix::test::ReceivedFrame;
using testsupport::CallElsewhere;
using testsupport::ClientFixture;
using testsupport::codeAndText;
using testsupport::Outcome;
using testsupport::waitFor;

class ClientStartTest : public ClientFixture {};

TEST_F(ClientStartTest, AppKeysOfTwoPartsStartAndOthersAreRefusedWithoutChangingAnything) {
  struct Case {
    const char* appkey;
    bool ok;
  } cases[] = {{"orgapp", false}, {"", false}, {"a#b#c", false}, {"org#app", true}};
  for (const Case& c : cases) {
    auto error = client->initializeSDKWithOptions(loopbackOptions(c.appkey));
    if (c.ok) {
      EXPECT_EQ(nullptr, error) << c.appkey;
    } else {
      ASSERT_NE(nullptr, error) << c.appkey;
      EXPECT_EQ(100, error->code());
      EXPECT_EQ("App key is invalid", error->errorDescription());
    }
    EXPECT_EQ(c.ok, client->isInitialized()) << c.appkey;
    EXPECT_EQ(c.ok, client->chatClient() != nullptr) << c.appkey;
  }
}

TEST_F(ClientStartTest, SecondStartUpKeepsOneCoreClientQueueAndRegistration) {
  start();
  quorvix::QXChatClient* core = client->chatClient();
  EXPECT_EQ(1u, client->connectionListener().delegateCount());  // the client's own
  EXPECT_EQ(nullptr, client->initializeSDKWithOptions(loopbackOptions()));
  EXPECT_EQ(core, client->chatClient());
  EXPECT_EQ(1u, client->connectionListener().delegateCount());
  EXPECT_NE(nullptr, client->pushManager());
  EXPECT_EQ(client->pushManager(), client->pushManager());
}

TEST_F(ClientStartTest, CoreRecordCarriesThePrivateServersDeviceFactsAndOneSavedUuid) {
  start();
  auto configs = client->chatClient()->getChatConfigs();
  auto priv = configs->privateConfigs();
  EXPECT_FALSE(priv->enableDnsConfig);
  EXPECT_EQ(msync.port(), priv->chatPort);
  EXPECT_EQ("127.0.0.1", priv->chatServer());
  EXPECT_EQ(rest.baseUrl(), priv->restServer());
  EXPECT_EQ("iOS_17.2", configs->osVersion());
  EXPECT_EQ("3.9.4", configs->sdkVersion());
  EXPECT_EQ(quorvix::QXChatConfigs::OS_IOS, configs->osType.load());
  const std::string uuid = keyChain("qxUuid");
  EXPECT_EQ(36u, uuid.size());
  EXPECT_EQ(uuid, configs->deviceUuid());
  EXPECT_EQ(configs, client->options()->clientConfigs());

  // Options written after start-up reach the running core.
  client->options()->setIsDeleteMessagesWhenExitGroup(false);
  EXPECT_FALSE(configs->isDeleteMessagesWhenExitGroup);
  EXPECT_TRUE(client->options()->deleteMessagesOnLeaveGroup());

  // The next start reuses the saved uuid; an empty system version gives "iOS".
  auto netCallback = configs->netCallback();
  EXPECT_EQ(2, netCallback->getNetState());  // Wi-Fi
  network->setFlags(0);
  EXPECT_EQ(0, netCallback->getNetState());
  systemVersion = "";
  // The last hold on the old client may be a task on another thread; its environment goes last.
  std::weak_ptr<int> previousGone = clientGone;
  resetClient();
  ASSERT_TRUE(waitFor([&] { return previousGone.expired(); }));
  EXPECT_EQ(2, netCallback->getNetState());  // its client is gone
  start();
  EXPECT_EQ(uuid, client->chatClient()->getChatConfigs()->deviceUuid());
  EXPECT_EQ("iOS", client->chatClient()->getChatConfigs()->osVersion());
}

// The core asks for the network type on its own threads, one of them while the client goes away:
// each answer is the network's until the client is gone, then 2, and the two never race.
TEST_F(ClientStartTest, TheNetworkTypeAskedWhileTheClientGoesIsTheNetworksUntilItIsGoneThenTwo) {
  start();
  network->setFlags(0);
  std::shared_ptr<quorvix::QXNetCallback> netCallback = client->chatClient()->getChatConfigs()->netCallback();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto asker = std::async(std::launch::async, [netCallback, asked] {
    std::vector<int32_t> changes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      const int32_t state = netCallback->getNetState();
      if (changes.empty() || changes.back() != state) changes.push_back(state);
      *asked = true;
      if (state == 2) break;
    }
    return changes;
  });
  ASSERT_TRUE(waitFor([&] { return asked->load(); }));
  std::weak_ptr<int> previousGone = clientGone;
  resetClient();
  ASSERT_TRUE(waitFor([&] { return previousGone.expired(); }));
  ASSERT_EQ(std::future_status::ready, asker.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(std::vector<int32_t>({0, 2}), asker.get());
  EXPECT_FALSE(netCallback->isOwnerAlive());
}

TEST_F(ClientStartTest, MarkedOperationsAnswerCodeOneBeforeStartUp) {
  auto expectNotInitialized = [](const std::shared_ptr<QXError>& error, const char* what) {
    ASSERT_NE(nullptr, error) << what;
    EXPECT_EQ(1, error->code()) << what;
    EXPECT_EQ("SDK has not initialize.", error->errorDescription()) << what;
  };
  expectNotInitialized(client->loginWithUsername("alice", "pw"), "login");
  expectNotInitialized(client->registerWithUsername("alice", "pw"), "register");
  expectNotInitialized(client->setApnsNickname(std::string("n")), "nickname");
  expectNotInitialized(client->updatePushOptionsToServer(), "options upload");
  expectNotInitialized(client->unBindPushKitToken(), "pushkit unbind");
  std::shared_ptr<QXError> error;
  EXPECT_EQ(nullptr, client->getPushOptionsFromServerWithError(&error));
  expectNotInitialized(error, "fetch");
  const auto caller = std::this_thread::get_id();
  bool called = false;
  client->updatePushNotifiationDisplayName(std::string("n"), [&](auto name, auto e) {
    called = true;
    EXPECT_EQ(caller, std::this_thread::get_id());
    EXPECT_FALSE(name);
    expectNotInitialized(e, "name completion");
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(nullptr, client->pushManager());
  EXPECT_EQ("", client->accessUserToken());
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_FALSE(client->isConnected());
}

TEST_F(ClientStartTest, FacadeStartsOnTheGlobalQueueFromPushClientOptions) {
  auto push = QXPushClientOptions::optionsWithAppkey("org#app");
  EXPECT_EQ(push, QXPushClientOptions::optionsWithAppkey("other#key"));
  EXPECT_EQ(nullptr, QXPushClientOptions::optionsWithAppkey(""));
  EXPECT_TRUE(push->enableDnsConfig());
  EXPECT_EQ(0, push->chatPort());
  EXPECT_FALSE(push->isAutoLogin());
  push->setEnableDnsConfig(false);
  push->setChatServer(std::string("127.0.0.1"));
  push->setChatPort(msync.port());
  push->setRestServer(rest.baseUrl());
  QXOptions::optionsWithAppkey("org#app")->setWorkPath(dir.path() + "/work");
  Outcome<std::pair<std::shared_ptr<QXError>, std::string>> done;
  QXPushClient::initializeSDKWithOptions(
      push, [&](std::shared_ptr<QXError> error) { done.set({error, plat::currentLabel()}); });
  ASSERT_TRUE(done.ready());
  auto [error, label] = done.get();
  EXPECT_EQ(nullptr, error);
  EXPECT_NE(plat::mainQueue().label(), label);
  EXPECT_EQ(plat::globalQueue().label(), label);
  EXPECT_TRUE(client->isInitialized());
  EXPECT_EQ(msync.port(), push->chatPort());  // read from the client's options from now on
  EXPECT_EQ(-1, std::make_shared<QXOptions>()->chatPort());
  EXPECT_EQ("1.0.0", QXPushClient::getVersion());
}

class ClientLoginTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    start();
  }
};

TEST_F(ClientLoginTest, BadArgumentsAndNoNetworkFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    const char* secret;
    bool isPassword;
    uint32_t flags;
    int64_t code;
    const char* text;
  } cases[] = {
      {"   ", "pw", true, plat::kReachabilityReachable, 101, "User name is illegal."},
      {"alice", "  ", true, plat::kReachabilityReachable, 102, "Password is illegal."},
      {"alice", " \n", false, plat::kReachabilityReachable, 104, "Token is illegal."},
      {"alice", "pw", true, 0, 2, "Network unavailable."},
  };
  for (const Case& c : cases) {
    network->setFlags(c.flags);
    auto error = c.isPassword ? client->loginWithUsername(c.name, c.secret)
                              : client->loginWithUsernameToken(c.name, c.secret);
    ASSERT_NE(nullptr, error) << c.text;
    EXPECT_EQ(c.code, error->code());
    EXPECT_EQ(c.text, error->errorDescription());
  }
  EXPECT_EQ(0u, rest.receivedCount());
  EXPECT_EQ("", keyChain("qxUsername"));  // emptied at start-up: auto-login is off
  EXPECT_FALSE(client->isLoggedIn());
}

TEST_F(ClientLoginTest, PasswordLoginSavesOneSecretAndTheInstalledMarkerOnce) {
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  ASSERT_EQ(nullptr, client->loginWithUsernameToken(" alice ", "tok"));
  EXPECT_EQ("alice", keyChain("qxUsername"));
  EXPECT_EQ("tok", keyChain("qxToken"));
  EXPECT_EQ("<none>", keyChain("qxPassword"));
  const auto marker = plat::UserDefaults::standard().string("qxInstalledTessellarChat");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("alice", client->currentUsername());
  EXPECT_FALSE(client->isAutoLogin());  // a saved token does not count
  client->logout(false);
  EXPECT_FALSE(client->isLoggedIn());

  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  Outcome<std::pair<std::string, std::string>> done;
  client->loginWithUsername("  alice", "pw ", [&](std::string name, std::shared_ptr<QXError> error) {
    done.set({name, error ? error->errorDescription() : plat::currentLabel()});
  });
  ASSERT_TRUE(done.ready());
  auto [name, label] = done.get();
  EXPECT_EQ("  alice", name);
  EXPECT_EQ(plat::mainQueue().label(), label);
  EXPECT_EQ("pw", keyChain("qxPassword"));
  EXPECT_EQ("<none>", keyChain("qxToken"));
  EXPECT_EQ(marker, plat::UserDefaults::standard().string("qxInstalledTessellarChat"));
  EXPECT_FALSE(client->isAutoLogin());  // auto-login is off in these options
  client->options()->setIsAutoLogin(true);
  EXPECT_TRUE(client->isAutoLogin());
}

TEST_F(ClientLoginTest, LogoutWhileALoginAwaitsItsAnswerReturnsAtOnceAndTheLoginFailsStoringNothing) {
  auto text = [](const std::shared_ptr<QXError>& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
  };
  msync.setSilent(true);  // the provision is not answered until the test says so
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  // Shared with the completion, which a failed test does not wait for.
  auto login = std::make_shared<Outcome<std::string>>();
  client->loginWithUsername("alice", "pw",
                            [login, text](std::string, std::shared_ptr<QXError> error) { login->set(text(error)); });
  EXPECT_GE(msync.waitForFrame([](const ReceivedFrame& f) { return f.command() == pb::MSync::PROVISION; },
                               std::chrono::seconds(30)),
            0);
  auto logout = std::async(std::launch::async, [&] { return text(client->logout(false)); });
  const bool returnedUnanswered = logout.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  msync.pushProvision(ProvisionReply::ok());
  EXPECT_TRUE(msync.flush(std::chrono::seconds(10)));
  EXPECT_TRUE(returnedUnanswered);
  EXPECT_EQ("none", logout.get());
  ASSERT_TRUE(login->ready());
  EXPECT_EQ("201 User is not login", login->get());
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ("", client->currentUsername());
  EXPECT_TRUE(client->chatClient()->isLogout());
  EXPECT_EQ("<none>", keyChain("qxUsername"));
  EXPECT_EQ("<none>", keyChain("qxPassword"));
  EXPECT_EQ("none", text(client->logout(false)));

  // Nothing of the ended login stands in the way of the next.
  msync.setSilent(false);
  loginAlice();
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("pw", keyChain("qxPassword"));
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
}

// A logout while the login dials a server that takes no connection returns at once and ends that dial
// itself: the server then takes connections again, and before the next login begins (whose start would
// end a dial left running) the dial has ended and reached nothing. The next login, to a server that
// answers, succeeds at once instead of waiting behind the dial and failing with its failure ("300
// Server is not reachable").
TEST_F(ClientLoginTest, LogoutDuringADialToAServerThatTakesNoConnectionLetsTheNextLoginThrough) {
  testsupport::MSyncTestServer held;
  ASSERT_TRUE(held.start());
  ASSERT_TRUE(held.holdDials());
  client->options()->setChatPort(held.port());
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  auto login = std::make_shared<Outcome<std::string>>();
  client->loginWithUsername("alice", "pw", [login](std::string, std::shared_ptr<QXError> error) {
    login->set(error ? std::to_string(error->code()) + " " + error->errorDescription() : "none");
  });
  ASSERT_TRUE(log.waitForText("connectSocket(): start to connecting...", 30000));
  auto logout = std::async(std::launch::async, [&] { return client->logout(false); });
  ASSERT_EQ(std::future_status::ready, logout.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(nullptr, logout.get());
  ASSERT_TRUE(login->ready());
  EXPECT_EQ("201 User is not login", login->get());
  held.releaseDials();
  // A dial still running would connect now: the held server would see its link.
  EXPECT_TRUE(waitFor([&] { return log.containsText("connect(): dial ended by its owner") || held.linkCount() > 0; },
                      std::chrono::seconds(30)));
  EXPECT_TRUE(log.containsText("connect(): dial ended by its owner"));
  EXPECT_EQ(0u, held.linkCount());

  client->options()->setChatPort(msync.port());
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  auto error = client->loginWithUsername("alice", "pw");
  EXPECT_EQ("none", error ? std::to_string(error->code()) + " " + error->errorDescription() : "none");
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_EQ(0u, held.linkCount());
  EXPECT_EQ(0u, held.frameCount());
}

// Alice's login waits for its provision answer; alice's login again, or bob's, is asked meanwhile from
// another thread. It waits for the first's outcome: refused with the core's already-logged-in error only
// when the first then lives; run when the first fails; ended with the first by a logout asked meanwhile.
TEST_F(ClientLoginTest, ALoginMeetingAnotherStillStartingWaitsForItsOutcomeAndIsRefusedOnlyIfALoginThenLives) {
  enum Outcome { kAnswered, kRefused, kLoggedOut };
  struct Case {
    const char* name;
    std::vector<const char*> next;  // the logins asked while the first waits
    Outcome first;
    std::string firstResult;
    std::vector<std::string> nextResults;
    const char* loggedIn;  // "" for nobody
  } cases[] = {
      {"the first lives, alice again", {"alice"}, kAnswered, "none", {"200 Same User is already login"}, "alice"},
      {"the first lives, bob", {"bob"}, kAnswered, "none", {"218 Another User is already login"}, "alice"},
      {"the first fails, alice again", {"alice"}, kRefused, "202 Username or password is wrong", {"none"}, "alice"},
      {"the first fails, bob", {"bob"}, kRefused, "202 Username or password is wrong", {"none"}, "bob"},
      {"a logout, alice again and bob",
       {"alice", "bob"},
       kLoggedOut,
       "201 User is not login",
       {"201 User is not login", "201 User is not login"},
       ""},
  };
  size_t waited = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(nullptr, client->logout(false));
    rest.dropQueued(testsupport::kTokenPath);
    rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
    msync.setSilent(true);
    const size_t frames = msync.frameCount();
    CallElsewhere first([&] { return client->loginWithUsername("alice", "pw"); });
    ASSERT_GE(msync.waitForFrame([](const ReceivedFrame& f) { return f.command() == pb::MSync::PROVISION; },
                                 std::chrono::seconds(30), frames),
              0);
    std::vector<std::unique_ptr<CallElsewhere>> next;
    for (const char* name : c.next) {
      next.push_back(std::make_unique<CallElsewhere>([&, name] { return client->loginWithUsername(name, "pw"); }));
    }
    waited += c.next.size();
    ASSERT_TRUE(loginsWaited(waited));
    rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-NEXT","expires_in":3600})");
    msync.setSilent(false);
    if (c.first == kAnswered) msync.pushProvision(ProvisionReply::ok());
    if (c.first == kRefused) msync.pushProvision(ProvisionReply::withCode(pb::Status::UNAUTHORIZED));
    if (c.first == kLoggedOut) {
      EXPECT_EQ(nullptr, client->logout(false));
    }
    EXPECT_EQ(c.firstResult, first.result());
    std::vector<std::string> results;
    for (auto& login : next) results.push_back(login->result());
    EXPECT_EQ(c.nextResults, results);
    EXPECT_EQ(*c.loggedIn != 0, client->isLoggedIn());
    EXPECT_EQ(c.loggedIn, client->currentUsername());
    if (*c.loggedIn) {
      EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
    }
  }
}

// Alice is logged in; the application asks a logout with a completion, whose turn on the global queue is
// held back, and at once bob's login: bob's login waits for the logout, which ends alice's, and then runs.
TEST_F(ClientLoginTest, ALoginAskedAfterALogoutWaitsForItAndThenRuns) {
  loginAlice();
  ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
  auto logout = std::make_shared<Outcome<std::string>>();
  std::unique_ptr<CallElsewhere> bob;
  {
    quorvix::test::ReleaseGate hold;
    ASSERT_TRUE(testsupport::holdGlobalQueue(hold));
    client->logout(false, [logout](std::shared_ptr<QXError> error) { logout->set(codeAndText(error)); });
    rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
    bob = std::make_unique<CallElsewhere>([&] { return client->loginWithUsername("bob", "pw-bob"); });
    ASSERT_TRUE(loginsWaited(1));
  }
  ASSERT_TRUE(logout->ready());
  EXPECT_EQ("none", logout->get());
  EXPECT_EQ("none", bob->result());
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("bob", client->currentUsername());
  EXPECT_EQ("bob", keyChain("qxUsername"));
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
}

// Alice's login has begun and is held before its core call; the application logs out, which returns at
// once, and asks bob's login, which waits. Alice's core call then runs whole and logs the core in: her login,
// ended before it lived, logs the core out of what that call made and returns 201. Bob's login then runs and
// succeeds, and the service sees alice's link closed and bob's standing.
TEST_F(ClientLoginTest, ALoginLoggedOutBeforeItsCoreCallLogsOutWhatThatCallMadeAndTheNextLoginWaitsForIt) {
  // Longer than a call's bound, so a logout that waited for the held login shows as still running.
  quorvix::test::ReleaseGate hold(std::chrono::seconds(60));
  client->setBeforeCoreLoginForTesting(hold.waiter());
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
  CallElsewhere alice([&] { return client->loginWithUsername("alice", "pw"); });
  ASSERT_TRUE(hold.reached());
  CallElsewhere logout([&] { return client->logout(false); });
  EXPECT_EQ("none", logout.result());
  EXPECT_FALSE(client->isLoggedIn());
  CallElsewhere bob([&] { return client->loginWithUsername("bob", "pw-bob"); });
  ASSERT_TRUE(loginsWaited(1));
  hold.release();
  EXPECT_EQ("201 User is not login", alice.result());
  EXPECT_EQ("none", bob.result());
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("bob", client->currentUsername());
  EXPECT_EQ("bob", keyChain("qxUsername"));
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
  EXPECT_EQ(2u, msync.linkCount());
  EXPECT_TRUE(waitFor([&] { return msync.openLinkCount() == 1; }, std::chrono::seconds(30)));
}

class AutoLoginTest : public ClientFixture {
 protected:
  // Alice's credentials as an earlier process left them.
  static void saveLogin(bool installed, const std::string& password, const std::string& token) {
    auto& keys = quorvix::QXKeyChainUtil::shareKeyChain();
    keys.setObject(std::string("alice"), "qxUsername");
    if (!password.empty()) keys.setObject(password, "qxPassword");
    if (!token.empty()) keys.setObject(token, "qxToken");
    if (installed) plat::UserDefaults::standard().setString("qxInstalledTessellarChat", "1");
  }
  // The auto-login's outcome as "code text" ("none" for success), heard by autoLoginDelegate.
  std::shared_ptr<Outcome<std::string>> hearAutoLogin() {
    autoLoginDelegate = std::make_shared<QXClientDelegate>();
    auto done = std::make_shared<Outcome<std::string>>();
    autoLoginDelegate->autoLoginDidCompleteWithError = [done](std::shared_ptr<QXError> error) {
      done->set(codeAndText(error));
    };
    client->addDelegate(autoLoginDelegate, nullptr);
    return done;
  }
  // Saves credentials and a fresh client that starts with auto-login on.
  std::shared_ptr<QXError> startWithSaved(bool installed, const std::string& password, const std::string& token) {
    saveLogin(installed, password, token);
    auto delegate = std::make_shared<QXClientDelegate>();
    Outcome<std::shared_ptr<QXError>> done;
    delegate->autoLoginDidCompleteWithError = [&](std::shared_ptr<QXError> error) { done.set(error); };
    client->addDelegate(delegate, nullptr);
    EXPECT_EQ(nullptr, client->initializeSDKWithOptions(loopbackOptions("org#app", true)));
    EXPECT_TRUE(done.ready());
    return done.get();
  }

  std::shared_ptr<QXClientDelegate> autoLoginDelegate;
};

TEST_F(AutoLoginTest, SavedTokenWinsOverThePassword) {
  auto error = startWithSaved(true, "pw", "tok");
  EXPECT_EQ(nullptr, error);
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("alice", client->currentUsername());
  for (const auto& r : rest.received()) EXPECT_NE(testsupport::kTokenPath, r.rawPath);  // no password grant
}

TEST_F(AutoLoginTest, WithoutMarkerOrDatabaseTheSavedKeysAreEmptied) {
  // What an earlier version kept with the saved login.
  quorvix::QXKeyChainUtil::shareKeyChain().setObject(std::string("old-tag"), "qxLoginTag");
  auto error = startWithSaved(false, "pw", "tok");
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(205, error->code());
  EXPECT_EQ("Invalid username or Password", error->errorDescription());
  EXPECT_EQ("", keyChain("qxUsername"));
  EXPECT_EQ("", keyChain("qxPassword"));
  EXPECT_EQ("", keyChain("qxToken"));
  EXPECT_EQ("<none>", keyChain("qxLoginTag"));
  EXPECT_FALSE(client->isLoggedIn());
}

TEST_F(AutoLoginTest, FailedCoreAutoLoginSwitchesAutoLoginOffAndLogsOut) {
  rest.enqueue(testsupport::kTokenPath, 404, "{}");  // the saved user is gone
  auto error = startWithSaved(true, "pw", "");
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(204, error->code());
  EXPECT_FALSE(client->options()->isAutoLogin());
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ("", client->currentUsername());
}

// Alice's auto-login has begun and its turn in the core is held back; the user logs out, which returns at
// once, and bob's login is asked, which waits. The auto-login's core call then runs whole and logs alice in:
// ended before it lived, it logs the core out of what that call made, and the delegate hears 201. Bob's
// login then runs and stands; the service sees alice's link closed.
TEST_F(AutoLoginTest, AnAutoLoginLoggedOutBeforeItsCoreCallLogsOutWhatThatCallMadeAndTheNextLoginWaitsForIt) {
  saveLogin(true, "pw", "");
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  rest.enqueue(testsupport::kTokenPath, 200, R"({"access_token":"T-BOB","expires_in":3600})");
  auto done = hearAutoLogin();
  std::unique_ptr<CallElsewhere> bob;
  {
    quorvix::test::ReleaseGate hold;
    ASSERT_TRUE(testsupport::holdGlobalQueue(hold));
    ASSERT_EQ(nullptr, client->initializeSDKWithOptions(loopbackOptions("org#app", true)));
    EXPECT_TRUE(client->isLoggedIn());  // marked as it begins
    ASSERT_EQ(nullptr, client->logout(false));
    EXPECT_FALSE(client->isLoggedIn());
    bob = std::make_unique<CallElsewhere>([&] { return client->loginWithUsername("bob", "pw-bob"); });
    ASSERT_TRUE(loginsWaited(1));
  }
  ASSERT_TRUE(done->ready());
  EXPECT_EQ("201 User is not login", done->get());
  EXPECT_EQ("none", bob->result());
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ("bob", client->currentUsername());
  EXPECT_TRUE(client->chatClient()->isLoggedIn());
  EXPECT_EQ("bob", keyChain("qxUsername"));
  EXPECT_EQ("pw-bob", keyChain("qxPassword"));
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
  EXPECT_EQ(2u, msync.linkCount());
  EXPECT_TRUE(waitFor([&] { return msync.openLinkCount() == 1; }, std::chrono::seconds(30)));
  client->removeDelegate(autoLoginDelegate);
}

// Alice's auto-login has begun and its turn in the core is held back; a remote push is tapped meanwhile.
// Logins asked now (bob's, alice's again) wait for its outcome; it succeeds, and they are refused with the
// core's own already-logged-in errors and change nothing of alice's: her login goes on, the tap goes out
// under her token, and nothing of bob's is fetched or saved.
TEST_F(AutoLoginTest, ALoginBegunWhileTheAutoLoginStartsWaitsAndIsRefusedOnceItLivesChangingNothingOfIt) {
  saveLogin(true, "pw", "");
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  rest.enqueue("/org/app/push/report", 200, "{}");
  auto done = hearAutoLogin();
  std::vector<std::unique_ptr<CallElsewhere>> logins;
  {
    quorvix::test::ReleaseGate hold;
    ASSERT_TRUE(testsupport::holdGlobalQueue(hold));
    ASSERT_EQ(nullptr, client->initializeSDKWithOptions(loopbackOptions("org#app", true)));
    client->pushManager()->reportNotification(std::string(R"({"QPush":{"id":"n1"}})"), 1);
    logins.push_back(std::make_unique<CallElsewhere>([&] { return client->loginWithUsername("bob", "pw-bob"); }));
    logins.push_back(std::make_unique<CallElsewhere>([&] { return client->loginWithUsernameToken("bob", "tok"); }));
    logins.push_back(std::make_unique<CallElsewhere>([&] { return client->loginWithUsername(" alice", "pw"); }));
    ASSERT_TRUE(loginsWaited(3));
  }
  ASSERT_TRUE(done->ready());
  EXPECT_EQ("none", done->get());
  std::vector<std::string> results;
  for (auto& login : logins) results.push_back(login->result());
  EXPECT_EQ((std::vector<std::string>{"218 Another User is already login", "218 Another User is already login",
                                      "200 Same User is already login"}),
            results);
  client->pushManager()->workQueue().sync([] {});
  EXPECT_EQ("alice", client->currentUsername());
  EXPECT_EQ("alice", keyChain("qxUsername"));
  EXPECT_EQ("pw", keyChain("qxPassword"));
  // One token fetch, alice's, and the tap's report.
  std::vector<std::string> requests;
  for (const auto& r : rest.received()) {
    if (r.rawPath == testsupport::kTokenPath) requests.push_back(r.rawPath);
    if (r.rawPath == "/org/app/push/report") requests.push_back(r.rawPath + " " + r.header("Authorization") + " " + r.body);
  }
  EXPECT_EQ((std::vector<std::string>{testsupport::kTokenPath,
                                      R"(/org/app/push/report Bearer T1 {"id":"n1","action":"click"})"}),
            requests);
  EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
  client->removeDelegate(autoLoginDelegate);
}

}  // namespace
}  // namespace qxsdk

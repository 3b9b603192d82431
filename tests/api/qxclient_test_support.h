#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/qxclient.h"
#include "api/qxoptions.h"
#include "platform/clock.h"
#include "platform/container.h"
#include "platform/reachability_source.h"
#include "platform/serial_queue.h"
#include "protocol/generated/messagebody.pb.h"
#include "src/utils/qxkeychainutil.h"
#include "src/utils/qxkeystore.h"
#include "testing/manual_clock.h"
#include "testing/msync_test_server.h"
#include "testing/release_gate.h"
#include "testing/rest_test_server.h"
#include "tests/core/qxrest_test_support.h"

namespace qxsdk::testsupport {

using quorvix::testing::RestTestServer;
using quorvix::test::MSyncTestServer;

inline const char kTokenPath[] = "/org/app/token";
inline const char kTokenAnswer[] = "{\"access_token\":\"T1\",\"expires_in\":3600}";
inline const char kAliceEntity[] = "/org/app/users/alice";

// True once the condition holds, false after the bound; yields between looks.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The value a completion hands over, waited for with a bound.
template <typename T>
class Outcome {
 public:
  void set(T value) { promise_.set_value(std::move(value)); }
  bool ready() { return future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  T get() { return future_.get(); }

 private:
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
};

// An error as "code text", "none" for none.
inline std::string codeAndText(const std::shared_ptr<QXError>& error) {
  return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
}

// A call of the client's run on a thread of its own, for a call that waits for another thread's step.
class CallElsewhere {
 public:
  explicit CallElsewhere(std::function<std::shared_ptr<QXError>()> call)
      : result_(std::async(std::launch::async, [call] { return codeAndText(call()); })) {}
  // Its error as codeAndText gives it, once it has returned; "<still running>" after 30 s.
  std::string result() {
    if (result_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<still running>";
    return result_.get();
  }

 private:
  std::future<std::string> result_;
};

// The global queue's threads.
inline constexpr int kGlobalQueueThreads = 4;

// Holds every thread of the global queue on the gate until it is released: work posted there meanwhile
// (an auto-login's turn in the core, completions) waits behind it. True once every thread is held.
inline bool holdGlobalQueue(const quorvix::test::ReleaseGate& gate) {
  for (int i = 0; i < kGlobalQueueThreads; ++i) plat::globalQueue().async(gate.waiter());
  return gate.reached(kGlobalQueueThreads);
}

// A sync page of chat messages from "admin", ids counting up from `id`: one per (action, notification
// record) pair, a command of that action (a text for an empty one) carrying the record under
// "qx_notification" and a report.
inline quorvix::pb::CommSyncDL commandPage(uint64_t id, std::vector<std::pair<std::string, std::string>> contents) {
  namespace pb = quorvix::pb;
  pb::CommSyncDL out;
  for (auto& [action, notification] : contents) {
    pb::MessageBody body;
    body.set_type(pb::MessageBody::CHAT);
    body.mutable_from()->set_name("admin");
    pb::MessageBody::Content* content = body.add_contents();
    if (action.empty()) {
      content->set_type(pb::MessageBody_Content::TEXT);
      content->set_text("hello");
    } else {
      content->set_type(pb::MessageBody_Content::COMMAND);
      content->set_action(action);
    }
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"qx_notification", notification},
                                     {"report", R"({"task_id":"e2e"})"}}) {
      pb::KeyValue* ext = body.add_ext();
      ext->set_key(key);
      ext->set_type(pb::KeyValue::JSON_STRING);
      ext->set_string_value(value);
    }
    pb::Meta* meta = out.add_metas();
    meta->set_id(id++);
    meta->set_ns(pb::Meta::CHAT);
    meta->mutable_from()->set_name("admin");
    meta->set_timestamp(1700000000000ull + id);
    meta->set_payload(body.SerializeAsString());
  }
  out.set_is_last(true);
  return out;
}

// A fresh client and options over loopback peers in a private container, with a fake network,
// a fixed random value and one manual clock that drives the API layer's timers and the core's
// (the session's back-off and its settled mark included).
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rest.start());
    ASSERT_TRUE(msync.start());
    plat::Container::setRoot(dir.path() + "/container");
    previousKeyDir = quorvix::QXFileKeyStore::directory();
    quorvix::QXFileKeyStore::setDirectory(dir.path() + "/keys");
    for (const char* key : {"qxInstalledTessellarChat", "qxUsername", "qxPassword", "qxToken", "alice_IgnoredGroupIds",
                            "alice_IgnoredUIds", "qxLoginWithKeltoToken", "qxTokenTimestamp", "qxTokenAvailablePeriod"}) {
      plat::UserDefaults::standard().remove(key);
    }
    resetClient();
  }

  void TearDown() override {
    // Work still queued may hold the client; it must end before the clock and peers do.
    std::weak_ptr<QXClient> last = client;
    client.reset();
    QXClient::resetForTesting({});
    EXPECT_TRUE(waitFor([&] { return last.expired(); }));
    // The client's environment goes last in its destruction, which may run on another thread.
    EXPECT_TRUE(waitFor([&] { return clientGone.expired(); }));
    QXOptions::resetSharedForTesting();
    QXPushClientOptions::resetSharedForTesting();
    plat::Container::setRoot("");
    quorvix::QXFileKeyStore::setDirectory(previousKeyDir);
  }

  // A new shared client and options object; the key store keeps its items.
  void resetClient() {
    QXClient::Environment environment;
    auto marker = std::make_shared<int>(0);
    clientGone = marker;
    environment.reachabilitySource = [this, marker] {
      auto source = std::make_unique<plat::FakeReachabilitySource>(plat::kReachabilityReachable);
      network = source.get();
      return source;
    };
    environment.clock = &clock;
    environment.random = [] { return 0u; };
    environment.systemVersion = [this] { return systemVersion; };
    QXClient::resetForTesting(environment);
    QXOptions::resetSharedForTesting();
    QXPushClientOptions::resetSharedForTesting();
    client = QXClient::sharedClient();
  }

  // The shared options pointed at the peers, auto-login off unless asked.
  std::shared_ptr<QXOptions> loopbackOptions(const std::string& appkey = "org#app", bool autoLogin = false) {
    auto options = QXOptions::optionsWithAppkey(appkey.empty() ? "x#y" : appkey);
    options->setupAppkey(appkey);
    options->setWorkPath(dir.path() + "/work");
    options->setEnableDnsConfig(false);
    options->setChatServer(std::string("127.0.0.1"));
    options->setChatPort(msync.port());
    options->setRestServer(rest.baseUrl());
    options->setIsAutoLogin(autoLogin);
    options->setApnsCertName(std::string("cert"));
    options->setPushKitCertName(std::string("voip"));
    return options;
  }

  void start(bool autoLogin = false) {
    ASSERT_EQ(nullptr, client->initializeSDKWithOptions(loopbackOptions("org#app", autoLogin)));
  }

  void loginAlice() {
    rest.enqueue(kTokenPath, 200, kTokenAnswer);
    auto error = client->loginWithUsername("alice", "pw");
    ASSERT_EQ(nullptr, error) << error->errorDescription();
  }

  // Waits (bounded) until `n` logins in all have waited for another's outcome, as the log tells.
  bool loginsWaited(size_t n) {
    return waitFor(
        [&] {
          size_t waited = 0;
          for (const std::string& line : log.lines()) {
            waited += line.find("login waits for the login or logout under way") != std::string::npos;
          }
          return waited >= n;
        },
        std::chrono::seconds(30));
  }

  // Alice's partner-token login, whose exchange answers the chat token C1 expiring at `expiry` (ms).
  void loginAliceWithPartnerToken(const std::string& expiry) {
    rest.enqueue(kTokenPath, 200, "{\"access_token\":\"C1\",\"expire_timestamp\":" + expiry + "}");
    auto error = client->loginWithUsernameKeltoToken(" alice ", "P1");
    ASSERT_EQ(nullptr, error) << error->errorDescription();
  }

  static std::string keyChain(const char* key) {
    return quorvix::QXKeyChainUtil::shareKeyChain().objectForKey(key).value_or("<none>");
  }

  // Declared first, so it outlives everything that reads it.
  std::shared_ptr<quorvix::test::ManualClock> sharedClock = std::make_shared<quorvix::test::ManualClock>(0);
  quorvix::test::ManualClock& clock = *sharedClock;
  quorvix::test::ScopedClock coreClock{sharedClock};
  quorvix::testsupport::TempDir dir;
  quorvix::testsupport::LogCapture log;
  static MSyncTestServer::Options manyLinks() {
    MSyncTestServer::Options o;
    o.maxLinks = 512;
    return o;
  }

  RestTestServer rest;
  MSyncTestServer msync{manyLinks()};
  std::string systemVersion = "17.2";
  plat::FakeReachabilitySource* network = nullptr;
  std::string previousKeyDir;
  std::shared_ptr<QXClient> client;
  std::weak_ptr<int> clientGone;
};

}  // namespace qxsdk::testsupport

/*
 * Checks how connection, token and session-end events from the core reach registered delegates,
 * and when a server certificate chain is accepted. The delegate tests feed events straight into a
 * QXConnectionListener, which posts calls to the queue given at registration; a Recorder notes
 * them with the queue's label, and the queues must be drained before the record is read. The
 * certificate tests share the CA file setting of plat::TrustStore, which outlives a single test
 * and is therefore set back to empty. The last test repeats the trust check through real logins to
 * a local TLS server.
 */
#include "api/qxconnectionlistener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trust_store.h"
#include "src/qxconfigmanager.h"
#include "src/qxchatclient.h"
#include "src/qxdnsmanager.h"
#include "testing/test_certs.h"
#include "tests/api/qxclient_test_support.h"

namespace qxsdk {
namespace {

using testsupport::Outcome;
using testsupport::waitFor;

// Records each call with the label of the queue it ran on.
struct Recorder {
  // Guards calls, because callbacks on different queues may append at the same time.
  std::mutex mutex;
  std::vector<std::string> calls;

  // The callbacks capture this Recorder by raw pointer, so it must outlive any queued call.
  // Delegates made by separate calls are distinct objects that write into the same list.
  std::shared_ptr<QXClientDelegate> delegate() {
    auto d = std::make_shared<QXClientDelegate>();
    d->connectionStateDidChange = [this](int state) { add("state " + std::to_string(state)); };
    d->userAccountDidLoginFromOtherDevice = [this] { add("other device"); };
    d->userAccountDidRemoveFromServer = [this] { add("removed"); };
    d->userDidForbidByServer = [this] { add("forbidden"); };
    // A missing error is recorded as -1, which keeps it apart from the codes used here.
    d->userAccountDidForcedToLogout = [this](std::shared_ptr<QXError> e) {
      add("forced " + std::to_string(e ? e->code() : -1));
    };
    d->tokenDidExpire = [this](int code) { add("expired " + std::to_string(code)); };
    return d;
  }
  // The label is read inside the callback, so it names the queue that runs the call and not the
  // thread that raised the event.
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call + " @" + plat::currentLabel());
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Runs every queue's earlier work before returning.
void drain(std::initializer_list<plat::SerialQueue*> queues) {
  // A serial queue runs its blocks in order, so once the empty block has finished, the earlier
  // ones have too.
  for (plat::SerialQueue* q : queues) q->sync([] {});
}

TEST(ConnectionListenerTest, CoreEventsBecomeOneDelegateCallEachOnTheMainQueueByDefault) {
  QXConnectionListener listener;
  Recorder recorder;
  auto delegate = recorder.delegate();
  // With a null queue the calls land on the main queue, as the expected labels show.
  listener.addDelegate(delegate, nullptr);
  listener.onConnect("why");
  // 0 stands for a disconnect without an error, heard as state 1. Codes 202, 214, 216 and 217
  // become forced logouts, 206 and 220 the other-device call, 207 a removal and 305 the forbidden
  // call. The closing 300 is heard as state 1 again because the server-ended logins before it
  // cleared the remembered state.
  for (int code : {0, 202, 214, 216, 217, 206, 220, 207, 305, 300}) {
    listener.onDisconnect(code == 0 ? nullptr : std::make_shared<quorvix::QXError>(code));
  }
  // Code 109 and the pong after it reach no delegate; only 108 is heard, as an expired token.
  listener.onTokenNotification(std::make_shared<quorvix::QXError>(109));
  listener.onTokenNotification(std::make_shared<quorvix::QXError>(108));
  listener.onPong();
  drain({&plat::mainQueue()});
  const std::string at = " @" + plat::mainQueue().label();
  EXPECT_EQ((std::vector<std::string>{"state 0" + at, "state 1" + at, "forced 202" + at, "forced 214" + at,
                                      "forced 216" + at, "forced 217" + at, "other device" + at,
                                      "other device" + at, "removed" + at, "forbidden" + at, "state 1" + at,
                                      "expired 108" + at}),
            recorder.taken());
}

TEST(ConnectionListenerTest, ReleasedDelegatesAreSkippedAndTwoQueuesHearTwice) {
  QXConnectionListener listener;
  Recorder recorder;
  plat::SerialQueue q1("q1");
  plat::SerialQueue q2("q2");
  auto both = recorder.delegate();
  // One delegate on two queues makes two registrations, so a single event calls it once on each.
  listener.addDelegate(both, &q1);
  listener.addDelegate(both, &q2);
  auto released = recorder.delegate();
  listener.addDelegate(released, &q1);
  // The listener does not keep its delegates alive, but the dead entry still counts until the next
  // event: 3 before onConnect, 2 after.
  released.reset();
  EXPECT_EQ(3u, listener.delegateCount());
  listener.onConnect("");
  EXPECT_EQ(2u, listener.delegateCount());  // dropped by the call
  drain({&q1, &q2});
  auto calls = recorder.taken();
  // The two queues run independently, so their order is not fixed and the record is sorted first.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ((std::vector<std::string>{"state 0 @q1", "state 0 @q2"}), calls);

  // One removal takes out the registrations on both queues.
  listener.removeDelegate(both);
  EXPECT_EQ(0u, listener.delegateCount());

  // An operation no delegate implements returns at once.
  auto silent = std::make_shared<QXClientDelegate>();
  listener.addDelegate(silent, &q1);
  listener.onDisconnect(std::make_shared<quorvix::QXError>(207));
  drain({&q1});
  // Still the two calls from onConnect: the removed delegate did not hear the 207.
  EXPECT_EQ(2u, recorder.taken().size());
}

// The core tells every failed attempt, and a new link after a silent one; the delegates hear the state
// only when it changes. The end of a login, by a logout or by the server, leaves it unknown, so the
// next login's first state is told whatever the last one was.
TEST(ConnectionListenerTest, TheStateIsHeardOnlyWhenItChanges) {
  // Core events: "up" a connect, "ended" a session's end, any other a disconnect with that code.
  struct Case {
    const char* name;
    std::vector<std::string> core;
    // In the first case "up" tells state 0, 303 tells state 1, the next four failures repeat state
    // 1 and stay silent, and the last "up" tells state 0. In the logout case "ended" forgets the
    // state, so the second "up" tells state 0 again.
    std::vector<std::string> heard;
  } cases[] = {
      {"an outage of failed attempts",
       {"up", "303", "300", "300", "2", "300", "up"},
       {"state 0", "state 1", "state 0"}},
      {"a link replaced without a loss", {"up", "up", "300", "up", "up"}, {"state 0", "state 1", "state 0"}},
      {"a first login that cannot connect", {"300", "300", "up"}, {"state 1", "state 0"}},
      {"a logout between two logins",
       {"up", "ended", "up", "ended", "ended", "300"},
       {"state 0", "state 0", "state 1"}},
      {"an outage across a logout", {"300", "ended", "300"}, {"state 1", "state 1"}},
      {"a server ending the login", {"up", "206", "up", "207", "300", "305", "300"},
       {"state 0", "other device", "state 0", "removed", "state 1", "forbidden", "state 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh listener for each case starts with no known state, so nothing carries over from the
    // case before.
    QXConnectionListener listener;
    Recorder recorder;
    auto delegate = recorder.delegate();
    plat::SerialQueue queue("q");
    listener.addDelegate(delegate, &queue);
    for (const std::string& event : c.core) {
      if (event == "up") {
        listener.onConnect("");
      } else if (event == "ended") {
        listener.onSessionEnded();
      } else {
        listener.onDisconnect(std::make_shared<quorvix::QXError>(std::stoi(event)));
      }
    }
    drain({&queue});
    std::vector<std::string> expected;
    for (const std::string& call : c.heard) expected.push_back(call + " @q");
    EXPECT_EQ(expected, recorder.taken());
  }
}

// Events from several threads at once: each change is posted in the order it was decided, so the
// delegate hears the states alternate, never one twice in a row, and last the state decided last.
TEST(ConnectionListenerTest, ChangesFromSeveralThreadsAreHeardAlternatingInTheOrderDecided) {
  QXConnectionListener listener;
  Recorder recorder;
  auto delegate = recorder.delegate();
  plat::SerialQueue queue("q");
  listener.addDelegate(delegate, &queue);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&listener, t] {
      for (int i = 0; i < 500; ++i) {
        // Adding t makes threads 0 and 2 start with a connect and threads 1 and 3 with a
        // disconnect, mixing opposite events.
        if ((i + t) % 2 == 0) {
          listener.onConnect("");
        } else {
          listener.onDisconnect(std::make_shared<quorvix::QXError>(300));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Sent after the joins, so it is decided last. It adds a call if the state was 0 and none if it
  // was already 1; either way the record ends in state 1.
  listener.onDisconnect(std::make_shared<quorvix::QXError>(303));
  drain({&queue});
  const std::vector<std::string> calls = recorder.taken();
  ASSERT_GE(calls.size(), 2u);
  // The queue label is the same in every entry, so two equal neighbours would mean one state told
  // twice.
  for (size_t i = 1; i < calls.size(); ++i) ASSERT_NE(calls[i - 1], calls[i]) << "call " << i;
  EXPECT_EQ("state 1 @q", calls.back());
}

// Gives each test a new CA and a server certificate made for chat.example.test, with the CA
// written to a file that a test must itself pass to the trust store.
class CertificateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quorvix::test::makeTestCertificates(certs, "chat.example.test"));
    caFile = dir.path() + "/ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(caFile) << certs.caCertPem;
  }
  // The setting is static, so leaving it would let later tests trust this CA.
  void TearDown() override { plat::TrustStore::setCAFile(""); }

  quorvix::testsupport::TempDir dir;
  quorvix::testsupport::LogCapture log;
  quorvix::test::TestCertificates certs;
  std::string caFile;
  QXConnectionListener listener;
};

TEST_F(CertificateCheckTest, ChainIsTrustedOnlyFromTheConfiguredCaForAMatchingHost) {
  plat::TrustStore::setCAFile(caFile);
  const std::vector<std::string> chain{certs.serverCertDer, certs.caCertDer};
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string host;
    bool trusted;
  } cases[] = {
      {"name", chain, "chat.example.test", true},
      {"leaf only", {certs.serverCertDer}, "chat.example.test", true},
      {"ip literal", chain, "127.0.0.1", true},
      {"other name", chain, "other.example.test", false},
      {"other ip", chain, "10.0.0.1", false},
      {"not der", {"garbage", certs.caCertDer}, "chat.example.test", false},
      {"empty", {}, "chat.example.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trusted, listener.onVerifyServerCert(c.chain, c.host)) << c.name;
  EXPECT_TRUE(log.waitForText("Evaluates trust for the specified certificate and policies. isVerify : 1"));
  EXPECT_TRUE(log.waitForText("Evaluates trust for the specified certificate and policies. isVerify : 0"));
  EXPECT_TRUE(log.waitForText("create trust management object fail . status : "));

  plat::TrustStore::setCAFile("");  // the system store does not know the test CA
  EXPECT_FALSE(listener.onVerifyServerCert(chain, "chat.example.test"));
}

class TlsLoginTest : public testsupport::ClientFixture {};

TEST_F(TlsLoginTest, RealTlsLoginSucceedsOnlyWithTheCaConfigured) {
  start();
  auto config = client->chatClient()->getConfigManager();
  quorvix::test::TestCertificates certs;
  // The certificate must carry the domain the client connects to, or the host check would fail
  // even with the CA configured.
  ASSERT_TRUE(quorvix::test::makeTestCertificates(certs, config->chatDomain()));
  testsupport::MSyncTestServer::Options peerOptions;
  peerOptions.tls = true;
  // The options hold only a pointer, so certs is declared before the server and outlives it.
  peerOptions.certs = &certs;
  testsupport::MSyncTestServer tls(peerOptions);
  ASSERT_TRUE(tls.start());
  client->options()->setChatPort(tls.port());
  const std::string caFile = dir.path() + "/ca.pem";
  std::ofstream(caFile) << certs.caCertPem;

  plat::TrustStore::setCAFile(caFile);
  config->getDnsManager()->imTls = true;
  loginAlice();
  EXPECT_TRUE(client->isConnected());
  client->logout(false);

  plat::TrustStore::setCAFile("");
  config->getDnsManager()->imTls = true;
  // The token request gets a good answer, so the login fails at the chat connection and not
  // earlier.
  rest.enqueue(testsupport::kTokenPath, 200, testsupport::kTokenAnswer);
  EXPECT_NE(nullptr, client->loginWithUsername("alice", "pw"));
  EXPECT_FALSE(client->isLoggedIn());
}

}  // namespace
}  // namespace qxsdk

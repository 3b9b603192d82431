// The session manager against the loopback message-sync peer: a ping to the listeners'
// onPong on "CallbackTaskQueue", and a connect task to their onConnect.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/only_push/chatclient.h"
#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxcryptoadapter.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxlog.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"
#include "tests/core/qxrest_test_support.h"

namespace {

using namespace quorvix;
using Clock = std::chrono::steady_clock;

// Turns the manager's callbacks into counters that the benchmark thread can wait on. A caller
// notes the current count, triggers the event and then waits for the count to pass that note.
class CountingListener : public QXConnectionListener {
 public:
  void onConnect(const std::string&) override { bump(connects); }
  void onPong() override { bump(pongs); }

  // Waits (bounded) until the counter passes `seen`.
  bool waitPast(std::atomic<int64_t>& counter, int64_t seen) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so an event that arrived before the call counts at
    // once: with seen 3 and the counter already 4, this returns true immediately. After 5 seconds
    // without progress it returns false.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return counter.load() > seen; });
  }

  // Atomic because the benchmarks read the counters without taking the mutex.
  std::atomic<int64_t> connects{0};
  std::atomic<int64_t> pongs{0};

 private:
  void bump(std::atomic<int64_t>& counter) {
    // The increment happens under the waiter's mutex; otherwise it could fall between the waiter's
    // test and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
};

// One logged-in session on loopback peers, private deployment.
struct Session {
  Session() {
    rest.start();
    msync.start();
    QXLog::getInstance(0).setLogLevel(2);
    QXFileKeyStore::setDirectory(dir.path() + "/keys");
    options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 1);
    options->setLogLevel(QXChatConfigs::LEVEL_ERROR);
    // The peers must already be started here, since their port and base URL go into the options
    // before the configuration manager is built from them.
    testsupport::useLoopbackPeers(*options, msync.port(), rest.baseUrl());
    config = testsupport::makeConfigManager(dir.path(), options);
    manager = std::make_unique<QXSessionManager>(config);
    manager->getChatClient()->setCryptoHandler(&crypto);
    // Registered before login so that the first pong, awaited below, is counted.
    manager->addConnectionListener(&listener);
    ok = manager->login("bench", "tok", QXSessionManager::TOKEN)->mErrorCode == 0;
    // The unread query that follows the provision answers with a pong of its own.
    listener.waitPast(listener.pongs, 0);
  }
  ~Session() {
    manager->logout();
    manager->removeConnectionListener(&listener);
    // The manager goes while the listener, the crypto adapter and both peers it was given are
    // still alive.
    manager.reset();
  }

  testsupport::TempDir dir;
  quorvix::testing::RestTestServer rest;
  test::MSyncTestServer msync;
  std::shared_ptr<QXChatConfigs> options;
  std::shared_ptr<QXConfigManager> config;
  QXCryptoAdapter crypto;
  CountingListener listener;
  std::unique_ptr<QXSessionManager> manager;
  bool ok = false;
};

void reportPercentiles(benchmark::State& state, std::vector<double>& samplesUs) {
  // With no samples the index arithmetic below would underflow, so no counters are written.
  if (samplesUs.empty()) return;
  std::sort(samplesUs.begin(), samplesUs.end());
  state.counters["p50_us"] = samplesUs[samplesUs.size() / 2];
  // With 50 samples the index is 50 * 99 / 100 = 49, the largest one; with 200 it is 198. The
  // median of 50 is index 25.
  state.counters["p99_us"] = samplesUs[std::min(samplesUs.size() - 1, samplesUs.size() * 99 / 100)];
}

void BM_PingPong(benchmark::State& state) {
  Session session;
  if (!session.ok) {
    state.SkipWithError("login failed");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    // Read before the ping is sent, so a pong that arrives before the wait starts is still seen as
    // new.
    int64_t seen = session.listener.pongs.load();
    auto start = Clock::now();
    session.manager->sendPing();
    if (!session.listener.waitPast(session.listener.pongs, seen)) {
      state.SkipWithError("no pong");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    // Manual time is given in seconds, hence the division.
    state.SetIterationTime(us / 1e6);
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_PingPong)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ConnectProvision(benchmark::State& state) {
  Session session;
  if (!session.ok) {
    state.SkipWithError("login failed");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    int64_t seen = session.listener.connects.load();
    // A ping's answer ends the receive turn in progress, so the connect task starts at
    // once instead of after up to one 1 s turn; what is timed is the connect itself.
    session.manager->sendPing();
    auto start = Clock::now();
    session.manager->doConnect(nullptr, true);
    if (!session.listener.waitPast(session.listener.connects, seen)) {
      state.SkipWithError("no connect");
      break;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_ConnectProvision)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();

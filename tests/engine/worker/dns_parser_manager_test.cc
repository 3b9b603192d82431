/*
 * Tests the DNS parser manager and the shared resolver it gets answers from. The fixture starts
 * lookups on a major worker, while a scripted function with a gate takes the place of the real
 * lookup, so a test can look at pending entries before letting answers through. Answers arrive on
 * other threads and are collected under a mutex and condition variable. The resolver is one shared
 * object, so a replaced lookup must be taken out again at the end, and its cache may already hold
 * hosts from earlier tests.
 */
#include "engine/utils/mgnt/dns_parser_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "testing/engine/dns_parser_manager_peer.h"
#include "testing/engine/dns_responder.h"
#include "testing/engine/dns_resolver_drain.h"
#include "testing/engine/responder_lookup.h"
#include "tests/engine/worker/worker_test_support.h"

namespace kelto {
namespace commons {
namespace {

// Answers the resolver's lookups from a fixed table; lookups wait while the gate is closed.
class ScriptedLookup {
 public:
  // The installed function refers to this object, so the object must outlive every lookup; the
  // destructor takes the function out again.
  ScriptedLookup() {
    PlatformDnsResolver::Shared().SetLookup([this](const std::string& host, std::vector<std::string>* out) {
      std::unique_lock<std::mutex> guard(mutex_);
      // Waiting gives up the mutex, so the test can still add answers or open the gate while a
      // lookup is held here.
      gate_cv_.wait(guard, [this] { return open_; });
      // Counted after the gate and before the table search, so failed lookups count and held ones
      // do not yet.
      ++lookups_;
      auto it = answers_.find(host);
      if (it == answers_.end()) return false;
      *out = it->second;
      return true;
    });
  }
  ~ScriptedLookup() { PlatformDnsResolver::Shared().SetLookup(nullptr); }
  void Answer(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> guard(mutex_);
    answers_[host] = std::move(addresses);
  }
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = open;
    gate_cv_.notify_all();
  }
  int lookups() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lookups_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  int lookups_ = 0;
  std::map<std::string, std::vector<std::string>> answers_;
};

struct Result {
  // Neither 0 for success nor -1 for failure, so an unset result stands out.
  int code = 99;
  std::vector<std::string> addresses;
};

// A manager on its own major worker with the libevent parser factory; answers are collected in call order.
class DnsParserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = workers_.Make("KlMajor");
    manager_ = dns_parser_manager::Create(worker_);
    manager_->set_parser_factory(libevent::create_dns_parser);
  }
  void TearDown() override {
    // Opened first, since a lookup held at a closed gate would never finish.
    lookup_.SetOpen(true);
    manager_.reset();
  }

  // Creates the parser on the worker and waits only for its id; the answer comes later through
  // results_. An id of 0 means that no lookup started.
  uint32_t Start(const std::string& host) {
    uint32_t id = 0;
    worker_->sync_call(KL_FROM_HERE, [&] {
      id = manager_->create_parser(
          [this](int code, const std::vector<std::string>& list) {
            std::lock_guard<std::mutex> guard(mutex_);
            results_.push_back(Result{code, list});
            cv_.notify_all();
          },
          worker_->engine(), host, nullptr, 2, 1, 6, 0);
      return 0;
    });
    return id;
  }
  // Has no time limit, so count must not exceed the number of answers still to come plus those
  // already collected.
  std::vector<Result> WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    cv_.wait(guard, [&] { return results_.size() >= count; });
    return results_;
  }
  // Asks on the worker, where the parsers are created, so the check does not run alongside changes
  // made there. The bool travels as 1 or 0 because sync_call hands back an int.
  bool Pending(uint32_t id) {
    return worker_->sync_call(KL_FROM_HERE, [&] { return manager_->has_handler(id) ? 1 : 0; }) == 1;
  }
  // Returns when the resolver has run everything queued before it.
  void DrainResolver() {
    // The resolver goes first because its answers may put work on the worker; the other way round,
    // that work could still be queued on return.
    kelto::testing::DrainDnsResolver();
    worker_->wait_for_all(KL_FROM_HERE);
  }

  // Declared first and so destroyed last: the scripted function stays installed until the workers
  // are gone.
  ScriptedLookup lookup_;
  kelto::testing::ScopedWorkers workers_;
  std::shared_ptr<base::BaseWorker> worker_;
  std::shared_ptr<dns_parser_manager> manager_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Result> results_;
};

TEST_F(DnsParserManagerTest, IdsStartAtOneGrowWhilePendingAndStartOverWhenAllComplete) {
  lookup_.Answer("a.test", {"10.0.0.1"});
  // With the gate closed the first lookup is still pending when the second starts, so the second
  // gets 2. Once both are done, numbering is back at 1.
  lookup_.SetOpen(false);
  EXPECT_EQ(1u, Start("a.test"));
  EXPECT_EQ(2u, Start("a.test"));
  lookup_.SetOpen(true);
  WaitFor(2);
  EXPECT_FALSE(Pending(1));
  EXPECT_FALSE(Pending(2));
  EXPECT_EQ(1u, Start("a.test"));
  WaitFor(3);
}

TEST_F(DnsParserManagerTest, AfterTheLargestIdTheFirstGapIsTaken) {
  auto manager = dns_parser_manager::Create(worker_);
  EXPECT_EQ(1u, manager->get_available_id());
  // Null parsers and handlers are enough, as these entries only occupy ids. With 1, 2 and 4 taken
  // the next id is 5, one past the largest, although 3 is free.
  for (uint32_t id : {1u, 2u, 4u}) kelto::testing::DnsParserManagerPeer::AddPending(*manager, id, nullptr, nullptr);
  EXPECT_EQ(5u, manager->get_available_id());
  // This is the largest uint32_t, so one more would wrap to 0, the value that stands for no
  // lookup. The search falls back to the lowest free id, 3.
  kelto::testing::DnsParserManagerPeer::AddPending(*manager, 4294967295u, nullptr, nullptr);
  EXPECT_EQ(3u, manager->get_available_id());
}

TEST_F(DnsParserManagerTest, AnswersKeepOnlyValidAddressesAndFailuresGiveMinusOne) {
  // The text that is no address is left out, the other two keep their order, and the code is still
  // 0.
  lookup_.Answer("mixed.test", {"10.0.0.1", "not-an-address", "2001:db8::1"});
  Start("mixed.test");
  // Has no entry in the table, so the scripted lookup fails and the result is -1 with an empty
  // list.
  Start("missing.test");
  std::vector<Result> results = WaitFor(2);
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "2001:db8::1"}), results[0].addresses);
  EXPECT_EQ(-1, results[1].code);
  EXPECT_TRUE(results[1].addresses.empty());
}

TEST_F(DnsParserManagerTest, AbandonedLookupNeverCallsBackAndItsItemGoesWithTheAnswer) {
  lookup_.Answer("gone.test", {"10.0.0.2"});
  lookup_.SetOpen(false);
  uint32_t id = Start("gone.test");
  ASSERT_NE(0u, id);
  worker_->sync_call(KL_FROM_HERE, [&] {
    // Its destructor at the end of the lambda abandons the lookup, on the worker as for the other
    // manager calls.
    dns_parser handle(manager_, id);
    return 0;
  });
  // Abandoning silences the callback but leaves the entry, which goes when the held lookup is
  // answered.
  EXPECT_TRUE(Pending(id));
  lookup_.SetOpen(true);
  DrainResolver();
  EXPECT_FALSE(Pending(id));
  EXPECT_TRUE(results_.empty());
}

TEST_F(DnsParserManagerTest, WithoutFactoryNoLookupStarts) {
  manager_->set_parser_factory(nullptr);
  EXPECT_EQ(0u, Start("a.test"));
}

TEST(PlatformDnsResolverTest, SecondLookupOfAResolvedHostIsAnsweredFromTheCacheWithoutADatagram) {
  kelto::testing::DnsResponder responder;
  responder.AddHost("cached.test", {"10.1.2.3"});
  responder.AddHost("v6only.test", {"2001:db8::9"});
  // The closure below gets its own copy of this string, so it does not refer to the responder.
  std::string server = responder.server();
  PlatformDnsResolver::Shared().SetLookup([server](const std::string& host, std::vector<std::string>* out) {
    return kelto::testing::LookupThroughServer(server, host, out);
  });
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::vector<std::string>>> answers;
  auto collect = [&](bool ok, const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> guard(mutex);
    answers.emplace_back(ok, list);
    cv.notify_all();
  };
  PlatformDnsResolver::Shared().ResolveHostAndCache("cached.test", collect);
  PlatformDnsResolver::Shared().ResolveHostAndCache("v6only.test", collect);
  {
    std::unique_lock<std::mutex> guard(mutex);
    cv.wait(guard, [&] { return answers.size() == 2; });
  }
  // Taken after both answers, as the baseline for the repeated request. It must be above 0, or
  // equal counts later would prove nothing.
  size_t queries = responder.queries().size();
  EXPECT_GT(queries, 0u);
  PlatformDnsResolver::Shared().ResolveHostAndCache("cached.test", collect);
  std::unique_lock<std::mutex> guard(mutex);
  cv.wait(guard, [&] { return answers.size() == 3; });
  EXPECT_EQ(queries, responder.queries().size());
  EXPECT_EQ((std::vector<std::string>{"10.1.2.3"}), answers[0].second);
  EXPECT_TRUE(answers[1].first);
  EXPECT_EQ((std::vector<std::string>{"2001:db8::9"}), answers[1].second);
  EXPECT_TRUE(answers[2].first);
  EXPECT_EQ(answers[0].second, answers[2].second);
  PlatformDnsResolver::Shared().SetLookup(nullptr);
}

TEST(PlatformDnsResolverTest, NullHostIsAnsweredNoAtOnceAndFailedHostsAreLookedUpAgain) {
  bool answered = false;
  PlatformDnsResolver::Shared().ResolveHostAndCache(nullptr, [&](bool ok, const std::vector<std::string>& list) {
    answered = !ok && list.empty();
  });
  // Read without waiting, so the callback must already have run inside the call.
  EXPECT_TRUE(answered);

  ScriptedLookup lookup;
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  auto count = [&](bool, const std::vector<std::string>&) {
    std::lock_guard<std::mutex> guard(mutex);
    ++done;
    cv.notify_all();
  };
  PlatformDnsResolver::Shared().ResolveHostAndCache("fails.test", count);
  PlatformDnsResolver::Shared().ResolveHostAndCache("fails.test", count);
  std::unique_lock<std::mutex> guard(mutex);
  cv.wait(guard, [&] { return done == 2; });
  // Two requests cost two lookups because a failure is not kept in the cache.
  EXPECT_EQ(2, lookup.lookups());
}

TEST(PlatformDnsResolverTest, CompletionsRunWithoutTheCacheLockSoAnotherThreadMayAskTheResolver) {
  ScriptedLookup lookup;
  lookup.Answer("again.test", {"10.0.2.1"});
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<bool, size_t>> seen;  // whether the other thread got its answer meanwhile; the answer
  // Both the fresh and the cached answer wait, bounded, for another thread that asks the resolver about its cache.
  auto ask = [&](bool, const std::vector<std::string>&) {
    std::promise<size_t> hosts;
    std::future<size_t> answer = hosts.get_future();
    // Needs the resolver's cache from another thread. If the completion ran with the cache locked,
    // this thread could not answer and the wait below would end as not ready.
    std::thread asker([&] { hosts.set_value(PlatformDnsResolver::Shared().cached_hosts()); });
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    asker.join();
    std::lock_guard<std::mutex> guard(mutex);
    seen.emplace_back(answered, answer.get());
    cv.notify_all();
  };
  PlatformDnsResolver::Shared().ResolveHostAndCache("again.test", ask);
  PlatformDnsResolver::Shared().ResolveHostAndCache("again.test", ask);
  std::unique_lock<std::mutex> guard(mutex);
  // Leaves room for two completions that each use up their 5 seconds.
  ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(15), [&] { return seen.size() == 2; }));
  EXPECT_EQ(1, lookup.lookups());
  // The first completion counts the hosts before its own is added, the second after, so a count of
  // 3 would be followed by 4. A full cache stays at kCacheLimit, hence the min below.
  EXPECT_TRUE(seen[0].first);
  EXPECT_TRUE(seen[1].first);
  // The second answer came from the cache the first one filled.
  EXPECT_EQ(std::min(seen[0].second + 1, PlatformDnsResolver::kCacheLimit), seen[1].second);
}

TEST(PlatformDnsResolverTest, CacheKeepsAtMostOneHundredHosts) {
  ScriptedLookup lookup;
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  // Goes past the limit, so the cache must let hosts go to take new ones. The count is checked
  // after all 105 answers, when no lookup can still change it.
  for (int i = 0; i < 105; ++i) {
    std::string host = "host" + std::to_string(i) + ".test";
    lookup.Answer(host, {"10.0.1." + std::to_string(i)});
    PlatformDnsResolver::Shared().ResolveHostAndCache(host.c_str(), [&](bool, const std::vector<std::string>&) {
      std::lock_guard<std::mutex> guard(mutex);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> guard(mutex);
  cv.wait(guard, [&] { return done == 105; });
  EXPECT_EQ(PlatformDnsResolver::kCacheLimit, PlatformDnsResolver::Shared().cached_hosts());
}

}  // namespace
}  // namespace commons
}  // namespace kelto

#include "engine/rtc_core/zeb_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/main/facility.h"
#include "engine/rtc_core/callback_thread.h"
#include "engine/main/kelto_service.h"
#include "engine/sys/apple/app_lifecycle.h"
#include "engine/utils/lock/events.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/thread_manager_peer.h"
#include "testing/engine/zeb_timers_peer.h"
#include "tests/engine/worker/worker_test_support.h"
#include "tests/engine/zeb_proxy/gated_observer.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

class NullEventHandler : public IZebServiceEventHandler {
 public:
  void OnAccelerationStart(int, const char*) override {}
  void OnAccelerationStop(int, const char*, AccelerationStopReasonType) override {}
  void OnConnectionStateChanged(ConnectionStateType, ConnectionStateChangedReasonType) override {}
  void OnTokenPrivilegeWillExpire(const char*) override {}
};

class ZebServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = CreateKeltoZebService();
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override {
    if (core_ != nullptr) core_->Release();
    commons::PlatformDnsResolver::Shared().SetLookup(nullptr);
  }
  ZebServiceContext Context(const char* app_id) {
    ZebServiceContext context;
    context.app_id = app_id;
    context.token = "t";
    context.event_handler = &handler_;
    return context;
  }

  ScopedCacheHome home_{"zeb_core"};
  ScopedSilentDeployment deployment_;
  IZebService* core_ = nullptr;
  NullEventHandler handler_;
};

TEST_F(ZebServiceTest, InitializeChecksTheAppIdAndHandlerAndStartsOnce) {
  EXPECT_EQ(CreateKeltoZebService(), core_);
  EXPECT_EQ(core_->Initialize(Context("0123456789abcdef0123456789abcde")), -210);
  EXPECT_EQ(core_->Initialize(Context("0123456789abcdef0123456789abcdef0")), -210);
  EXPECT_EQ(core_->Initialize(Context(nullptr)), -210);
  ZebServiceContext no_handler = Context(kAppId32);
  no_handler.event_handler = nullptr;
  EXPECT_EQ(core_->Initialize(no_handler), -208);
  // Not started: no ids, the initial state, no sockets, parameters refused.
  EXPECT_EQ(core_->GetInstallId(), nullptr);
  EXPECT_EQ(core_->GetConnectionState(), 1);
  EXPECT_EQ(core_->CreateSocket(kZebSocketTcp), nullptr);
  EXPECT_EQ(core_->SetParameters("{}"), -7);
  EXPECT_EQ(core_->RenewToken(nullptr), -208);
  EXPECT_EQ(core_->RenewToken("later"), 0);

  ASSERT_EQ(core_->Initialize(Context(kAppId32)), 0);
  ASSERT_NE(core_->GetInstallId(), nullptr);
  std::string instance = core_->GetInstanceId();
  EXPECT_FALSE(instance.empty());
  EXPECT_EQ(core_->Initialize(Context(kAppId32)), 0);
  EXPECT_EQ(core_->GetInstanceId(), instance);
  EXPECT_EQ(core_->SetParameters(nullptr), -2);
  EXPECT_EQ(core_->SetParameters("not json"), 0);
  EXPECT_EQ(core_->TimerEventFree(nullptr), 208);
}

TEST_F(ZebServiceTest, TimersRunTheirCallbackOnTheMajorWorkerWhenTheirPeriodIsDue) {
  testing::ZebTimersPeer::Hold held;
  struct Fired {
    int count = 0;
    bool on_major = false;
  } fired;
  void* timer = core_->TimerEventNew(
      [](void* user) {
        auto* f = static_cast<Fired*>(user);
        f->count++;
        f->on_major = utils::major_worker()->is_same_thread();
      },
      10000, false, &fired);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(testing::ZebTimersPeer::Fire(5000), 0);
  EXPECT_EQ(testing::ZebTimersPeer::Fire(10000), 1);
  EXPECT_EQ(fired.count, 1);
  EXPECT_TRUE(fired.on_major);
  EXPECT_EQ(core_->TimerEventFree(timer), 0);
  EXPECT_EQ(testing::ZebTimersPeer::Count(10000), 0);
}

// A timer the major worker cannot make (there is none, or it stopped) is none: nothing would run its callback, and a
// caller that took it for a running one would wait for it for good.
TEST_F(ZebServiceTest, ATimerTheMajorWorkerCannotMakeIsNone) {
  struct Case {
    const char* name;
    bool worker;
  };
  const Case cases[] = {{"no major worker", false}, {"a stopped major worker", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedWorkers workers;
    std::shared_ptr<base::BaseWorker> major;
    if (c.worker) {
      major = workers.Make("KlStopped");
      major->stop();
    }
    testing::ScopedMajorWorker swap(major);
    EXPECT_EQ(core_->TimerEventNew([](void*) {}, 10000, false, nullptr), nullptr);
  }
  // The real worker makes one again.
  void* timer = core_->TimerEventNew([](void*) {}, 10000, false, nullptr);
  EXPECT_NE(timer, nullptr);
  EXPECT_EQ(core_->TimerEventFree(timer), 0);
}

TEST_F(ZebServiceTest, QueryDnsHandsAtMost32AddressesToTheCallbackOnTheMajorWorker) {
  commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
    if (host != "many.test") return false;
    for (int i = 1; i <= 40; ++i) out->push_back("10.0.0." + std::to_string(i));
    return true;
  });
  ASSERT_EQ(core_->Initialize(Context(kAppId32)), 0);
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    int err = -1;
    std::vector<std::string> addresses;
  } result;
  core_->QueryDns(
      "many.test",
      [](int err, int count, const char** addresses, void* user) {
        auto* r = static_cast<Result*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->err = err;
        for (int i = 0; i < count; ++i) r->addresses.push_back(addresses[i]);
        r->called = true;
        r->done.notify_all();
      },
      &result);
  std::unique_lock<std::mutex> lock(result.mutex);
  ASSERT_TRUE(result.done.wait_for(lock, std::chrono::seconds(5), [&] { return result.called; }));
  EXPECT_EQ(result.err, 0);
  ASSERT_EQ(result.addresses.size(), 32u);
  EXPECT_EQ(result.addresses.front(), "10.0.0.1");
  EXPECT_EQ(result.addresses.back(), "10.0.0.32");
}

// One lookup's answer as the callback saw it.
struct DnsAnswer {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  int err = 0;
  bool on_major = false;
  static void Record(int err, int, const char**, void* user) {
    auto* a = static_cast<DnsAnswer*>(user);
    std::lock_guard<std::mutex> lock(a->mutex);
    a->calls++;
    a->err = err;
    a->on_major = utils::major_worker()->is_same_thread();
    a->done.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; });
  }
};

TEST_F(ZebServiceTest, EveryLookupIsAnsweredOnceAndAnsweredOnesAreForgotten) {
  commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
    if (host != "one.test") return false;
    *out = {"10.0.0.1"};
    return true;
  });
  ASSERT_EQ(core_->Initialize(Context(kAppId32)), 0);
  auto* service = static_cast<ZebService*>(core_);
  DnsAnswer empty;
  DnsAnswer unknown;
  DnsAnswer known;
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    core_->QueryDns("", &DnsAnswer::Record, &empty);
    core_->QueryDns("unknown.test", &DnsAnswer::Record, &unknown);
    core_->QueryDns("one.test", &DnsAnswer::Record, &known);
    return 0;
  });
  // No lookup starts for an empty name: the answer is an error, at once.
  EXPECT_EQ(empty.calls, 1);
  EXPECT_EQ(empty.err, -1);
  EXPECT_TRUE(empty.on_major);
  ASSERT_TRUE(unknown.Wait());
  ASSERT_TRUE(known.Wait());
  EXPECT_EQ(unknown.err, -1);
  EXPECT_EQ(known.err, 0);
  EXPECT_EQ(service->pending_dns_queries(), 0u);
  EXPECT_EQ(empty.calls + unknown.calls + known.calls, 3);
}

// At exit the engine's hook stops the major worker while hosts and proxies may still call in: a call that needs it
// reports that it did not run and changes nothing; with the worker back, the same core works on.
TEST_F(ZebServiceTest, CallsThatNeedTheStoppedMajorWorkerReportTheyDidNotRunAndChangeNothing) {
  ASSERT_EQ(core_->Initialize(Context(kAppId32)), 0);
  auto* service = static_cast<ZebService*>(core_);
  testing::ScopedWorkers workers;
  std::shared_ptr<base::BaseWorker> stopped = workers.Make("KlStopped");
  stopped->stop();
  struct Lookup {
    int calls = 0;
    int err = 0;
    int count = -1;
  } lookup;
  {
    testing::ScopedMajorWorker swap(stopped);
    EXPECT_EQ(core_->SetParameters("{}"), -7);
    EXPECT_EQ(core_->RenewToken("renewed"), -7);
    EXPECT_EQ(core_->CreateSocket(kZebSocketTcp), nullptr);
    EXPECT_EQ(core_->GetConnectionState(), 1);
    // Answered at once, so a caller waiting for the answer, or owning what the callback frees, is not left hanging.
    core_->QueryDns(
        "one.test",
        [](int err, int count, const char**, void* user) {
          auto* l = static_cast<Lookup*>(user);
          l->calls++;
          l->err = err;
          l->count = count;
        },
        &lookup);
    EXPECT_EQ(lookup.calls, 1);
    EXPECT_EQ(lookup.err, -7);
    EXPECT_EQ(lookup.count, 0);
    EXPECT_EQ(service->pending_dns_queries(), 0u);
    // Its parts live on the major worker's loop: the core is kept, started, and stays the process's core, but is
    // not handed out while that loop does not run.
    EXPECT_EQ(core_->Release(), -7);
    EXPECT_TRUE(service->started());
    EXPECT_EQ(CreateKeltoZebService(), nullptr);
    bool ran = false;
    EXPECT_EQ(core_->SyncCall([](void* user) { *static_cast<bool*>(user) = true; }, &ran), -7);
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(CreateKeltoZebService(), core_);
  EXPECT_NE(core_->GetInstallId(), nullptr);
  EXPECT_EQ(core_->SetParameters("{}"), 0);
  EXPECT_EQ(core_->RenewToken("renewed"), 0);
}

TEST_F(ZebServiceTest, TheTerminateEventReleasesACoreNobodyRoutes) {
  ASSERT_EQ(core_->Initialize(Context(kAppId32)), 0);
  rtc::AppLifecycle::Default().PostWillTerminate();
  // Once released, the process-wide core is made anew and not started.
  IZebService* fresh = nullptr;
  ASSERT_TRUE(Eventually([&] {
    fresh = CreateKeltoZebService();
    return fresh != nullptr && fresh->GetInstallId() == nullptr;
  }));
  core_ = fresh;
}

TEST_F(ZebProxyServiceTest, TheTerminateEventStopsTheFacadeSoTheNextStartBuildsANewCore) {
  ASSERT_EQ(GetKeltoZebProxyServiceObserver(), &observer_);
  rtc::AppLifecycle::Default().PostWillTerminate();
  ASSERT_TRUE(Eventually([] { return GetKeltoZebProxyServiceObserver() == nullptr; }));
  EXPECT_EQ(service_->SetParameters("{}"), -3);
  ASSERT_EQ(service_->Start(ServiceConfig(kAppId32)), 0);
  EXPECT_EQ(service_->SetParameters("{}"), 0);
}

// The facade's calls while the major worker is stopped or stopping (its loop held by a task while another thread
// stops it, as when the engine's exit hook retires it): each answers -7 and changes nothing, so the listeners and
// the core stay (the stop only forgets the observer), and with the worker back the same ports serve on.
TEST_F(ZebProxyServiceTest, WithTheMajorWorkerStoppedOrStoppingTheCallsAnswerMinus7AndChangeNothing) {
  testing::TcpEchoPeer echo;
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  const ZebChainInfo chain = ChainTo("origin.test", echo.port(), 7, true);
  const uint16_t http = HttpPort();
  uint16_t transparent = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(transparent, chain), 0);
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stopping" : "stopped");
    {
      testing::ScopedWorkers workers;
      std::shared_ptr<base::BaseWorker> major = workers.Make("KlHeld");
      std::unique_ptr<testing::StoppingWorker> held;
      if (stopping) {
        held = std::make_unique<testing::StoppingWorker>(major);
      } else {
        major->stop();
      }
      testing::ScopedMajorWorker swap(major);
      uint16_t port = 1;
      EXPECT_EQ(service_->GetHttpProxyPort(port), -7);
      EXPECT_EQ(service_->GetTransparentProxyPort(port, chain), -7);
      EXPECT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", echo.port(), 8, true)), -7);
      EXPECT_EQ(port, 1);
      EXPECT_EQ(service_->Stop(), -7);
      EXPECT_EQ(GetKeltoZebProxyServiceObserver(), nullptr);
      EXPECT_EQ(service_->Start(ServiceConfig(kAppId32)), -7);
    }
    EXPECT_EQ(HttpPort(), http);
    uint16_t again = 0;
    EXPECT_EQ(service_->GetTransparentProxyPort(again, chain), 0);
    EXPECT_EQ(again, transparent);
    LoopbackClient client(http);
    const std::string target = "origin.test:" + std::to_string(echo.port());
    client.Send("CONNECT " + target + " HTTP/1.1\r\n\r\nping");
    EXPECT_EQ(client.Read(strlen("HTTP/1.1 200 Connection Established\r\n\r\nping")),
              "HTTP/1.1 200 Connection Established\r\n\r\nping");
  }
  // Stopped, the facade makes no core while the major worker does not run, and hands out no port.
  ASSERT_EQ(service_->Stop(), 0);
  {
    testing::ScopedWorkers workers;
    std::shared_ptr<base::BaseWorker> major = workers.Make("KlStopped");
    major->stop();
    testing::ScopedMajorWorker swap(major);
    EXPECT_EQ(service_->Start(ServiceConfig(kAppId32)), -2);
    uint16_t port = 1;
    EXPECT_EQ(service_->GetHttpProxyPort(port), -5);
    EXPECT_EQ(port, 1);
  }
  ASSERT_EQ(service_->Start(ServiceConfig(kAppId32)), 0);
}

// A stop that answers -7, its listener kept because the major worker is held in its stop, still ends the observer's
// calls: the call in progress ends before Stop returns and the one queued behind it never comes. With the worker
// back, a Start of the kept core serves an observer again.
TEST_F(ZebProxyServiceTest, NoObserverCallComesAfterAStopThatAnsweredMinus7) {
  GatedObserver gated;
  service_->SetObserver(&gated);
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", 9, 7, false)), 0);
  LoopbackClient first(port);
  LoopbackClient second(port);
  // Each connection posts its onConnected before it starts its connect timer: with both timers running, the first
  // call holds the callback thread and the second waits behind it.
  ASSERT_TRUE(Eventually([] { return testing::ZebTimersPeer::Count(10000) == 2; }));
  ASSERT_TRUE(gated.WaitEntered());
  int answer = 0;
  {
    testing::ScopedWorkers workers;
    testing::StoppingWorker held(workers.Make("KlHeld"));
    testing::ScopedMajorWorker swap(held.worker());
    std::thread stopper([&] {
      answer = service_->Stop();
      gated.StopReturned();
    });
    // Opened once the observer is forgotten, or after a bound when it never is.
    Eventually([] { return GetKeltoZebProxyServiceObserver() == nullptr; });
    gated.Open();
    stopper.join();
  }
  EXPECT_EQ(answer, -7);
  RunQueuedObserverCalls();
  EXPECT_EQ(gated.calls(), std::vector<std::string>{"connected"});

  // Both connections were kept with their timers; their failures reach the new observer.
  StartAndFailTheTwoKeptConnections(first, second);
}

// Every start builds the facility a new run loop and table; a stop frees them once that loop has run what was queued
// to it, so start and stop cycles keep none of them.
TEST_F(ZebProxyServiceTest, EachStopFreesTheFacilitysLoopAndTable) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(service_->Stop(), 0);
    EXPECT_TRUE(Eventually([] { return facility::LoopsBeingFreed() == 0; })) << facility::LoopsBeingFreed();
    ASSERT_EQ(service_->Start(ServiceConfig(kAppId32)), 0);
    EXPECT_NE(facility::GetShim(), nullptr);
  }
}

TEST_F(ZebProxyServiceTest, WithLookupsSwitchedOffRemotelyAFallbackReportsAndCloses) {
  utils::major_worker()->sync_call(KL_FROM_HERE, [] {
    rtc::ConfigService* config = base::KeltoService::Current()->getConfigService();
    config->ClearTdsCache();
    config->SetTdsCache("rtc.enable_dns", rtc::TdsCacheItem{"rtc.enable_dns", "false", "T", "C"});
    return 0;
  });
  SetHttpChains({ChainTo("elsewhere", 1, 3, true)}, true);
  LoopbackClient client(HttpPort());
  client.Send("CONNECT origin.test:443 HTTP/1.1\r\n\r\n");
  std::string answer;
  // A relay that failed resets its client: a clean end would read as an empty answer.
  EXPECT_EQ(client.ReadToEnd(answer), LoopbackClient::End::kReset);
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::vector<ObservedCall> calls = observer_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "fallback");
  EXPECT_EQ(calls[0].reason, ZEB_FAILED_REASON_NO_CHAIN);
  EXPECT_EQ(calls[1].kind, "fallback");
  EXPECT_EQ(calls[1].reason, ZEB_FAILED_REASON_DNS_QUERY);
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  // The switch is stored with the cache; later tests resolve again.
  utils::major_worker()->sync_call(KL_FROM_HERE, [] {
    base::KeltoService::Current()->getConfigService()->ClearTdsCache();
    return 0;
  });
}

TEST_F(ZebProxyServiceTest, AFailedResolutionDuringFallbackReportsAndCloses) {
  SetHttpChains({ChainTo("elsewhere", 1, 3, true)}, true);
  LoopbackClient client(HttpPort());
  client.Send("GET http://unknown.test/x HTTP/1.1\r\nHost: unknown.test\r\n\r\n");
  EXPECT_TRUE(client.ClosedByPeer());
  std::vector<ObservedCall> calls = observer_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "fallback");
  EXPECT_EQ(calls[0].reason, ZEB_FAILED_REASON_NO_CHAIN);
  EXPECT_EQ(calls[1].kind, "fallback");
  EXPECT_EQ(calls[1].reason, ZEB_FAILED_REASON_DNS_QUERY);
  EXPECT_STREQ(calls[1].info.address, "unknown.test");
  EXPECT_EQ(calls[1].info.dst_port, 80);
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

/*
 * Exercises the engine service from creation to its last release, together with the facility ids
 * and logging, the entry points, the virtual table order, DNS queries and life-cycle events. The
 * fixture supplies a fake network, a recording log and a lookup table, and tests judge behaviour
 * by return codes, use counts and recorded lines. One current service is shared by whoever creates
 * it, and each start-up call counts a use that a release must give back. Much of the work runs on
 * the major and callback workers, so tests reach it through synchronous calls, or hold a worker
 * with a condition variable to fix the order of events.
 */
#include "engine/main/kelto_service.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/main/base_context.h"
#include "engine/main/event_bus.h"
#include "engine/main/facility.h"
#include "engine/main/network_monitor.h"
#include "engine/sys/apple/app_lifecycle.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/thread_control_block.h"
#include "engine/utils/tools/tools.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/thread_manager_peer.h"

namespace kelto {
namespace base {
namespace {

// A started-service fixture: data and log files in a temporary directory, a Wi-Fi network, and the resolver's
// lookups answered from a table.
class KeltoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache directory has to be redirected before a test starts the service, because start-up
    // takes its data directory from here. The start-up test checks that data_dir() equals dir_.
    setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    config_.appId = "app-id";
    config_.logFilePath = nullptr;
    config_.logFileSizeInKB = 0;
    config_.logLevel = 1;
    commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
      // Any host but edge.test fails to resolve, so a test cannot depend on a real name server by
      // accident.
      if (host != "edge.test") return false;
      *out = {"10.7.7.7"};
      return true;
    });
  }
  void TearDown() override {
    // A service is torn down by the release that takes its count from 1 to 0.
    if (KeltoService* service = KeltoService::Current()) {
      // A service that was created but not started has a count of 0, and a release from there
      // would not be the step from 1 to 0. Starting it first gives it one use, which even a failed
      // start-up adds. The loop then drops surplus uses, for instance from 3 to 1, and the final
      // release does the teardown.
      if (service->use_count() < 1) service->initializeEssential(config_);
      while (service->use_count() > 1) service->release();
      service->release();
    }
    // The resolver is shared between tests, so the table goes away once the service that might
    // still ask it is gone.
    commons::PlatformDnsResolver::Shared().SetLookup(nullptr);
  }

  // Returns the matching prefixes rather than the lines, in the order the lines were logged.
  // Comparing the result with a list therefore checks order and number at once: a line logged
  // twice puts its prefix in twice, and an absent one leaves a gap.
  std::vector<std::string> LinesStartingWith(const std::vector<std::string>& prefixes) {
    std::vector<std::string> seen;
    for (const auto& line : log_.recorder().lines()) {
      for (const auto& prefix : prefixes) {
        if (line.second.compare(0, prefix.size(), prefix) == 0) seen.push_back(prefix);
      }
    }
    return seen;
  }

  // Members are built before SetUp and destroyed after TearDown, so the fake network and the
  // recording log outlast the teardown of the service.
  kelto::testing::FakeNetworkHost network_;
  kelto::testing::ScopedRecordingLog log_;
  std::string dir_ = kelto::testing::make_temp_directory();
  KeltoServiceConfigEssential config_;
};

// LogWriteV takes a va_list, which can only be made inside a variadic function, so this wrapper
// turns ordinary arguments into one.
void WriteFacilityLog(rte_tp_log_level_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  zeb::facility::LogWriteV(nullptr, level, format, args);
  va_end(args);
}

// The facility keeps its install id across starts, takes a new instance id each time, and writes the C side's log
// lines at the matching engine level while its switch is on.
TEST_F(KeltoServiceTest, FacilityIdsAndLogLines) {
  KeltoService* service = KeltoService::Create();
  ASSERT_EQ(0, service->initializeEssential(config_));
  const std::string install = zeb::facility::GetInstallId();
  const std::string instance = zeb::facility::GetInstanceId();
  EXPECT_EQ(service->getBaseContext()->cache_manager().getInstallId(), install);
  EXPECT_EQ(32u, instance.size());
  // Initializes the facility a second time while the service keeps running, on the major worker.
  // The call is synchronous, so the ids read below are the new ones.
  utils::major_worker()->sync_call(KL_FROM_HERE, [service] {
    zeb::facility::Initialize(service->getBaseContext(), service->getWorkerEventBase());
    return 0;
  });
  EXPECT_EQ(install, zeb::facility::GetInstallId());
  EXPECT_NE(instance, zeb::facility::GetInstanceId());
  EXPECT_EQ(32u, zeb::facility::GetInstanceId().size());

  // Drops what start-up logged, because the list built below is compared exactly.
  log_.recorder().clear();
  const std::vector<std::pair<rte_tp_log_level_t, commons::log_filters>> levels = {
      {RTE_TP_LOG_DEBUG, commons::kLogDebug},
      {RTE_TP_LOG_INFO, commons::kLogInfo},
      {RTE_TP_LOG_WARNING, commons::kLogWarn},
      {RTE_TP_LOG_ERROR, commons::kLogError}};
  for (const auto& level : levels) WriteFacilityLog(level.first, "line %d", static_cast<int>(level.first));
  WriteFacilityLog(RTE_TP_LOG_INFO, "%s", "");
  zeb::facility::LogEnable(nullptr, 0);
  WriteFacilityLog(RTE_TP_LOG_ERROR, "silenced");
  zeb::facility::LogEnable(nullptr, 1);
  // The text is longer than one facility line can carry. The expected entry keeps the first 1023
  // of the 2000 characters, after the tag.
  WriteFacilityLog(RTE_TP_LOG_INFO, "%s", std::string(2000, 'x').c_str());

  std::vector<std::pair<commons::log_filters, std::string>> expected;
  for (const auto& level : levels) {
    expected.emplace_back(level.second, "[FAC] line " + std::to_string(static_cast<int>(level.first)));
  }
  expected.emplace_back(commons::kLogError, "[Facility] discard facility log due to buffer overflow");
  expected.emplace_back(commons::kLogInfo, "[FAC] " + std::string(1023, 'x'));
  std::vector<std::pair<commons::log_filters, std::string>> seen;
  for (const auto& line : log_.recorder().lines()) {
    // Other engine lines may be recorded in between, so just the prefixes this test writes or
    // expects are kept, in their logged order.
    if (line.second.rfind("[FAC] line", 0) == 0 || line.second.rfind("[FAC] xx", 0) == 0 ||
        line.second.rfind("[Facility]", 0) == 0) {
      seen.push_back(line);
    }
  }
  EXPECT_EQ(expected, seen);
}

// The build number is an optional output: null is accepted and the version still comes back. A
// code without a text, such as 19, gives an empty string and not null, so callers can print the
// result unchecked.
TEST(KeltoEntryPointsTest, VersionBuildAndErrorTexts) {
  int build = 0;
  EXPECT_STREQ("1.1.0", getKeltoSdkVersion(&build));
  EXPECT_EQ(207938, build);
  EXPECT_STREQ("1.1.0", getKeltoSdkVersion(nullptr));
  EXPECT_STREQ("internet connection is interrupted", getKeltoSdkErrorDescription(111));
  EXPECT_STREQ("no error", getKeltoSdkErrorDescription(0));
  EXPECT_STREQ("error occurs when releasing audio capture device", getKeltoSdkErrorDescription(1324));
  EXPECT_STREQ("", getKeltoSdkErrorDescription(19));
  EXPECT_EQ(-4, setKeltoSdkExternalSymbolLoader(nullptr));
  void* engine = createKeltoConfigEngine();
  ASSERT_NE(nullptr, engine);
  // The engine is handed out as a void pointer and belongs to the caller. It must be cast back to
  // its interface first, since deleting through void* is undefined and would run no destructor.
  delete static_cast<config::IConfigEngine*>(engine);
}

// Position of a virtual operation in the interface's table. Under the Itanium C++ ABI a pointer to a virtual member
// holds 1 + the operation's byte offset in the table.
template <typename Member>
long SlotOf(Member member) {
  // The two words are the function pointer or table offset and the adjustment of this. A different
  // size would mean another layout, and the decoding below would read nonsense.
  static_assert(sizeof(Member) == 2 * sizeof(uintptr_t), "a member pointer of two words");
  uintptr_t words[2];
  std::memcpy(words, &member, sizeof(words));
  // Table offsets are multiples of the pointer size, so 1 + offset is odd, while a non-virtual
  // member holds its function's address here, taken to be even.
  if ((words[0] & 1) == 0) return -1;  // not virtual
  // With 8-byte pointers a word of 17 gives (17 - 1) / 8 = 2, which is the slot of release.
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// Callers built against the interface reach an operation by its slot number, not its name.
// Inserting, removing or reordering a virtual function would make them call the wrong one, so this
// test fixes every position. A new operation belongs at the end of the table.
TEST(KeltoServiceSlotsTest, OperationsSitInTheInterfacesOrder) {
  using S = IKeltoServiceEx;
  // Overloaded names need the static_cast to pick one signature, because the address of an
  // overloaded member is ambiguous on its own. List order is what counts: the index of an entry
  // determines its expected slot.
  const std::vector<std::pair<std::string, long>> slots = {
      {"initialize", SlotOf(&S::initialize)},
      {"atExit", SlotOf(&S::atExit)},
      {"release", SlotOf(&S::release)},
      {"setAudioSessionPreset", SlotOf(&S::setAudioSessionPreset)},
      {"setAudioSessionConfiguration", SlotOf(&S::setAudioSessionConfiguration)},
      {"getAudioSessionConfiguration", SlotOf(&S::getAudioSessionConfiguration)},
      {"setLogFile", SlotOf(&S::setLogFile)},
      {"setLogFilter", SlotOf(&S::setLogFilter)},
      {"createRtcConnection", SlotOf(&S::createRtcConnection)},
      {"createRtmpConnection", SlotOf(&S::createRtmpConnection)},
      {"createLocalAudioTrack", SlotOf(&S::createLocalAudioTrack)},
      {"createCustomAudioTrack(pcm)",
       SlotOf(static_cast<ILocalAudioTrack* (S::*)(IAudioPcmDataSender*)>(&S::createCustomAudioTrack))},
      {"createCustomAudioTrack(mixer)",
       SlotOf(static_cast<ILocalAudioTrack* (S::*)(IRemoteAudioMixerSource*)>(&S::createCustomAudioTrack))},
      {"createCustomAudioTrack(encoded)",
       SlotOf(static_cast<ILocalAudioTrack* (S::*)(IAudioEncodedFrameSender*, int)>(&S::createCustomAudioTrack))},
      {"createCustomAudioTrack(packet)",
       SlotOf(static_cast<ILocalAudioTrack* (S::*)(IMediaPacketSender*)>(&S::createCustomAudioTrack))},
      {"createMediaPlayerAudioTrack", SlotOf(&S::createMediaPlayerAudioTrack)},
      {"createRecordingDeviceAudioTrack", SlotOf(&S::createRecordingDeviceAudioTrack)},
      {"createAudioDeviceManager", SlotOf(&S::createAudioDeviceManager)},
      {"createMediaNodeFactory", SlotOf(&S::createMediaNodeFactory)},
      {"createCameraVideoTrack", SlotOf(&S::createCameraVideoTrack)},
      {"createScreenVideoTrack", SlotOf(&S::createScreenVideoTrack)},
      {"createMixedVideoTrack", SlotOf(&S::createMixedVideoTrack)},
      {"createTranscodedVideoTrack", SlotOf(&S::createTranscodedVideoTrack)},
      {"createCustomVideoTrack(frame)",
       SlotOf(static_cast<ILocalVideoTrack* (S::*)(IVideoFrameSender*)>(&S::createCustomVideoTrack))},
      {"createCustomVideoTrack(encoded)",
       SlotOf(static_cast<ILocalVideoTrack* (S::*)(IVideoEncodedImageSender*, const SenderOptions&)>(
           &S::createCustomVideoTrack))},
      {"createCustomVideoTrack(packet)",
       SlotOf(static_cast<ILocalVideoTrack* (S::*)(IMediaPacketSender*)>(&S::createCustomVideoTrack))},
      {"createMediaPlayerVideoTrack", SlotOf(&S::createMediaPlayerVideoTrack)},
      {"createRtmpStreamingService", SlotOf(&S::createRtmpStreamingService)},
      {"createMediaRelayService", SlotOf(&S::createMediaRelayService)},
      {"createRtmService", SlotOf(&S::createRtmService)},
      {"getExtensionControl", SlotOf(&S::getExtensionControl)},
      // 31 and 32: the destructor pair.
      {"initializeEx", SlotOf(&S::initializeEx)},
      {"initializeEssential", SlotOf(&S::initializeEssential)},
      {"createRtcConnectionEx", SlotOf(&S::createRtcConnectionEx)},
      {"panic", SlotOf(&S::panic)},
      {"getWorkerEventBase", SlotOf(&S::getWorkerEventBase)},
      {"getBridge", SlotOf(&S::getBridge)},
      {"getBaseContext", SlotOf(&S::getBaseContext)},
      {"setBaseContext", SlotOf(&S::setBaseContext)},
      {"setLogWriter", SlotOf(&S::setLogWriter)},
      {"releaseLogWriter", SlotOf(&S::releaseLogWriter)},
      {"getConfigService", SlotOf(&S::getConfigService)},
      {"getAppId", SlotOf(&S::getAppId)},
      {"getPredefineIpList", SlotOf(&S::getPredefineIpList)},
      {"enableStringUid", SlotOf(&S::enableStringUid)},
      {"useStringUid", SlotOf(&S::useStringUid)},
      {"getUidByUserAccount", SlotOf(&S::getUidByUserAccount)},
      {"registerLocalUserAccount", SlotOf(&S::registerLocalUserAccount)},
      {"getDiagnosticService", SlotOf(&S::getDiagnosticService)},
      {"registerKeltoServiceObserver", SlotOf(&S::registerKeltoServiceObserver)},
      {"unregisterKeltoServiceObserver", SlotOf(&S::unregisterKeltoServiceObserver)},
  };
  // Guards the list itself: 31 entries stand before the destructor and 20 after it.
  ASSERT_EQ(51u, slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    // A virtual destructor takes two slots under this ABI, one for the complete and one for the
    // deleting form. Entries after it therefore shift by two: initializeEx has index 31 and slot
    // 33, and the last entry has index 50 and slot 52.
    const long expected = i <= 30 ? static_cast<long>(i) : static_cast<long>(i) + 2;
    EXPECT_EQ(expected, slots[i].second) << slots[i].first;
  }
}

// The API lines of a call made on this thread: "(<8-digit call number>): <name>(this:<service>, <arguments>)".
std::string ApiLineOf(kelto::testing::RecordingLogBackend& recorder, const std::string& name) {
  // The first matching line wins, so callers clear the recorder before the call they want to see.
  for (const std::string& line : recorder.texts(commons::kLogApi)) {
    const size_t close = line.find("): ");
    // One parenthesis and eight digits put the closing one at index 9, and the name starts at 9 +
    // 3 = 12. Matching the name together with its opening parenthesis keeps createRtcConnection
    // from also matching createRtcConnectionEx.
    if (line.size() > 10 && line[0] == '(' && close == 9 && line.compare(close + 3, name.size() + 1, name + "(") == 0)
      return line.substr(close + 3);
  }
  // A readable placeholder makes a failed comparison name the call, and lets a test assert that no
  // line was written.
  return "<no line for " + name + ">";
}

TEST_F(KeltoServiceTest, MediaCreatorsWriteTheirApiLineAndGiveNull) {
  KeltoService* service = KeltoService::Create();
  ASSERT_NE(nullptr, service);
  IKeltoServiceEx* api = service;
  // Made-up addresses are enough here: the creators are expected to print the pointers and return
  // null, so there is no object behind them to use.
  auto* connection = reinterpret_cast<IRtcConnection*>(uintptr_t{0x1234});
  auto* sender = reinterpret_cast<IMediaPacketSender*>(uintptr_t{0x5678});
  char self[32];
  std::snprintf(self, sizeof(self), "this:%p, ", static_cast<void*>(service));

  struct Case {
    const char* app_id;
    // The app id is masked in the log. A longer id keeps its first and last character around four
    // stars whatever its length, so my-app-id becomes m****d. With two characters those ends would
    // be the whole id, so ab shows stars alone, and null prints as nothing.
    std::string masked;
  } cases[] = {{"my-app-id", "m****d"}, {"ab", "****"}, {nullptr, ""}};
  for (const Case& c : cases) {
    // Without this the second round would find the line of the first, as ApiLineOf returns the
    // earliest match.
    log_.recorder().clear();
    EXPECT_EQ(nullptr, api->createMediaRelayService(connection, c.app_id));
    char arguments[96];
    std::snprintf(arguments, sizeof(arguments), "rtcConnection:%p, appId:%s)", static_cast<void*>(connection),
                  c.masked.c_str());
    EXPECT_EQ("KeltoService::createMediaRelayService(" + std::string(self) + arguments,
              ApiLineOf(log_.recorder(), "KeltoService::createMediaRelayService"));
  }

  log_.recorder().clear();
  EXPECT_EQ(nullptr, api->createCustomVideoTrack(sender));
  char source[48];
  std::snprintf(source, sizeof(source), "source:%p)", static_cast<void*>(sender));
  EXPECT_EQ("KeltoService::createCustomVideoTrack(" + std::string(self) + source,
            ApiLineOf(log_.recorder(), "KeltoService::createCustomVideoTrack"));

  log_.recorder().clear();
  EXPECT_EQ(nullptr, api->createLocalAudioTrack());
  EXPECT_EQ("KeltoService::createLocalAudioTrack(" + std::string(self) + "void)",
            ApiLineOf(log_.recorder(), "KeltoService::createLocalAudioTrack"));
  // The silent creators give null as well, without a line.
  EXPECT_EQ(nullptr, api->createRtmService());
  EXPECT_EQ(nullptr, api->getExtensionControl());
  EXPECT_EQ(nullptr, api->createCustomAudioTrack(sender));
  EXPECT_EQ("<no line for KeltoService::createRtmService>", ApiLineOf(log_.recorder(), "KeltoService::createRtmService"));
}

// A path ending in a slash is a directory and gets the default file name, while any other path is
// used as given. Sizes are in kilobytes, so 2048 becomes 2048 * 1024 = 2097152 bytes. Zero and the
// huge 0x80000000 both fall back to 1048576 bytes.
TEST(KeltoEntryPointsTest, LogFileAndSizeRules) {
  EXPECT_EQ("/tmp/logs/kelto_zeb_sdk.log", KeltoService::LogFileFor("/tmp/logs/"));
  EXPECT_EQ("/tmp/logs/mine.log", KeltoService::LogFileFor("/tmp/logs/mine.log"));
  EXPECT_EQ(1048576u, KeltoService::LogBytesFor(0));
  EXPECT_EQ(1048576u, KeltoService::LogBytesFor(0x80000000u));
  EXPECT_EQ(2097152u, KeltoService::LogBytesFor(2048));
}

TEST_F(KeltoServiceTest, StartUpRunsItsStepsInOrderAndTwoStartsNeedTwoReleases) {
  KeltoService* service = KeltoService::Create();
  ASSERT_NE(nullptr, service);
  // While a service exists, both ways of creating one give the same object.
  EXPECT_EQ(service, static_cast<KeltoService*>(createKeltoService()));
  EXPECT_STREQ("", service->getAppId());
  EXPECT_FALSE(service->getPredefineIpList());
  EXPECT_EQ(-7, service->panic(nullptr));

  EXPECT_EQ(0, service->initializeEssential(config_));
  // Starting a running service succeeds and adds a use, which is why the first release below
  // leaves it running.
  EXPECT_EQ(0, service->initializeEssential(config_));
  EXPECT_TRUE(service->initialized());
  EXPECT_STREQ("app-id", service->getAppId());
  EXPECT_TRUE(service->getPredefineIpList());
  EXPECT_EQ(0, service->panic(nullptr));
  EXPECT_EQ(service->getBaseContext(), zeb::facility::GetBaseContext());
  EXPECT_NE(nullptr, zeb::facility::GetApClientFactory());
  EXPECT_NE(nullptr, zeb::facility::GetTransportFactory());
  EXPECT_NE(nullptr, zeb::facility::GetTransportHelper());
  EXPECT_EQ(BaseContext::kStarted, service->getBaseContext()->state());
  EXPECT_EQ(dir_, service->getBaseContext()->data_dir());
  // The version line comes first, and each step's line must appear exactly once in this order.
  EXPECT_EQ((std::vector<std::string>{"[KLS]: Kelto SDK ver 1.1.0 build 207938", "[network]:", "[CS]:", "[xdump]:"}),
            LinesStartingWith({"[KLS]: Kelto SDK ver 1.1.0 build 207938", "[network]:", "[CS]:", "[xdump]:"}));

  EXPECT_EQ(0, service->release());
  EXPECT_EQ(service, KeltoService::Current());
  EXPECT_TRUE(service->initialized());
  EXPECT_EQ(0, service->release());
  EXPECT_EQ(nullptr, KeltoService::Current());

  // After the last release a new service begins from nothing, without state from the old one. It
  // is left unstarted here, and TearDown starts it so that it can be released.
  KeltoService* fresh = KeltoService::Create();
  ASSERT_NE(nullptr, fresh);
  EXPECT_FALSE(fresh->initialized());
  EXPECT_FALSE(fresh->getPredefineIpList());
}

TEST_F(KeltoServiceTest, ConcurrentStartUpReturnsMinusThreeAndStillCounts) {
  KeltoService* service = KeltoService::Create();
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Holds the major worker so the first start-up waits inside its synchronous call.
  utils::major_worker()->async_call(KL_FROM_HERE, [&] {
    std::unique_lock<std::mutex> guard(mutex);
    cv.wait(guard, [&] { return open; });
  });
  // A value that start-up does not return here, so the check after the join shows that the thread
  // stored its result.
  int first = 99;
  std::thread starter([&] { first = service->initializeEssential(config_); });
  while (!service->initializing()) std::this_thread::yield();
  // The first start-up is still blocked on the held worker, so this call cannot succeed, yet it
  // counts as a use.
  EXPECT_EQ(-3, service->initializeEssential(config_));
  {
    // The gate has to open before the join: the starter waits for the worker and the worker waits
    // for this flag, so joining first would hang.
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    cv.notify_all();
  }
  starter.join();
  EXPECT_EQ(0, first);
  EXPECT_EQ(2, service->use_count());
  service->release();
  EXPECT_TRUE(service->initialized());
}

TEST_F(KeltoServiceTest, WithoutTheRuntimesEngineFactoryStartUpReturnsMinus21AndOnlyCountsAUse) {
  KeltoService* service = KeltoService::Create();
  ASSERT_NE(nullptr, service);
  std::unique_ptr<commons::io_engine_factory> factory = kelto::testing::ThreadManagerPeer::TakeFactory();
  const int result = service->initializeEssential(config_);
  // The factory goes back before any expectation is checked, because the second start-up below and
  // later tests need it.
  kelto::testing::ThreadManagerPeer::RestoreFactory(std::move(factory));

  EXPECT_EQ(-21, result);
  EXPECT_EQ(1, service->use_count());
  EXPECT_FALSE(service->initializing());
  EXPECT_FALSE(service->initialized());
  EXPECT_EQ(nullptr, service->getBaseContext());
  EXPECT_FALSE(service->getPredefineIpList());
  EXPECT_STREQ("", service->getAppId());
  // The refusal comes before any start-up step has logged, so not even the version line appears.
  EXPECT_TRUE(LinesStartingWith({"[KLS]:", "[network]:", "[FAC]:", "[CS]:", "[xdump]:"}).empty());

  // The refused call still holds a use: a later start-up and one release leave the service running.
  EXPECT_EQ(0, service->initializeEssential(config_));
  EXPECT_EQ(0, service->release());
  EXPECT_TRUE(service->initialized());
  EXPECT_EQ(service, KeltoService::Current());
}

// Counts its calls.
class CountingObserver : public IKeltoServiceObserver {
 public:
  int calls = 0;
};

TEST_F(KeltoServiceTest, UnregisteredObserverGetsNoneOfItsQueuedCallbacks) {
  KeltoService* service = KeltoService::Create();
  CountingObserver observer;
  EXPECT_EQ(-2, service->registerKeltoServiceObserver(nullptr));
  EXPECT_EQ(0, service->registerKeltoServiceObserver(&observer));
  EXPECT_EQ(1, service->observers()->Size());
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Keeps the callback worker busy so that both posts below stay queued until the observer has
  // been unregistered. Without it they could run first and the test would prove nothing.
  utils::callback_worker()->async_call(KL_FROM_HERE, [&] {
    std::unique_lock<std::mutex> guard(mutex);
    cv.wait(guard, [&] { return open; });
  });
  service->observers()->Post(KL_FROM_HERE, [](IKeltoServiceObserver* o) { ++static_cast<CountingObserver*>(o)->calls; });
  service->observers()->Post(KL_FROM_HERE, [](IKeltoServiceObserver* o) { ++static_cast<CountingObserver*>(o)->calls; });
  EXPECT_EQ(0, service->unregisterKeltoServiceObserver(&observer));
  {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    cv.notify_all();
  }
  // Runs the queue dry before the counter is read; otherwise a zero could just mean that the
  // callbacks had not run yet. It also keeps the observer and the gate, which live on this stack,
  // in place until the worker is done.
  utils::callback_worker()->wait_for_all(KL_FROM_HERE);
  EXPECT_EQ(0, observer.calls);
  EXPECT_EQ(0, service->observers()->Size());
}

TEST_F(KeltoServiceTest, QueryDnsIsRefusedOnlyForTheExactRemoteFalse) {
  KeltoService* service = KeltoService::Create();
  ASSERT_EQ(0, service->initializeEssential(config_));
  BaseContext* context = service->getBaseContext();
  struct Case {
    const char* value;
    bool refused;
  } cases[] = {{"false", true}, {"False", false}, {"false ", false}, {"", false}};
  for (const Case& c : cases) {
    utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      rtc::ConfigService* config = service->getConfigService();
      // Removes the value left by the previous case, so each round sees one setting.
      config->ClearTdsCache();
      config->SetTdsCache("rtc.enable_dns", rtc::TdsCacheItem{"rtc.enable_dns", c.value, "T", "C"});
      return 0;
    });
    std::unique_ptr<commons::dns_parser> parser;
    int calls = 0;
    int error = 0;
    utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      parser.reset(context->queryDns(nullptr, "edge.test",
                                     [&](int code, const std::vector<std::string>&) {
                                       ++calls;
                                       error = code;
                                     },
                                     false));
      // A refused lookup still answers, at once, with an error.
      if (c.refused) {
        EXPECT_EQ(1, calls) << c.value;
        EXPECT_EQ(BaseContext::kNoQuery, error) << c.value;
      }
      return 0;
    });
    // A null parser means there is nothing to cancel. Only the exact text false gives that;
    // different case, a trailing space or an empty value leaves lookups allowed.
    EXPECT_EQ(c.refused, parser == nullptr) << c.value;
    // The manager lives on the major worker: cancel there so no answer can reach the gone counter.
    utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      parser.reset();
      return 0;
    });
  }
  EXPECT_TRUE(log_.recorder().contains("[BS]: dns parse disabled by config policy"));
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    int calls = 0;
    int error = 0;
    // The last case left the setting empty, which does not refuse lookups, so this refusal is due
    // to the empty host name.
    EXPECT_EQ(nullptr, context->queryDns(nullptr, "",
                                         [&](int code, const std::vector<std::string>&) {
                                           ++calls;
                                           error = code;
                                         },
                                         false));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(BaseContext::kNoQuery, error);
    return 0;
  });
}

TEST_F(KeltoServiceTest, CachedQueryResolvesThroughTheRealManagerAndIsStoredForTheNetwork) {
  KeltoService* service = KeltoService::Create();
  ASSERT_EQ(0, service->initializeEssential(config_));
  BaseContext* context = service->getBaseContext();
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    commons::network::network_info_t wifi;
    wifi.type = commons::network::kWifi;
    // The cache files addresses under the network's bssid, so the network is given a known one
    // that the final lookup can use as its key.
    wifi.bssid = commons::network::network_info_t::kBssidPlaceholder;
    context->network_monitor()->onNetworkChange(std::move(wifi));
    return 0;
  });
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> answer;
  bool done = false;
  // The request is made from the test thread and answered through a callback, so the answer is
  // passed over under the mutex and the test waits for the done flag. The parser is held until
  // then, as it stands for the running query.
  std::unique_ptr<commons::dns_parser> parser(context->cache_manager().getDnsAddress(
      "edge.test",
      [&](int code, const std::vector<std::string>& list) {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(0, code);
        answer = list;
        done = true;
        cv.notify_all();
      },
      nullptr));
  {
    std::unique_lock<std::mutex> guard(mutex);
    cv.wait(guard, [&] { return done; });
  }
  EXPECT_EQ((std::vector<std::string>{"10.7.7.7"}), answer);
  // The waiting test can wake before the worker has finished with the answer, so its queue is
  // drained before the cache is read.
  utils::major_worker()->wait_for_all(KL_FROM_HERE);
  EXPECT_EQ((std::list<std::string>{"10.7.7.7"}),
            context->cache_manager()
                .address_dns()
                .Get(std::string(commons::network::network_info_t::kBssidPlaceholder), std::string("edge.test"))
                .addresses);
}

// Records life-cycle events with the worker they arrived on.
class LifecycleHandler : public utils::IEventHandler<utils::AppLifecycleEvent> {
 public:
  void onEvent(const utils::AppLifecycleEvent& event) override {
    std::lock_guard<std::mutex> guard(mutex);
    // Joins value and thread in one string, so value 0 on the major worker reads 0@KlMajor and a
    // single comparison checks both.
    seen.push_back(std::to_string(event.value) + "@" + utils::CurrentThreadName());
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

TEST_F(KeltoServiceTest, WillTerminateReachesTheEventBusOnlyWhileTheBridgeExists) {
  KeltoService* service = KeltoService::Create();
  ASSERT_EQ(0, service->initializeEssential(config_));
  auto handler = std::make_shared<LifecycleHandler>();
  rtc::RtcGlobals::event_bus()->addHandler<utils::AppLifecycleEvent>(handler, utils::major_worker());
  rtc::AppLifecycle::Default().PostWillTerminate();
  {
    // The first event must have arrived before the release, or the teardown could overtake it and
    // the list would stay empty.
    std::unique_lock<std::mutex> guard(handler->mutex);
    handler->cv.wait(guard, [&] { return !handler->seen.empty(); });
  }
  service->release();
  rtc::AppLifecycle::Default().PostWillTerminate();
  // Lets the main thread and then the major worker catch up, so an event that still got through
  // after the release would show as a second entry.
  rtc::AppLifecycle::Default().RunOnMain([] {});
  utils::major_worker()->wait_for_all(KL_FROM_HERE);
  EXPECT_EQ((std::vector<std::string>{"0@KlMajor"}), handler->seen);
  EXPECT_TRUE(utils::SystemStatus::GetCurrent()->status.has_value());
}

}  // namespace
}  // namespace base
}  // namespace kelto

/*
 * Runs the life of the one base service and answers the C entry points. Create makes the object on
 * the major worker; initializeEssential counts a user and has StartUp build the parts there; the
 * release that takes the count to 0 deletes the object, whose destructor calls TearDown. Work goes
 * to the major worker as blocking calls, so their lambdas can capture the caller's locals by
 * reference. Failures come back as negative numbers, while the error table is keyed by positive
 * ones.
 */
#include "engine/main/kelto_service.h"

#include <event2/event.h>

#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/facilities/miscellaneous/xdump_handler.h"
#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/network_monitor.h"
#include "engine/sys/apple/rtc_bridge.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/log/api_logger.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/log/webrtc_log.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/object/object_table.h"
#include "engine/utils/tools/crash_handler.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace base {
namespace {

constexpr const char* kTag = "[KLS]";

// Written on the major worker by Create and release, and atomic so that Current can read it from
// another thread. It is a plain pointer because the object deletes itself in release.
std::atomic<KeltoService*> g_service{nullptr};

// Checks each link from the global record to the thread manager's factory and stops at the first
// null, so a process without a runtime gives false instead of a null access.
bool HasIoEngineFactory() {
  std::unique_ptr<utils::UtilGlobal>* global = utils::GetUtilGlobal();
  return global != nullptr && *global && (*global)->thread_manager && (*global)->thread_manager->factory() != nullptr;
}

// Runs fn on the major worker and returns its result, or gives -7 without running fn when there is
// no worker. The local shared_ptr holds the worker until the call is over, even if fn drops other
// references to it.
template <typename Fn>
int OnMajor(Fn fn) {
  std::shared_ptr<BaseWorker> major = utils::major_worker();
  return major ? major->sync_call(KL_FROM_HERE, fn) : -7;
}

struct ErrorRow {
  int code;
  const char* text;
};

// The codes have gaps, such as 19. Lookup takes the first match, so a new row must not reuse a
// code.
constexpr ErrorRow kErrors[] = {
    {0, "no error"},
    {1, "general failure"},
    {2, "invalid argument"},
    {3, "not ready"},
    {4, "not supported"},
    {5, "request is refused"},
    {6, "buffer is too small"},
    {7, "not initialized"},
    {8, "invalid view"},
    {9, "no permission"},
    {10, "timed out"},
    {11, "request is canceled"},
    {12, "request is too often"},
    {13, "cannot bind socket"},
    {14, "network is down"},
    {15, "network buffer is not enough"},
    {16, "cannot initialize video"},
    {17, "request to join channel is rejected"},
    {18, "request to leave channel is rejected"},
    {20, "API call is not completed yet"},
    {21, "cannot initialize net engine"},
    {101, "APP ID is invalid"},
    {102, "channel name is invalid"},
    {103, "no available channel"},
    {104, "lookup channel timed out (server no response)"},
    {105, "lookup channel failed (rejected by server)"},
    {106, "open channel timed out (server no response)"},
    {107, "open channel failed (rejected by server)"},
    {109, "channel key expired"},
    {111, "internet connection is interrupted"},
    {112, "connection lost"},
    {120, "failed to decrypt media stream"},
    {701, "open audio mixing file failed"},
    {1001, "cannot load media engine"},
    {1002, "media engine failed to start call"},
    {1003, "media engine failed to start camera"},
    {1004, "media engine failed to start video render"},
    {1005, "general audio device error"},
    {1006, "failed to operate Java resource"},
    {1007, "mismatch of audio sample rate"},
    {1008, "failed to initialize audio playout device"},
    {1009, "failed to start audio playout device"},
    {1010, "failed to stop audio playout device"},
    {1011, "failed to initialize audio recording device"},
    {1012, "failed to start audio recording device"},
    {1013, "failed to stop audio recording device"},
    {1014, "runtime audio playout warning occurs"},
    {1015, "runtime audio playout error occurs"},
    {1016, "runtime audio recording warning occurs"},
    {1017, "audio recording error occurs"},
    {1018, "failed to record audio"},
    {1019, "recorded audio data is all zero"},
    {1020, "audio playout device is malfunctioning"},
    {1021, "audio recording device is malfunctioning"},
    {1022, "failed to initialize loopback audio recording"},
    {1023, "failed to start loopback audio recording"},
    {1027, "no recording permission or audio device occupied"},
    {1031, "recorded audio level is low"},
    {1040, "audio device stalled"},
    {1115, "audio device works abnormally"},
    {1322, "no recording device"},
    {1323, "no playout device"},
    {1324, "error occurs when releasing audio capture device"},
};

}  // namespace

// The base record's defaults are set first and then overwritten here: enableAudioProcessor goes
// from true to false, and logFileSizeInKB from 1024 to the essential value. areaCode is left at
// 0xFFFFFFFF and dataDir at null. The string pointers are copied, not the text.
KeltoServiceConfigEx::KeltoServiceConfigEx(const KeltoServiceConfigEssential& essential) {
  enableAudioProcessor = false;
  enableAudioDevice = false;
  enableVideo = false;
  context = nullptr;
  channelProfile = 0;
  appId = essential.appId;
  logFilePath = essential.logFilePath;
  logFileSizeInKB = essential.logFileSizeInKB;
  logLevel = essential.logLevel;
}

// Making the object neither starts it nor counts a user: use_count_ stays 0 until
// initializeEssential. Without a major worker the lambda does not run and result stays null.
KeltoService* KeltoService::Create() {
  rtc::RtcGlobals::Instance();
  KeltoService* result = nullptr;
  OnMajor([&] {
    // The test and the creation run in one task on the major worker, so two callers of Create get
    // the same object.
    if (g_service.load() == nullptr) {
      KeltoService* made = new KeltoService();
      KeltoService* earlier = g_service.exchange(made);
      if (earlier != nullptr) delete earlier;
    }
    result = g_service.load();
    if (result == nullptr) {
      commons::log(commons::kLogError, "%s: failed to create Kelto service.", kTag);
      return -1;
    }
    return 0;
  });
  return result;
}

KeltoService* KeltoService::Current() { return g_service.load(); }

// The observer list is made here rather than in StartUp, so observers can register before
// start-up.
KeltoService::KeltoService() : observers_(RtcAsyncCallback<IKeltoServiceObserver>::Create()) {
  utils::InstallPerProcessHandler();
}

// TearDown must run on the major worker, where StartUp made the parts. For a service that never
// started it returns at once.
KeltoService::~KeltoService() {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  OnMajor([this] {
    TearDown();
    return 0;
  });
}

// Drops the parts in roughly the reverse of StartUp's order, because later parts were built from
// earlier ones: the crash handler and the configuration service were given *context_, and the
// address list was given the configuration service. The context therefore goes after them.
void KeltoService::TearDown() {
  if (!initialized_.load()) return;
  xdump_.reset();
  ip_list_ = PredefineIpListRef();
  config_service_.reset();
  // The collection needs the object table, so each link to it is checked first. It runs after the
  // crash handler, address list and configuration service have let go of their objects.
  if (std::unique_ptr<utils::UtilGlobal>* global = utils::GetUtilGlobal(); global && *global && (*global)->object_table) {
    utils::ObjectTableGC();
  }
  trace_callback_.reset();
  observers_.reset();
  context_.reset();
  commons::log(commons::kLogInfo, "Log service is shutting down.");
  // The WebRTC log source is detached before the log service stops, so WebRTC lines no longer go
  // through it by then.
  if (rtc::WebrtcLogSource* source = rtc::RtcGlobals::Instance().log_source()) ::rtc::LogMessage::RemoveLogToStream(source);
  if (std::shared_ptr<commons::LogService> service = commons::log_service()) service->Stop();
  initialized_.store(false);
}

int KeltoService::initialize(const KeltoServiceConfiguration& config) {
  return initializeEx(KeltoServiceConfigEx(config));
}

// The use is counted before any check, so a call that returns -3 or -21 also needs its release.
// Two calls that both return 0 leave the count at 2, and only the second release tears down. A
// call on a running service just adds a use and returns 0.
int KeltoService::initializeEssential(const KeltoServiceConfigEssential& config) {
  use_count_.fetch_add(1);
  // exchange returns the old value, so of two callers arriving together one sees false and goes on
  // while the other gets -3.
  if (initializing_.exchange(true)) return -3;
  int result = 0;
  if (!initialized_.load() && !context_) {
    if (!HasIoEngineFactory()) {
      // The flag must be lowered on this early return too, or every later call would get -3.
      // Nothing has been prepared yet, so there is nothing else to undo.
      initializing_.store(false);
      return -21;
    }
    rtc::RtcGlobals::Instance().PrepareService();
    ::rtc::LogMessage::SetLogToStderr(false);
    KeltoServiceConfigEx config_ex(config);
    // config_ex lives on this stack and is captured by reference, which works because the call
    // waits for StartUp. The host's strings must likewise stay valid until then.
    result = utils::major_worker()->sync_call(KL_FROM_HERE, [this, &config_ex] { return StartUp(config_ex); }, -1);
    if (result != 0) {
      commons::log(commons::kLogFatal, "%s: Fail to init", kTag);
      // Undoes PrepareService, since initialized_ stays false and TearDown would skip its work.
      rtc::RtcGlobals::Instance().CleanupService();
    } else {
      // Set only after StartUp has returned 0, so a reader who sees true finds the parts in place.
      initialized_.store(true);
    }
  }
  initializing_.store(false);
  return result;
}

// Runs on the major worker. The log comes first so that the later steps can write to it, and the
// context comes before the parts that take a reference to it.
int KeltoService::StartUp(const KeltoServiceConfigEx& config) {
  // A record made from the essential one has a null dataDir, so with no logFilePath either,
  // LogFileFor gets null and picks the default directory and name.
  startLogService(config.logFilePath != nullptr ? config.logFilePath : config.dataDir, config.logFileSizeInKB,
                  config.logLevel);
  trace_callback_ = std::make_unique<commons::TraceCallbackBridge>();
  // The bridge is handed over as a raw pointer; trace_callback_ keeps the ownership.
  commons::TraceBridge::setTraceCallback(trace_callback_.get());
  commons::log(commons::kLogInfo, "%s: Kelto SDK ver %s build %s", kTag, kVersion, std::to_string(kBuild).c_str());
  commons::log(commons::kLogInfo, "%s: Kelto SDK git ver:%s and branch:%s", kTag, "", "");
  if (!context_) context_ = std::make_unique<BaseContext>(*this, config);
  context_->acquireDefaultWorker();
  // The cast gives null when the worker's engine is not the libevent one, and the facility then
  // gets a null event base.
  auto* engine = dynamic_cast<commons::libevent::event_engine*>(utils::major_worker()->engine());
  zeb::facility::Initialize(context_.get(), engine == nullptr ? nullptr : engine->base());
  config_service_ = std::make_unique<rtc::ConfigService>(*context_, config.areaCode);
  // Must follow the line above: getConfigService returns config_service_.get(), which is null
  // until then.
  ip_list_ = PredefineIpListRef(new RefCountedObject<rtc::PredefineIpList>(getConfigService(), config.areaCode));
  utils::CrashGeneralContext crash;
  crash.sdkVersion = kVersion;
  crash.buildNo = kBuild;
  // The device and application ids are read from the context, so the crash record can be filled
  // only once the context exists.
  crash.deviceId = context_->device_id();
  crash.appId = context_->app_id();
  xdump_ = rtc::XdumpHandler::Create(*context_, std::move(crash));
  xdump_->Init();
  return 0;
}

// Null and empty text become the default directory plus "/", so back() never sees an empty string.
// "logs/" gives "logs/kelto_zeb_sdk.log", while "logs/a.log" is split into directory and file name
// and joined again.
std::string KeltoService::LogFileFor(const char* path) {
  std::string text = path == nullptr ? "" : path;
  if (text.empty()) text = commons::LogService::DefaultLogPath() + "/";
  if (text.back() == '/') return text + kDefaultLogName;
  utils::FilePath file(text);
  return commons::join_path(file.DirName().value(), file.BaseName().value());
}

// The signed cast sends 0 and values from 0x80000000 up to the default of 1048576 bytes. 512 gives
// 524288; the 32-bit product is exact up to 4194303 KB.
uint32_t KeltoService::LogBytesFor(uint32_t size_kb) {
  return static_cast<int32_t>(size_kb) < 1 ? kDefaultLogBytes : size_kb * 1024;
}

void KeltoService::startLogService(const char* path, uint32_t size_kb, uint32_t level) {
  std::shared_ptr<commons::LogService> service = commons::log_service();
  if (!service) return;
  std::string file = LogFileFor(path);
  // A log that already runs is redirected and resized instead of being started again. The level is
  // applied in both cases.
  if (service->started()) {
    service->SetLogFile(file.c_str());
    service->SetLogSize(LogBytesFor(size_kb));
  } else {
    service->Start(file.c_str(), LogBytesFor(size_kb));
  }
  service->SetLogLevel(commons::api_to_util_level(level));
}

// Flushes the log before the globals are cleaned up. It leaves the service object and its use
// count alone.
int KeltoService::atExit() {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  commons::flush_log();
  rtc::RtcGlobals::Instance().CleanupService();
  return 0;
}

int KeltoService::release() {
  {
    utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  }
  // fetch_sub returns the count before the subtraction: at 2 this call only lowers it, and at 1 it
  // was the last user and goes on.
  if (use_count_.fetch_sub(1) != 1) return 0;
  OnMajor([this] {
    rtc::RtcGlobals::Instance().CleanupService();
    // The destructor runs TearDown here, so the rest of the lambda must touch no member, only
    // globals. The pool is cleared last, when the service no longer needs its workers.
    delete this;
    g_service.store(nullptr);
    std::unique_ptr<utils::UtilGlobal>* global = utils::GetUtilGlobal();
    if (global != nullptr && *global && (*global)->thread_manager) (*global)->thread_manager->pool().Clear();
    return 0;
  });
  return 0;
}

int KeltoService::setAudioSessionPreset(int scenario) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "scenario:%d", scenario);
  return -4;
}

int KeltoService::setAudioSessionConfiguration(const void*) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return -4;
}

int KeltoService::getAudioSessionConfiguration(void*) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return -4;
}

ILocalAudioTrack* KeltoService::createLocalAudioTrack() {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return nullptr;
}

IAudioDeviceManager* KeltoService::createAudioDeviceManager() {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return nullptr;
}

IMediaNodeFactory* KeltoService::createMediaNodeFactory() {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return nullptr;
}

ILocalVideoTrack* KeltoService::createCustomVideoTrack(IMediaPacketSender* source) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "source:%p", static_cast<void*>(source));
  return nullptr;
}

IMediaRelayService* KeltoService::createMediaRelayService(IRtcConnection* connection, const char* app_id) {
  // Kept in a named string because the log call takes its c_str(). "abcdef" is logged as "a****f",
  // and null as an empty text.
  const std::string masked = app_id == nullptr ? std::string() : desensitize(app_id);
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "rtcConnection:%p, appId:%s", static_cast<void*>(connection),
                       masked.c_str());
  return nullptr;
}

int KeltoService::setLogFile(const char* path, unsigned size) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "filePath:\"%s\", fileSize:%u", path == nullptr ? "" : path, size);
  // A null path or a zero size gives -2. The size is passed on as it is, without the KB scaling of
  // LogBytesFor.
  if (path == nullptr || size == 0) return -2;
  return commons::set_log_file(path, size);
}

int KeltoService::setLogFilter(unsigned filters) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "filters:%u", filters);
  return commons::set_log_filters(filters);
}

int KeltoService::setLogWriter(commons::ILogWriter* writer) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "logWriter:%p", static_cast<void*>(writer));
  if (std::shared_ptr<commons::LogService> service = commons::log_service()) service->SetExternalLogWriter(writer);
  return 0;
}

// Detaches the writer but gives null rather than the old pointer, so a caller who must free the
// writer has to keep its own.
commons::ILogWriter* KeltoService::releaseLogWriter() {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  if (std::shared_ptr<commons::LogService> service = commons::log_service()) service->SetExternalLogWriter(nullptr);
  return nullptr;
}

int KeltoService::panic(void* exception) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "exception:%p", exception);
  // Gives -7 until start-up has finished, since the call is passed on to the context.
  if (!initialized_.load() || !context_) return -7;
  context_->panic(exception);
  return 0;
}

::event_base* KeltoService::getWorkerEventBase() {
  std::shared_ptr<BaseWorker> major = utils::major_worker();
  auto* engine = major ? dynamic_cast<commons::libevent::event_engine*>(major->engine()) : nullptr;
  return engine == nullptr ? nullptr : engine->base();
}

rtc::KeltoGenericBridge* KeltoService::getBridge() { return context_ ? context_->bridge() : nullptr; }

const char* KeltoService::getAppId() { return context_ ? context_->app_id().c_str() : ""; }

PredefineIpListRef KeltoService::getPredefineIpList() {
  PredefineIpListRef copy;
  // The reference is copied on the worker that sets and clears ip_list_, so the copy cannot
  // overlap either. The caller's reference then keeps the list alive; without a worker it is
  // empty.
  OnMajor([&] {
    copy = ip_list_;
    return 0;
  });
  return copy;
}

void* KeltoService::getDiagnosticService() { return rtc::RtcGlobals::Instance().diagnostic_service(); }

int KeltoService::registerKeltoServiceObserver(IKeltoServiceObserver* observer) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  // The result is dropped, so 0 tells the caller only that the pointer was not null.
  OnMajor([&] { return observers_ ? observers_->Register(observer) : 0; });
  return 0;
}

int KeltoService::unregisterKeltoServiceObserver(IKeltoServiceObserver* observer) {
  utils::ApiLogger api(__PRETTY_FUNCTION__, this, "observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  OnMajor([&] { return observers_ ? observers_->Unregister(observer) : 0; });
  return 0;
}

}  // namespace base
}  // namespace kelto

extern "C" {

const char* getKeltoSdkVersion(int* build) {
  if (build != nullptr) *build = kelto::base::KeltoService::kBuild;
  return kelto::base::KeltoService::kVersion;
}

kelto::base::IKeltoServiceEx* createKeltoService() { return kelto::base::KeltoService::Create(); }

void* createKeltoConfigEngine() { return kelto::config::createConfigEngine(); }

int setKeltoSdkExternalSymbolLoader(void*) { return -4; }

const char* getKeltoSdkErrorDescription(int code) {
  // Rows hold positive codes, so a method's -7 must be passed as 7 to get "not initialized".
  for (const auto& row : kelto::base::kErrors) {
    if (row.code == code) return row.text;
  }
  return "";
}
}

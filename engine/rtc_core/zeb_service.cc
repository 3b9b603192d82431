/*
 * Creates, starts, serves and destroys the process's acceleration core. Initialize checks the
 * context, brings up the base service and runs StartTask on the major worker, and `started_` is
 * set after that has succeeded. Calls that touch the parts hop to that worker through RunOnMajor
 * and wait, so their lambdas may capture the caller's locals by reference. Release deletes the
 * object itself: once it has returned 0, the pointer is dead and CreateKeltoZebService makes a new
 * core.
 */
#include "engine/rtc_core/zeb_service.h"

#include <signal.h>

#include <cstring>
#include <vector>

#include "engine/main/base_context.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/main/rtc_globals.h"
#include "engine/rtc_core/report/zeb_event_reporter.h"
#include "engine/rtc_core/zeb_client.h"
#include "engine/rtc_core/zeb_controller.h"
#include "engine/rtc_core/zeb_diagnostic.h"
#include "engine/rtc_core/zeb_event_collector.h"
#include "engine/rtc_core/zeb_parameter_collection.h"
#include "engine/rtc_core/zeb_service_notification.h"
#include "engine/rtc_core/zeb_signals.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/storage/json_wrapper.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace zeb {

namespace {

constexpr int kAppIdLength = 32;
constexpr int kAppIdInvalid = -210;
constexpr int kMissingArgument = -208;
constexpr int kEssentialsFailed = -211;
constexpr int kBadArgument = -2;
constexpr int kMaxDnsAddresses = 32;

// Filled on the major worker by CreateKeltoZebService and cleared by Release. It is atomic because
// it is also read, and for an unstarted core cleared, on the calling thread.
std::atomic<ZebService*> g_current{nullptr};

// 0 once the task has run on the major worker, or -7 when it did not run.
template <typename Task>
int RunOnMajor(Task task) {
  return utils::RunOnMajorAndWait(task) ? 0 : kNotRunning;
}

}  // namespace

ZebService::ZebService() = default;

// The order matters because parts hold raw pointers to each other: the controller and the
// diagnostics go before `parameters_`, which both were given. `signals_` is not reset here; as the
// first member declared it is destroyed last, after the parts that received its pointer.
ZebService::~ZebService() {
  commons::log(commons::kLogInfo, "destruct zeb service");
  // Whoever still holds the handler then finds null in onEvent and returns.
  if (lifecycle_handler_) lifecycle_handler_->service_ = nullptr;
  lifecycle_handler_.reset();
  controller_.reset();
  // The base service's release retires the uploader's worker; the diagnostics go first, so their clean-up still runs
  // there and nothing of theirs outlives that worker's loop.
  diagnostic_.reset();
  StopService();
  token_.clear();
  dns_queries_.clear();
  parameters_.reset();
  reporter_.reset();
  collector_.reset();
  notification_.reset();
}

void ZebService::AppLifecycleEventHandler::onEvent(const utils::AppLifecycleEvent&) {
  ZebService* service = service_.load();
  if (service == nullptr) return;
  // The route is copied under the lock but run outside it: a route that calls SetTerminateRoute
  // would otherwise deadlock on the same mutex, and one that releases the core may destroy the
  // handler's owner while the mutex is held.
  std::function<void()> route;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    route = route_;
  }
  if (route) {
    route();
  } else {
    service->Release();
  }
}

// Needs an earlier Initialize, which makes the handler; before that the call does nothing. An
// Initialize repeated after a failed start makes a new handler without the route, so it must be
// set again.
void ZebService::SetTerminateRoute(std::function<void()> route) {
  if (!lifecycle_handler_) return;
  std::lock_guard<std::mutex> lock(lifecycle_handler_->mutex_);
  lifecycle_handler_->route_ = std::move(route);
}

// The pointer refers to the core's own string and dies with the core, so a caller that outlives it
// must copy the text.
const char* ZebService::GetInstallId() { return started_ ? install_id_.c_str() : nullptr; }

const char* ZebService::GetInstanceId() { return started_ ? instance_id_.c_str() : nullptr; }

int ZebService::GetConnectionState() {
  if (!started_ || !controller_ || controller_->client() == nullptr) return kConnectionStateInitial;
  // Stays the answer if the major worker does not run the task.
  int state = kConnectionStateInitial;
  RunOnMajor([this, &state] { state = controller_->client()->connection_state(); });
  return state;
}

// The arguments are checked before the started state, so a bad context fails even on a running
// core, while a good one returns 0 there and is not applied. Ignoring SIGPIPE holds for the whole
// process: a write to a socket whose peer has closed then fails with EPIPE instead of ending the
// process.
int ZebService::Initialize(const ZebServiceContext& context) {
  if (context.app_id == nullptr || strlen(context.app_id) != kAppIdLength) return kAppIdInvalid;
  if (context.event_handler == nullptr) return kMissingArgument;
  if (started_) return 0;
  ::signal(SIGPIPE, SIG_IGN);
  // After a failed start the earlier handler may still be registered; detaching it keeps one
  // terminate event from reaching this core twice.
  if (lifecycle_handler_) lifecycle_handler_->service_ = nullptr;
  lifecycle_handler_ = std::make_shared<AppLifecycleEventHandler>(this);
  rtc::RtcGlobals::event_bus()->addHandler<utils::AppLifecycleEvent>(lifecycle_handler_, utils::major_worker());
  return StartService(context);
}

// Both failure paths release the base service and null the pointer, leaving `started_` false, so
// Initialize can be tried again and StopService has nothing to release twice.
int ZebService::StartService(const ZebServiceContext& context) {
  base_service_ = base::KeltoService::Create();
  base::KeltoServiceConfigEssential essential;
  essential.appId = context.app_id;
  essential.logFilePath = context.log_file_path;
  essential.logFileSizeInKB = context.log_file_size;
  essential.logLevel = context.log_level;
  config_engine_.setWorker(utils::major_worker(), nullptr, true);
  // Assignment alone would build the new collection before destroying the one from a failed start,
  // leaving two over the same `config_engine_` for a moment.
  parameters_.reset();
  parameters_ = std::make_unique<ZebParameterCollection>(config_engine_);
  if (base_service_ == nullptr || base_service_->initializeEssential(essential) != 0) {
    commons::log(commons::kLogError, "Failed to initialize kelto service");
    if (base_service_ != nullptr) base_service_->release();
    base_service_ = nullptr;
    return kEssentialsFailed;
  }
  commons::log(commons::kLogInfo, "[zeb] sdk version %s build %d", base::KeltoService::kVersion,
               base::KeltoService::kBuild);
  if (RunOnMajor([this, &context] { StartTask(context); }) != 0) {
    commons::log(commons::kLogError, "[zeb] start task did not run: the major worker is not running");
    base_service_->release();
    base_service_ = nullptr;
    return kNotRunning;
  }
  started_ = true;
  return 0;
}

void ZebService::StartTask(const ZebServiceContext& context) {
  install_id_ = facility::GetInstallId();
  instance_id_ = facility::GetInstanceId();
  commons::log(commons::kLogInfo, "initializing kelto zeb service with install uuid %s, instance uuid: %s",
               install_id_.c_str(), instance_id_.c_str());
  // Copied before the parts are made: they are given the member, since the caller's context need
  // not outlive Initialize.
  context_ = context;
  signals_ = std::make_unique<signal::SigCollection>();
  notification_ = std::make_unique<ZebServiceNotification>(context_, signals_.get());
  controller_ = std::make_unique<ZebController>(&context_, instance_id_, signals_.get(), parameters_.get());
  collector_ = std::make_unique<ZebEventCollector>(signals_.get());
  reporter_ = std::make_unique<ZebEventReporter>();
  // The facility gets a raw pointer, so Release withdraws it before the reporter is destroyed.
  facility::SetEventReporter(reporter_.get());
  diagnostic_ = ZebDiagnostic::Create(parameters_.get(), base_service_->getConfigService());
  signals_->initialized.emit();
}

void ZebService::StopService() {
  // The exchange lets one call through. A core that never started skips the rest, its base service
  // having been released by StartService.
  if (!started_.exchange(false)) return;
  if (base_service_ != nullptr) base_service_->release();
  base_service_ = nullptr;
  facility::Deinitialize();
  if (std::shared_ptr<base::BaseWorker> callback = utils::callback_worker()) callback->wait_for_all(KL_FROM_HERE);
}

// A started core is deleted on the major worker, where its parts live; an unstarted one is deleted
// in place on the calling thread.
int ZebService::Release() {
  commons::log(commons::kLogApi, "release zeb service");
  auto destroy = [this] {
    if (reporter_) {
      facility::ResetEventReporter();
      reporter_.reset();
    }
    // A copy is needed because a failed compare_exchange_strong overwrites its expected value. The
    // slot is cleared only if it still holds this core, and before the delete, so it does not keep
    // a dangling pointer.
    ZebService* self = this;
    g_current.compare_exchange_strong(self, nullptr);
    delete this;
  };
  if (!started_) {
    destroy();
    return 0;
  }
  if (RunOnMajor(destroy) == 0) return 0;
  // Its parts belong to the major worker's loop, which is stopping or gone: the core stays as it is.
  commons::log(commons::kLogError, "[zeb] release did not run: the major worker is not running");
  return kNotRunning;
}

// The token is stored first, so it is kept even when the hop fails. Without a controller, storing
// it is all that happens and the result is 0.
int ZebService::RenewToken(const char* token) {
  if (token == nullptr) return kMissingArgument;
  token_ = token;
  if (controller_ && RunOnMajor([this] { controller_->RenewToken(token_); }) != 0) return kNotRunning;
  return 0;
}

ZebSocket* ZebService::CreateSocket(ZebSocketType type) {
  if (!controller_) return nullptr;
  ZebSocket* socket = nullptr;
  RunOnMajor([this, type, &socket] { socket = controller_->CreateSocket(type); });
  return socket;
}

// A result of 0 means the task ran; text that is not valid JSON is ignored there without changing
// the result.
int ZebService::SetParameters(const char* json) {
  if (!started_) return kNotRunning;
  if (json == nullptr) return kBadArgument;
  return RunOnMajor([this, json] {
    commons::cjson::JsonWrapper document(json);
    if (!document.isValid()) return;
    commons::log(commons::kLogInfo, "ZebService::SetParameters %s", json);
    config_engine_.onSetParameters(nullptr, document, false, true, false);
  });
}

// The callback's thread depends on the outcome: -7 is answered on the calling thread, while -1 for
// a null host or missing base service comes from the major worker before this call returns.
void ZebService::QueryDns(const char* host, zeb_dns_callback_type callback, void* user) {
  // The handles are kept on the major worker, where the answers arrive. A lookup that could not start there is
  // answered at once: its caller may be waiting for the answer, or own what it frees.
  if (RunOnMajor([&] { StartQuery(host, callback, user); }) != 0) callback(kNotRunning, 0, nullptr, user);
}

void ZebService::StartQuery(const char* host, zeb_dns_callback_type callback, void* user) {
  base::BaseContext* context = base_service_ ? base_service_->getBaseContext() : nullptr;
  if (context == nullptr || host == nullptr) {
    callback(-1, 0, nullptr, user);
    return;
  }
  std::shared_ptr<base::BaseWorker> worker = context->acquireDefaultWorker();
  commons::dns_parser* query = context->queryDns(
      worker.get(), host,
      [this, callback, user](int error, const std::vector<std::string>& addresses) {
        // The entries borrow the strings in `addresses`, so the callback must copy what it keeps.
        // Of 40 addresses the first 32 are passed, with a count of 32.
        const char* list[kMaxDnsAddresses] = {};
        int count = 0;
        for (const std::string& address : addresses) {
          if (count == kMaxDnsAddresses) break;
          list[count++] = address.c_str();
        }
        callback(error, count, list, user);
        // Uses the core after the callback has returned, so the callback must not release the core
        // itself.
        DropFinishedQueries();
      },
      true);
  if (query != nullptr) dns_queries_.emplace_back(query);
  // If the answer arrived inside queryDns, its own sweep ran before the handle was stored; this
  // second one removes it.
  DropFinishedQueries();
}

// A handle is kept while the manager still knows its id. Without a manager every handle is
// dropped, and erasing the entry destroys the parser.
void ZebService::DropFinishedQueries() {
  std::shared_ptr<commons::dns_parser_manager> manager = rtc::RtcGlobals::dns_parser_manager();
  dns_queries_.remove_if([&manager](const std::unique_ptr<commons::dns_parser>& query) {
    return !manager || !manager->has_handler(query->id());
  });
}

size_t ZebService::pending_dns_queries() {
  size_t count = 0;
  RunOnMajor([this, &count] { count = dns_queries_.size(); });
  return count;
}

// Goes straight to the base service on the calling thread, with no hop; -7 before a start or after
// a failed one.
int ZebService::SetLogFile(const char* path, uint32_t size_kb) {
  return base_service_ ? base_service_->setLogFile(path, size_kb) : kNotRunning;
}

int ZebService::SetLogFilter(uint32_t filter) {
  return base_service_ ? base_service_->setLogFilter(filter) : kNotRunning;
}

}  // namespace zeb
}  // namespace kelto

// Checking and creating both happen on the major worker, so concurrent callers cannot make two
// cores. The core returned may be unstarted and still need Initialize.
kelto::zeb::IZebService* CreateKeltoZebService() {
  kelto::rtc::RtcGlobals::Instance();
  // A core kept by a release that did not run lives on a loop that is stopping or gone: none is handed out then.
  const bool ran = kelto::utils::RunOnMajorAndWait([] {
    if (kelto::zeb::g_current.load() == nullptr) kelto::zeb::g_current = new kelto::zeb::ZebService();
  });
  if (!ran) {
    kelto::commons::log(kelto::commons::kLogError, "[zeb] no core: the major worker is not running");
    return nullptr;
  }
  return kelto::zeb::g_current.load();
}

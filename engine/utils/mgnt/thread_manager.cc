#include "engine/utils/mgnt/thread_manager.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/utils/lock/events.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/dns_parser.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/net/tcp_client.h"
#include "engine/utils/net/udp_server.h"
#include "engine/utils/object/object_table.h"
#include "engine/utils/thread/thread_control_block.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace utils {

template <>
void RenamePooled(const std::shared_ptr<base::BaseWorker>& worker, const std::string& name) {
  worker->async_call(KL_FROM_HERE, [name] { commons::set_thread_name(name.c_str()); });
}

namespace {

std::atomic<int> g_initialize_count{0};

// Never destroyed by itself: the exit hook empties it while the services it uses still exist.
std::unique_ptr<UtilGlobal>& Owner() {
  static auto* owner = new std::unique_ptr<UtilGlobal>();
  return *owner;
}

struct ExitSteps {
  std::mutex mutex;
  std::vector<std::function<void()>> steps;
  bool ran = false;
};

ExitSteps& Steps() {
  static auto* steps = new ExitSteps();
  return *steps;
}

// Guards reading the workers through the globals against the exit hook freeing the manager on another thread.
std::mutex& WorkersMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// The manager's worker, or none once the exit hook has let the manager go.
std::shared_ptr<base::BaseWorker> ManagedWorker(std::shared_ptr<base::BaseWorker> (ThreadManager::*get)() const) {
  std::lock_guard<std::mutex> lock(WorkersMutex());
  return Owner() && Owner()->thread_manager ? (Owner()->thread_manager.get()->*get)() : nullptr;
}

// Runs once, from atexit: no engine thread may outlive it, since static destruction follows.
void ExitEngine() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard<std::mutex> lock(Steps().mutex);
    steps.swap(Steps().steps);
    Steps().ran = true;
  }
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
  std::unique_ptr<UtilGlobal>& global = Owner();
  if (!global) return;
  // Workers before the object table and the log: their queued tasks still read both. They end while the manager is
  // still reachable, since their last tasks may still ask it for a worker.
  if (global->thread_manager) global->thread_manager->Clear();
  // Taken out under the lock, freed outside it: a worker's last task may still ask for a worker while it ends.
  std::unique_ptr<ThreadManager> manager;
  std::unique_ptr<UtilGlobal> gone;
  {
    std::lock_guard<std::mutex> lock(WorkersMutex());
    manager = std::move(global->thread_manager);
  }
  manager.reset();
  global->object_table.reset();
  {
    std::lock_guard<std::mutex> lock(WorkersMutex());
    gone = std::move(global);
  }
}

// Exit handlers run in the reverse order of their registration, and whatever the engine's threads use at exit must
// outlive this hook: it is made (and registers its own clean-up) before the hook is registered, or it is never
// destroyed, as every static the engine makes on first use is.
void RegisterExitHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // With no option the call returns before registering anything.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    spdlog::details::registry::instance();
    commons::log_service();
    commons::now_ms();
    std::atexit(ExitEngine);
  });
}

// Binds the worker to its own thread; the first task of every worker made here.
void setup_thread(const std::shared_ptr<base::BaseWorker>& worker) {
  worker->async_call(KL_FROM_HERE, [worker] { BindTcbWorker(worker); });
}

std::shared_ptr<base::BaseWorker> NewWorker(commons::io_engine_factory* factory, const std::string& name,
                                            int priorities) {
  auto worker = std::make_shared<base::BaseWorker>(factory, name, priorities);
  setup_thread(worker);
  return worker;
}

void Retire(const std::shared_ptr<base::BaseWorker>& worker) {
  if (!worker) return;
  worker->async_call(KL_FROM_HERE, [] { ClearTcb(); });
  worker->stop();
}

}  // namespace

ThreadManager::ThreadManager(int pool_limit) : pool_(pool_limit) { Initialize(); }

ThreadManager::~ThreadManager() {
  Clear();
  factory_.reset();
}

void ThreadManager::PrepareIoEngineFactory() {
  // The probe may hang inside the library, so it runs on a plain thread that is left behind after its bound.
  struct ThreadBlock {
    std::atomic<bool> usable{false};
    AutoResetEvent done;
  };
  auto block = std::make_shared<ThreadBlock>();
  std::thread probe([block] {
    {
      commons::libevent::event_engine engine(false);
      block->usable = engine.is_valid();
    }
    block->done.Set();
  });
  if (block->done.Wait(kProbeTimeoutMs) != 0 && !block->usable) {
    probe.detach();
  } else {
    probe.join();
  }
  if (!block->usable) {
    commons::log(commons::kLogError, "failed to create IO engine by thread directly: EVENT");
    commons::log(commons::kLogError, "FAILED to create event engine factory");
    factory_.reset();
    return;
  }
  factory_ = std::make_unique<commons::io_engine_factory>();
  factory_->create_io_engine_fn = [] { return std::make_unique<commons::libevent::event_engine>(false); };
  factory_->create_dns_parser = commons::libevent::create_dns_parser;
  factory_->create_udp_server = [](commons::io_engine_base* engine, commons::udp_server_callbacks&& callbacks) {
    auto* events = dynamic_cast<commons::libevent::event_engine*>(engine);
    return events == nullptr ? nullptr
                             : std::make_unique<commons::libevent::udp_server>(*events, std::move(callbacks));
  };
  factory_->create_tcp_client = [](commons::io_engine_base* engine, const commons::ip::sockaddr_t& remote,
                                   commons::tcp_client_callbacks&& callbacks, bool auto_reconnect) {
    auto* events = dynamic_cast<commons::libevent::event_engine*>(engine);
    return events == nullptr ? nullptr
                             : std::make_unique<commons::libevent::tcp_client>(*events, remote, std::move(callbacks),
                                                                                auto_reconnect);
  };
  std::unique_ptr<commons::io_engine_base> engine = factory_->create_io_engine();
  if (!engine || !engine->is_valid()) commons::log(commons::kLogError, "failed to create IO engine: EVENT");
}

void ThreadManager::Initialize() {
  PrepareIoEngineFactory();
  if (!factory_) return;
  commons::io_engine_factory* factory = factory_.get();
  major_ = NewWorker(factory, "KlMajor", MAX_IO_EVENT_PRIORITIES);
  pool_.SetCreator([factory](const std::string& name) { return NewWorker(factory, name, 1); });
  pool_.SetReleaser([](std::shared_ptr<base::BaseWorker> worker) { Retire(worker); });
  major_->sync_call(
      KL_FROM_HERE,
      [this, factory] {
        callback_ = NewWorker(factory, "KlCallback", 1);
        event_listener_ = NewWorker(factory, "KlEventListner", 1);
        return 0;
      },
      -1);
}

void ThreadManager::Clear() {
  pool_.Clear();
  Retire(event_listener_);
  Retire(callback_);
  Retire(major_);
}

UtilGlobal::UtilGlobal() = default;
UtilGlobal::~UtilGlobal() = default;

void InitializeUtils() {
  if (g_initialize_count.fetch_add(1) != 0) return;
  std::unique_ptr<UtilGlobal>& global = Owner();
  global = std::make_unique<UtilGlobal>();
  global->log_service = std::make_shared<commons::LogService>();
  // A service installed earlier (an embedding application's or a test's) stays in charge of writing.
  if (!commons::log_service()) commons::set_log_service(global->log_service);
  global->thread_manager = std::make_unique<ThreadManager>();
  global->object_table = std::make_unique<ObjectTable>();
  RegisterExitHook();
}

std::unique_ptr<UtilGlobal>* GetUtilGlobal() { return &Owner(); }

void AddExitStep(std::function<void()> step) {
  if (!step) return;
  {
    std::lock_guard<std::mutex> lock(Steps().mutex);
    if (!Steps().ran) {
      Steps().steps.push_back(std::move(step));
      step = nullptr;
    }
  }
  if (step) {
    step();
    return;
  }
  RegisterExitHook();
}

std::shared_ptr<base::BaseWorker> major_worker() { return ManagedWorker(&ThreadManager::major); }

bool RunOnMajorAndWait(const std::function<void()>& task) {
  std::shared_ptr<base::BaseWorker> major = major_worker();
  if (!major) return false;
  // On its own thread the loop is ours, also while the worker stops: nothing else runs there meanwhile.
  if (major->is_same_thread()) {
    task();
    return true;
  }
  bool ran = false;
  major->sync_call(KL_FROM_HERE, [&task, &ran] {
    task();
    ran = true;
    return 0;
  });
  return ran;
}

std::shared_ptr<base::BaseWorker> callback_worker() { return ManagedWorker(&ThreadManager::callback); }

std::shared_ptr<base::BaseWorker> minor_worker(const char* name, bool keep) {
  if (!Owner() || !Owner()->thread_manager) return nullptr;
  return Owner()->thread_manager->pool().GetOne(name, keep);
}

}  // namespace utils
}  // namespace kelto

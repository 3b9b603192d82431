#pragma once

#include <functional>
#include <memory>

#include "engine/utils/mgnt/io_engine_factory.h"
#include "engine/utils/mgnt/thread_pool.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace commons {
class LogService;
}  // namespace commons

namespace testing {
class ThreadManagerPeer;
}  // namespace testing

namespace utils {

class ObjectTable;

// Event-loop priority levels of the major worker; every other worker has one.
constexpr int MAX_IO_EVENT_PRIORITIES = 4;

// Owns the workers: proves an I/O engine can be made, then starts "KlMajor", "KlCallback", "KlEventListner" and
// hands out named minor workers from a pool.
class ThreadManager {
 public:
  static constexpr int kProbeTimeoutMs = 2000;

  explicit ThreadManager(int pool_limit = ThreadPool<std::shared_ptr<base::BaseWorker>>::DefaultLimit());
  ~ThreadManager();

  void Initialize();
  void PrepareIoEngineFactory();
  void Clear();

  std::shared_ptr<base::BaseWorker> major() const { return major_; }
  std::shared_ptr<base::BaseWorker> callback() const { return callback_; }
  std::shared_ptr<base::BaseWorker> event_listener() const { return event_listener_; }
  ThreadPool<std::shared_ptr<base::BaseWorker>>& pool() { return pool_; }
  commons::io_engine_factory* factory() const { return factory_.get(); }

 private:
  friend class kelto::testing::ThreadManagerPeer;

  std::shared_ptr<base::BaseWorker> major_;
  ThreadPool<std::shared_ptr<base::BaseWorker>> pool_;
  std::shared_ptr<base::BaseWorker> callback_;
  std::shared_ptr<base::BaseWorker> event_listener_;
  std::unique_ptr<commons::io_engine_factory> factory_;
};

// The process-wide services of the engine's runtime; emptied at process exit by the engine's exit hook, workers
// first.
struct UtilGlobal {
  UtilGlobal();
  ~UtilGlobal();
  std::unique_ptr<ThreadManager> thread_manager;
  std::unique_ptr<ObjectTable> object_table;
  std::shared_ptr<commons::LogService> log_service;
};

// Builds the globals once per process; later calls return at once.
void InitializeUtils();
std::unique_ptr<UtilGlobal>* GetUtilGlobal();

// Adds a step to the engine's one exit hook, for an engine thread that lives outside the workers (the HTTP transfer
// thread, the bridges' run loop): it must stop and join there. At process exit the steps run newest first, then the
// workers stop and the globals go, all before the crypto library's and the runtime's own clean-up. Added after the
// hook ran, the step runs at once.
void AddExitStep(std::function<void()> step);

std::shared_ptr<base::BaseWorker> major_worker();
// Runs the task on the major worker and waits for it (in place when called there, also while it stops): false when
// it did not run (no major worker, or one that is stopping or gone), and then nothing the task would have done may be
// taken as done.
bool RunOnMajorAndWait(const std::function<void()>& task);
std::shared_ptr<base::BaseWorker> callback_worker();
std::shared_ptr<base::BaseWorker> minor_worker(const char* name, bool keep);

}  // namespace utils
}  // namespace kelto

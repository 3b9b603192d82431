#pragma once

// Workers for tests: made from one real I/O engine factory, bound to their threads as the thread manager binds them,
// and retired at the end of the scope.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/utils/lock/events.h"
#include "engine/utils/mgnt/io_engine_factory.h"
#include "engine/utils/net/event_engine.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/thread/thread_control_block.h"

namespace kelto {
namespace testing {

inline commons::io_engine_factory* EngineFactory() {
  static commons::io_engine_factory factory = [] {
    commons::io_engine_factory f;
    f.create_io_engine_fn = [] { return std::make_unique<commons::libevent::event_engine>(false); };
    return f;
  }();
  return &factory;
}

class ScopedWorkers {
 public:
  ~ScopedWorkers() {
    for (auto& worker : workers_) {
      worker->async_call(KL_FROM_HERE, [] { utils::ClearTcb(); });
      worker->stop();
    }
  }
  std::shared_ptr<base::BaseWorker> Make(const std::string& name) {
    auto worker = std::make_shared<base::BaseWorker>(EngineFactory(), name, 1);
    worker->async_call(KL_FROM_HERE, [worker] { utils::BindTcbWorker(worker); });
    workers_.push_back(worker);
    return worker;
  }

 private:
  std::vector<std::shared_ptr<base::BaseWorker>> workers_;
};

// A worker caught while it stops: a task holds its loop, and stop(), run on another thread, has marked it not valid.
// LetGo (or the destructor) releases the loop; the stop then ends it and returns.
class StoppingWorker {
 public:
  explicit StoppingWorker(std::shared_ptr<base::BaseWorker> worker) : worker_(std::move(worker)) {
    worker_->async_call(KL_FROM_HERE, [this] {
      held_.Set();
      release_.Wait(-1);
    });
    held_.Wait(-1);
    stopper_ = std::thread([this] { worker_->stop(); });
    while (worker_->isValid()) std::this_thread::yield();
  }
  ~StoppingWorker() { LetGo(); }
  StoppingWorker(const StoppingWorker&) = delete;
  StoppingWorker& operator=(const StoppingWorker&) = delete;

  const std::shared_ptr<base::BaseWorker>& worker() const { return worker_; }
  void LetGo() {
    release_.Set();
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  std::shared_ptr<base::BaseWorker> worker_;
  utils::ManualResetEvent held_;
  utils::ManualResetEvent release_;
  std::thread stopper_;
};

}  // namespace testing
}  // namespace kelto

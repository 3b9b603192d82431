#pragma once

// Workers for tests: made from one real I/O engine factory, bound to their threads as the thread manager binds them,
// and retired at the end of the scope.

#include <memory>
#include <string>
#include <vector>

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

}  // namespace testing
}  // namespace kelto

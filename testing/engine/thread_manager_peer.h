#pragma once

// Takes the utility globals' I/O engine factory away and gives it back, so a test can run the engine as it is when
// the runtime could not make an event engine. The workers already made keep running. Or puts another worker (a
// stopped one, or none) in the major worker's place, as while the engine stops at exit.

#include <memory>
#include <utility>

#include "engine/utils/mgnt/thread_manager.h"

namespace kelto {
namespace testing {

class ThreadManagerPeer {
 public:
  static std::unique_ptr<commons::io_engine_factory> TakeFactory() {
    return std::move((*utils::GetUtilGlobal())->thread_manager->factory_);
  }
  static void RestoreFactory(std::unique_ptr<commons::io_engine_factory> factory) {
    (*utils::GetUtilGlobal())->thread_manager->factory_ = std::move(factory);
  }
  // Returns the worker it replaces. Run it on the major worker, which then never reads the pointer while it changes.
  static std::shared_ptr<base::BaseWorker> ReplaceMajor(std::shared_ptr<base::BaseWorker> worker) {
    std::swap((*utils::GetUtilGlobal())->thread_manager->major_, worker);
    return worker;
  }
};

// For its scope, `utils::major_worker()` answers the given worker (a stopped one, or none) while the real one keeps
// running what it has; both swaps run on the real one.
class ScopedMajorWorker {
 public:
  explicit ScopedMajorWorker(std::shared_ptr<base::BaseWorker> worker) : real_(utils::major_worker()) {
    real_->sync_call(KL_FROM_HERE, [&worker] {
      ThreadManagerPeer::ReplaceMajor(std::move(worker));
      return 0;
    });
  }
  ~ScopedMajorWorker() {
    real_->sync_call(KL_FROM_HERE, [this] {
      ThreadManagerPeer::ReplaceMajor(real_);
      return 0;
    });
  }
  ScopedMajorWorker(const ScopedMajorWorker&) = delete;
  ScopedMajorWorker& operator=(const ScopedMajorWorker&) = delete;

 private:
  std::shared_ptr<base::BaseWorker> real_;
};

}  // namespace testing
}  // namespace kelto

#pragma once

// Takes the utility globals' I/O engine factory away and gives it back, so a test can run the engine as it is when
// the runtime could not make an event engine. The workers already made keep running.

#include <memory>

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
};

}  // namespace testing
}  // namespace kelto

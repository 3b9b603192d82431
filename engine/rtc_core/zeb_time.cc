#include "engine/rtc_core/zeb_time.h"

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace zeb {
namespace {

class EngineTime : public ZebTime {
 public:
  uint64_t NowMs() override { return commons::tick_ms(); }
  std::unique_ptr<commons::timer_base> CreateTimer(std::function<void()> task, uint64_t ms, bool repeat) override {
    auto worker = utils::major_worker();
    if (!worker) return nullptr;
    return worker->createTimer(std::move(task), ms, repeat);
  }
};

}  // namespace

ZebTime& ZebTime::Engine() {
  // Never destroyed: the major worker may still run an edge-client step while the process exits.
  static EngineTime* time = new EngineTime;
  return *time;
}

}  // namespace zeb
}  // namespace kelto

#include "testing/engine/facility_loop_thread.h"

#include <chrono>
#include <future>

#include "engine/transport/facility_default.h"
#include "engine/transport/transport_delegate_interop.h"

namespace kelto {
namespace testing {

namespace {

constexpr std::chrono::seconds kCallWait{10};

void RunTask(void* task, void*) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(task));
  (*owned)();
}

}  // namespace

FacilityLoopThread::FacilityLoopThread(std::vector<uint16_t> ports)
    : ports_(std::move(ports)), loop_(rte_runloop_create(nullptr)) {
  rte_facility_default_config_t config{};
  config.appid = "peer";
  config.port_list = ports_.empty() ? nullptr : ports_.data();
  config.port_count = ports_.size();
  table_ = rte_facility_delegate_create_default(loop_, &config);
  delegate_ = std::make_shared<transport::TransportDelegateInteropImpl>(table_);
  thread_ = std::thread([this] { rte_runloop_run(loop_); });
}

FacilityLoopThread::~FacilityLoopThread() {
  Call([this] { delegate_.reset(); });
  Post([this] { rte_runloop_stop(loop_); });
  thread_.join();
  rte_facility_delegate_destroy(table_);
  rte_runloop_destroy(loop_);
}

void FacilityLoopThread::Post(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  if (rte_runloop_post_task_tail(loop_, RunTask, owned, nullptr) != 0) delete owned;
}

bool FacilityLoopThread::Call(std::function<void()> task) {
  if (OnLoopThread()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  return finished.wait_for(kCallWait) == std::future_status::ready;
}

}  // namespace testing
}  // namespace kelto

#pragma once
// A facility on a run loop that a thread of its own runs, for peers that serve over engine transports (kut) while
// the code under test runs elsewhere. Work reaches the loop by posting; the destructor runs every task posted before
// it, then the clean-up, on the loop, stops it and joins the thread.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/runtime/rte_runloop.h"
#include "engine/transport/rte_facility_delegate.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace testing {

// Runs the task on the thread that runs `loop` (not the caller's) and waits for it. A task the loop has not started
// within `wait` is dropped and never runs (false), as is one the loop refused; one it started is waited for to its
// end, so what the task refers to is never touched after the call returns.
bool CallOnLoop(rte_runloop_t* loop, std::function<void()> task, std::chrono::milliseconds wait);
// Queues the task on `loop`; false, the task dropped, when the loop refused it.
bool PostOnLoop(rte_runloop_t* loop, std::function<void()> task);

class FacilityLoopThread {
 public:
  // `ports`: the UDP ports the facility binds its sockets to (empty: ephemeral ones).
  explicit FacilityLoopThread(std::vector<uint16_t> ports = {});
  ~FacilityLoopThread();
  FacilityLoopThread(const FacilityLoopThread&) = delete;
  FacilityLoopThread& operator=(const FacilityLoopThread&) = delete;

  std::shared_ptr<transport::TransportDelegateInterface> delegate() const { return delegate_; }
  // Queues the task on the loop thread.
  void Post(std::function<void()> task);
  // Runs the task on the loop thread and waits for it, as CallOnLoop; on the loop thread it runs at once.
  bool Call(std::function<void()> task, std::chrono::milliseconds wait = std::chrono::seconds(10));
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::vector<uint16_t> ports_;
  rte_runloop_t* loop_ = nullptr;
  rte_facility_delegate_t* table_ = nullptr;
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace kelto

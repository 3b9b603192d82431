#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/runtime/rte_runloop.h"

namespace rte {

// Owns a C run loop it created, or wraps one attached to an existing event loop.
class Runloop {
 public:
  // An owning loop of the named backend (empty: the default); null on failure.
  static std::unique_ptr<Runloop> Create(const std::string& name);
  // A loop over `raw_loop`; `on_ready` runs once it is attached. Null on failure.
  static std::unique_ptr<Runloop> Attach(const std::string& name, void* raw_loop, std::function<void()> on_ready);
  ~Runloop();
  Runloop(const Runloop&) = delete;
  Runloop& operator=(const Runloop&) = delete;

  // Queues the task at the tail; false (and the task dropped) when refused.
  bool PostTaskTail(std::function<void()> task);
  bool PostTask(std::function<void()> task,
                int (*post)(rte_runloop_t*, rte_runloop_task_func_t, void*, void*));
  rte_runloop_t* loop() const { return loop_; }

 private:
  Runloop(rte_runloop_t* loop, bool owned) : loop_(loop), owned_(owned) {}
  static void OnRunloopReady(rte_runloop_t* loop, void* self);
  static void Trampoline(void* self, void* task);

  rte_runloop_t* loop_;
  bool owned_;
  std::function<void()> on_ready_;
};

}  // namespace rte

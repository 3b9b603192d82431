/*
 * Wraps the C run loop so that C++ callables can be queued on it. A task is moved to the heap,
 * travels through the C interface as an untyped pointer, and is run and freed by Trampoline on the
 * loop.
 */
#include "engine/rtc_core/runloop.h"

namespace rte {

std::unique_ptr<Runloop> Runloop::Create(const std::string& name) {
  rte_runloop_t* loop = rte_runloop_create(name.empty() ? nullptr : name.c_str());
  if (!loop) return nullptr;
  return std::unique_ptr<Runloop>(new Runloop(loop, true));
}

std::unique_ptr<Runloop> Runloop::Attach(const std::string& name, void* raw_loop, std::function<void()> on_ready) {
  // The object exists before the attach, since its address is what OnRunloopReady gets back. A
  // failed attach just deletes it; with owned_ false no loop is destroyed.
  std::unique_ptr<Runloop> runloop(new Runloop(nullptr, false));
  runloop->on_ready_ = std::move(on_ready);
  // The ready call comes later on the loop's thread; without a callback nothing may point back at this object,
  // which can be gone by then.
  runloop->loop_ = rte_runloop_attach(name.empty() ? nullptr : name.c_str(), raw_loop,
                                      runloop->on_ready_ ? OnRunloopReady : nullptr, runloop.get());
  if (!runloop->loop_) return nullptr;
  return runloop;
}

Runloop::~Runloop() {
  if (owned_ && loop_) rte_runloop_destroy(loop_);
}

void Runloop::OnRunloopReady(rte_runloop_t*, void* self) {
  auto* runloop = static_cast<Runloop*>(self);
  if (runloop->on_ready_) runloop->on_ready_();
}

void Runloop::Trampoline(void*, void* task) {
  auto* fn = static_cast<std::function<void()>*>(task);
  if (*fn) (*fn)();
  delete fn;
}

bool Runloop::PostTask(std::function<void()> task, int (*post)(rte_runloop_t*, rte_runloop_task_func_t, void*, void*)) {
  if (!loop_) return false;
  auto* copy = new std::function<void()>(std::move(task));
  if (post(loop_, Trampoline, this, copy) != 0) {
    // A non-zero result means Trampoline will not run for this task, so the copy is freed here;
    // after a zero result it belongs to Trampoline.
    delete copy;
    return false;
  }
  return true;
}

bool Runloop::PostTaskTail(std::function<void()> task) { return PostTask(std::move(task), rte_runloop_post_task_tail); }

}  // namespace rte

/*
 * Keeps one control block per thread in a thread-local pointer, through which other code finds the
 * worker bound to the calling thread. A thread that never ran SetupTcb has a null pointer, which
 * the lookups of name and worker accept.
 */
#include "engine/utils/thread/thread_control_block.h"

#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace utils {

namespace {
thread_local ThreadControlBlock* t_tcb = nullptr;
}  // namespace

void SetupTcb() {
  if (t_tcb == nullptr) t_tcb = new ThreadControlBlock();
  t_tcb->thread = pthread_self();
}

void ClearTcb() {
  ThreadControlBlock* tcb = t_tcb;
  // Cleared before the delete, so a worker destructor run by it finds no bound worker.
  t_tcb = nullptr;
  delete tcb;  // may release the last reference of the bound worker
}

ThreadControlBlock* GetTcb() { return t_tcb; }

void BindTcbWorker(std::shared_ptr<base::BaseWorker> worker) {
  SetupTcb();
  t_tcb->worker = std::move(worker);
}

std::string CurrentThreadName() {
  if (t_tcb == nullptr || !t_tcb->worker) return "ExternalThread";
  return t_tcb->worker->name();
}

std::shared_ptr<base::BaseWorker> current_worker() { return t_tcb == nullptr ? nullptr : t_tcb->worker; }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace utils
}  // namespace kelto

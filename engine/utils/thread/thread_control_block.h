#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace utils {

// Ties a thread to the worker that runs it.
struct ThreadControlBlock {
  pthread_t thread = 0;
  std::shared_ptr<base::BaseWorker> worker;
};

// Creates the calling thread's block if absent and stores the thread's handle in it.
void SetupTcb();
// Releases the bound worker and deletes the calling thread's block.
void ClearTcb();
ThreadControlBlock* GetTcb();
// SetupTcb, then binds the worker to the calling thread.
void BindTcbWorker(std::shared_ptr<base::BaseWorker> worker);
// The bound worker's name; "ExternalThread" without a block or a bound worker.
std::string CurrentThreadName();
uint64_t CurrentThreadId();
// The worker bound to the calling thread; empty for a thread without one.
std::shared_ptr<base::BaseWorker> current_worker();

}  // namespace utils
}  // namespace kelto

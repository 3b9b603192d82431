/*
 * Maps object identities to random handles and back, with the weak entries themselves kept in a
 * WeakEntryMap. Two identity maps mirror those entries and change under the same lock. Dead
 * objects leave all three maps together, through a lookup or through a sweep run by a timer on a
 * worker.
 */
#include "engine/utils/object/object_table.h"


#include "engine/utils/log/random.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace utils {

ObjectTable::ObjectTable(int sweep_period_ms) {
  std::shared_ptr<base::BaseWorker> major = major_worker();
  // Without a major worker there is no timer, and dead entries go only on lookup or an explicit
  // GC.
  if (!major) return;
  major->sync_call(
      KL_FROM_HERE,
      [this, sweep_period_ms] {
        gc_worker_ = minor_worker("KlObjMgr", false);
        if (gc_worker_) gc_timer_ = gc_worker_->createTimer([this] { GC(); }, sweep_period_ms, true);
        return 0;
      },
      -1);
}

ObjectTable::~ObjectTable() {
  // The timer's callback uses this table, so it is cancelled before the maps are destroyed. If the
  // major worker is absent or its call fails, the same steps run on the current thread.
  auto release = [this] {
    if (gc_timer_) gc_timer_->cancel();
    gc_timer_.reset();
    gc_worker_.reset();
    return 0;
  };
  std::shared_ptr<base::BaseWorker> major = major_worker();
  if (!major || major->sync_call(KL_FROM_HERE, release, -1) != 0) release();
}

uint64_t ObjectTable::ObjectToHandle(std::unique_ptr<ObjectWeakReferenceInterface> entry) {
  if (!entry) return 0;
  const void* id = entry->ID();
  std::unique_ptr<ObjectWeakReferenceInterface> replaced;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(entries_.mutex());
  uint64_t handle = 0;
  auto known = handle_of_identity_.find(id);
  if (known != handle_of_identity_.end() && known->second != 0) {
    handle = known->second;
  } else if (entries_.SizeLocked() < UINT64_MAX - 1) {
    do {
      // Drawing from 2 up keeps 0 free as the null answer; a handle still in the map is drawn
      // again.
      handle = commons::getUniformRandomNum(2, UINT64_MAX);
    } while (entries_.ContainsLocked(handle));
  }
  entries_.StoreLocked(handle, std::move(entry), &replaced);
  handle_of_identity_[id] = handle;
  identity_of_handle_[handle] = id;
  return handle;
}

// Runs as the map's forget callback with its lock held, so it must not lock again.
void ObjectTable::ForgetLocked(uint64_t handle) {
  auto identity = identity_of_handle_.find(handle);
  if (identity == identity_of_handle_.end()) return;
  handle_of_identity_.erase(identity->second);
  identity_of_handle_.erase(identity);
}

std::unique_ptr<ObjectStrongReferenceInterface> ObjectTable::HandleToObject(uint64_t handle) {
  if (handle == 0) return nullptr;
  return entries_.Resolve(handle, [this](uint64_t dead) { ForgetLocked(dead); });
}

void ObjectTable::GC() {
  KL_Trace_Object trace(8, "ObjectTable::GC");
  entries_.Sweep([this](uint64_t dead) { ForgetLocked(dead); });
}

size_t ObjectTable::size() { return entries_.size(); }

void ObjectTableGC() {
  std::unique_ptr<UtilGlobal>* global = GetUtilGlobal();
  if (*global && (*global)->object_table) (*global)->object_table->GC();
}

}  // namespace utils
}  // namespace kelto

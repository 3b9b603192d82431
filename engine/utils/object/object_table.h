#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/utils/net/io_engine.h"
#include "engine/utils/object/object_ref.h"
#include "engine/utils/object/weak_entry_map.h"

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace utils {

// Random handles (never 0 or 1), one per object identity, for objects held weakly; swept on the minor worker
// "KlObjMgr".
class ObjectTable {
 public:
  static constexpr int kDefaultSweepPeriodMs = 60000;

  explicit ObjectTable(int sweep_period_ms = kDefaultSweepPeriodMs);
  ~ObjectTable();

  // 0 for a null entry; an identity seen before keeps its handle and its entry is replaced.
  uint64_t ObjectToHandle(std::unique_ptr<ObjectWeakReferenceInterface> entry);
  // Null for 0, an unknown handle or a dead object (whose handle is then forgotten).
  std::unique_ptr<ObjectStrongReferenceInterface> HandleToObject(uint64_t handle);
  // One sweep: every entry whose object died is removed.
  void GC();
  size_t size();

 private:
  std::shared_ptr<base::BaseWorker> gc_worker_;
  std::unique_ptr<commons::timer_base> gc_timer_;
  void ForgetLocked(uint64_t handle);

  WeakEntryMap entries_;  // its lock also guards the two identity maps
  std::map<const void*, uint64_t> handle_of_identity_;
  std::map<uint64_t, const void*> identity_of_handle_;
};

// One sweep of the utility globals' table.
void ObjectTableGC();

}  // namespace utils
}  // namespace kelto

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/utils/lock/events.h"
#include "engine/utils/object/object_ref.h"
#include "engine/utils/object/weak_entry_map.h"

namespace kelto {
namespace utils {

// Sequential handles (from 1) to weakly held objects, swept by a plain thread; the same object given twice gets two
// handles.
class HandleTable {
 public:
  static constexpr int kDefaultSweepPeriodMs = 2000;

  explicit HandleTable(int sweep_period_ms = kDefaultSweepPeriodMs) : sweep_period_ms_(sweep_period_ms) {}
  ~HandleTable();

  // 0 for a null entry.
  uint64_t ObjectToHandle(std::unique_ptr<ObjectWeakReferenceInterface> entry);
  // Null for an unknown or dead handle; a dead handle is erased.
  std::unique_ptr<ObjectStrongReferenceInterface> HandleToObject(uint64_t handle);
  // Drops every entry whose object died.
  void GC();
  size_t size();

 private:
  void StartSweepIfNeeded();

  WeakEntryMap entries_;
  uint64_t next_handle_ = 1;  // guarded by the map's lock
  std::mutex gc_mutex_;
  bool gc_started_ = false;
  std::thread gc_thread_;
  ManualResetEvent stop_;
  int sweep_period_ms_;
};

// The process-static table.
uint64_t ObjectToHandle(std::unique_ptr<ObjectWeakReferenceInterface> entry);
std::unique_ptr<ObjectStrongReferenceInterface> HandleToObject(uint64_t handle);

}  // namespace utils
}  // namespace kelto

/*
 * Issues handles for weakly held objects and looks them up again, leaving storage and locking to
 * WeakEntryMap. The first store or lookup starts one background thread, which sweeps out dead
 * entries until the destructor stops it. The free functions forward to one static table.
 */
#include "engine/utils/object/handle_table.h"


namespace kelto {
namespace utils {

HandleTable::~HandleTable() {
  // Must come before the join, which waits for the sweep loop to see the event.
  stop_.Set();
  std::lock_guard<std::mutex> lock(gc_mutex_);
  if (gc_thread_.joinable()) gc_thread_.join();
}

void HandleTable::StartSweepIfNeeded() {
  std::lock_guard<std::mutex> lock(gc_mutex_);
  if (gc_started_) return;
  gc_started_ = true;
  gc_thread_ = std::thread([this] {
    while (stop_.Wait(sweep_period_ms_) != 0) GC();
  });
}

uint64_t HandleTable::ObjectToHandle(std::unique_ptr<ObjectWeakReferenceInterface> entry) {
  StartSweepIfNeeded();
  if (!entry) return 0;
  std::unique_ptr<ObjectWeakReferenceInterface> replaced;
  std::lock_guard<std::mutex> lock(entries_.mutex());
  // Counts up under the map's lock, so StoreLocked finds no earlier entry to replace.
  uint64_t handle = next_handle_++;
  entries_.StoreLocked(handle, std::move(entry), &replaced);
  return handle;
}

std::unique_ptr<ObjectStrongReferenceInterface> HandleTable::HandleToObject(uint64_t handle) {
  StartSweepIfNeeded();
  return entries_.Resolve(handle);
}

void HandleTable::GC() { entries_.Sweep(); }

size_t HandleTable::size() { return entries_.size(); }

namespace {
HandleTable g_handle_table;
}  // namespace

uint64_t ObjectToHandle(std::unique_ptr<ObjectWeakReferenceInterface> entry) {
  return g_handle_table.ObjectToHandle(std::move(entry));
}

std::unique_ptr<ObjectStrongReferenceInterface> HandleToObject(uint64_t handle) {
  return g_handle_table.HandleToObject(handle);
}

}  // namespace utils
}  // namespace kelto

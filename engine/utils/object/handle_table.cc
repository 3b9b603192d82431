#include "engine/utils/object/handle_table.h"

#include <vector>

namespace kelto {
namespace utils {

HandleTable::~HandleTable() {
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
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t handle = next_handle_++;
  entries_[handle] = std::move(entry);
  return handle;
}

std::unique_ptr<ObjectStrongReferenceInterface> HandleTable::HandleToObject(uint64_t handle) {
  StartSweepIfNeeded();
  std::unique_ptr<ObjectWeakReferenceInterface> dead;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<ObjectStrongReferenceInterface> strong = it->second->Lock();
  if (!strong) {
    dead = std::move(it->second);
    entries_.erase(it);
  }
  return strong;
}

void HandleTable::GC() {
  std::vector<uint64_t> handles;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) handles.push_back(entry.first);
  }
  for (uint64_t handle : handles) HandleToObject(handle);
}

size_t HandleTable::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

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

/*
 * Lends port numbers out of a contiguous range or a given set, probing upward from a random index
 * for one that is free. Each allocator keeps one busy flag per port and changes it only under its
 * own mutex. No socket is opened here, so a lent port can still turn out to be in use elsewhere on
 * the machine.
 */
#include "engine/transport/shim/port_allocator.h"

#include <algorithm>

#include "engine/runtime/rte_platform.h"
#include "engine/utils/tools/device.h"

namespace kelto {
namespace shim {

std::mt19937_64& getRndGenerator() {
  static std::mt19937_64 generator = [] {
    // Drawn without a descriptor, so a process out of them still seeds it.
    uint64_t seed = 0;
    commons::random_bytes(&seed, sizeof(seed));
    return std::mt19937_64(seed + static_cast<uint64_t>(rte_current_time()));
  }();
  return generator;
}

namespace {

// The first free index from a random start, walking upward and wrapping once; -1 when all are taken.
template <class IsFree>
int pick_free(size_t count, IsFree is_free) {
  if (count == 0) return -1;
  // The draw runs from 1 to count, and the modulo below folds count back to 0: with 3 entries, a
  // draw of 3 probes 0, 1, 2.
  std::uniform_int_distribution<int> draw(1, static_cast<int>(count));
  const size_t start = static_cast<size_t>(draw(getRndGenerator()));
  for (size_t i = 0; i < count; ++i) {
    const size_t index = (start + i) % count;
    if (is_free(index)) return static_cast<int>(index);
  }
  return -1;
}

}  // namespace

// The size is computed as size_t, so the full range 0 to 65535 gives 65536 flags instead of
// wrapping to 0.
port_range_allocator::port_range_allocator(uint16_t lowest, uint16_t highest)
    : lowest_(lowest), used_(static_cast<size_t>(std::max(highest, lowest)) - lowest + 1, false) {}

bool port_range_allocator::alloc_port(uint16_t& port) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int index = pick_free(used_.size(), [this](size_t i) { return !used_[i]; });
  if (index < 0) return false;
  used_[index] = true;
  port = static_cast<uint16_t>(lowest_ + index);
  return true;
}

bool port_range_allocator::free_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lower bound is tested first, so the index cannot be negative: for 5000 to 5003, port 5004
  // gives index 4 and is refused.
  if (port < lowest_ || static_cast<size_t>(port - lowest_) >= used_.size()) return false;
  used_[port - lowest_] = false;
  return true;
}

port_list_allocator::port_list_allocator(const std::set<uint16_t>& ports) {
  for (uint16_t port : ports) entries_.push_back({port, false});
}

bool port_list_allocator::alloc_port(uint16_t& port) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int index = pick_free(entries_.size(), [this](size_t i) { return !entries_[i].in_use; });
  if (index < 0) return false;
  entries_[index].in_use = true;
  port = entries_[index].port;
  return true;
}

bool port_list_allocator::free_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : entries_) {
    if (e.port == port) {
      e.in_use = false;
      return true;
    }
  }
  return false;
}

}  // namespace shim
}  // namespace kelto

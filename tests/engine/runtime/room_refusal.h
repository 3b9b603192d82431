#pragma once
// Makes page-backed memory fail on demand, as the system's refusal does when the process's mappings or its address
// space run out; and with it, when asked, the heap room a block takes in its place, or small heap rooms of one size.
// Counts what it refused.

#include <atomic>
#include <cstddef>

#include "engine/runtime/commons/page_buffer.h"

namespace kelto {
namespace memory {
namespace testsupport {

class ScopedRoomRefusal {
 public:
  struct Rule {
    // The heap room of a block whose pages were refused fails too.
    bool heap_too = false;
    // Only pages of this many bytes are refused (0: any).
    size_t only_size = 0;
    // Pages of this many bytes are not refused (0: none spared).
    size_t spared_size = 0;
    // Heap rooms of this many bytes, below the pages' threshold, fail (0: none).
    size_t small_heap_size = 0;
    // Of those, only every this-many-th fails, as a system short of memory would refuse now and then; the count
    // starts at small_heap_phase.
    size_t small_heap_every = 1;
    size_t small_heap_phase = 0;
  };

  explicit ScopedRoomRefusal(Rule rule) {
    HeapToo().store(rule.heap_too);
    OnlySize().store(rule.only_size);
    SparedSize().store(rule.spared_size);
    SmallHeapSize().store(rule.small_heap_size);
    SmallHeapEvery().store(rule.small_heap_every);
    SmallHeapSeen().store(rule.small_heap_phase);
    Refused().store(0);
    SetRoomRefusalForTesting(&Refuse);
  }
  ~ScopedRoomRefusal() { SetRoomRefusalForTesting(nullptr); }
  ScopedRoomRefusal(const ScopedRoomRefusal&) = delete;
  ScopedRoomRefusal& operator=(const ScopedRoomRefusal&) = delete;

  // Pages and heap rooms refused so far.
  size_t refused() const { return Refused().load(); }

 private:
  static bool Refuse(RoomSource source, size_t size) {
    bool refuse = source == RoomSource::kHeap
                      ? (size >= kPagedRoomMin ? HeapToo().load()
                                               : SmallHeapSize() == size && ++SmallHeapSeen() % SmallHeapEvery() == 0)
                      : (OnlySize() == 0 || OnlySize() == size) && SparedSize() != size;
    if (refuse) ++Refused();
    return refuse;
  }
  static std::atomic<bool>& HeapToo() {
    static std::atomic<bool> value{false};
    return value;
  }
  static std::atomic<size_t>& OnlySize() {
    static std::atomic<size_t> value{0};
    return value;
  }
  static std::atomic<size_t>& SparedSize() {
    static std::atomic<size_t> value{0};
    return value;
  }
  static std::atomic<size_t>& SmallHeapSize() {
    static std::atomic<size_t> value{0};
    return value;
  }
  static std::atomic<size_t>& SmallHeapEvery() {
    static std::atomic<size_t> value{1};
    return value;
  }
  static std::atomic<size_t>& SmallHeapSeen() {
    static std::atomic<size_t> value{0};
    return value;
  }
  static std::atomic<size_t>& Refused() {
    static std::atomic<size_t> value{0};
    return value;
  }
};

}  // namespace testsupport
}  // namespace memory
}  // namespace kelto

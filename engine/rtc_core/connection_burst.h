#pragma once

#include <cstddef>

namespace kelto {
namespace zeb {

// Follows the connections one local proxy holds and tells when a burst of them is over. What a burst's connections
// freed (their relay buffers, their server links and kut sessions) stays in the allocator's arenas, scattered between
// the few blocks still in use, so the process keeps the burst's size long after it ended; the proxy hands those pages
// back once the burst is over.
//
// A burst is a rise of at least kBurstConnections above the fewest connections held since the last burst ended; it is
// over once the count is back within a sixteenth of that rise of where it started (a long-lived connection that stays,
// such as message sync, keeps its place in the count). Major worker only.
class ConnectionBurst {
 public:
  static constexpr size_t kBurstConnections = 16;

  void Opened();
  // True when this close ends a burst.
  bool Closed();

  size_t held() const { return held_; }

 private:
  size_t held_ = 0;
  // The fewest connections held, and the most, since the last burst ended.
  size_t fewest_ = 0;
  size_t most_ = 0;
};

// Hands the free pages of every heap arena back to the system, where the allocator can (glibc); 0 elsewhere. Returns
// the microseconds it took.
long ReturnFreeHeap();

}  // namespace zeb
}  // namespace kelto

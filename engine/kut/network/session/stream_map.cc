/*
 * Keeps a list for the order and a hash map for lookup in step by sending every removal through
 * Move.
 */
#include "engine/kut/network/session/stream_map.h"

namespace kelto {
namespace kut {

void StreamMap::Add(uint16_t id, StreamPtr stream) {
  Erase(id);
  keys_.push_back(id);
  entries_[id] = Entry{std::move(stream), std::prev(keys_.end())};
}

StreamBase* StreamMap::Find(uint16_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.stream.get();
}

void StreamMap::Erase(uint16_t id) { Move(id); }

StreamMap::StreamPtr StreamMap::Move(uint16_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return StreamPtr();
  auto position = it->second.position;
  // Walkers parked on the removed key step past it before the list node goes; otherwise Walk would
  // go on from a dead iterator.
  for (auto* walker : walkers_) {
    if (*walker == position) ++*walker;
  }
  StreamPtr stream = std::move(it->second.stream);
  keys_.erase(position);
  entries_.erase(it);
  return stream;
}

void StreamMap::Clear() {
  while (!keys_.empty()) Erase(keys_.front());
}

}  // namespace kut
}  // namespace kelto

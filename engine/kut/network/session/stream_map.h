#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "engine/kut/base/scoped_refptr.h"
#include "engine/kut/stream/stream_base.h"

namespace kelto {
namespace kut {

// The session's streams by id in insertion order. Each entry holds one reference. A walk may remove any entry,
// the visited one included, and reaches entries added meanwhile.
class StreamMap {
 public:
  using StreamPtr = scoped_refptr<StreamBase>;

  // Replaces an entry of the same id and moves it to the end of the order.
  void Add(uint16_t id, StreamPtr stream);
  StreamBase* Find(uint16_t id) const;
  void Erase(uint16_t id);
  // Takes the reference out and removes the entry; empty when absent.
  StreamPtr Move(uint16_t id);
  void Clear();
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  template <typename Fn>
  void Walk(Fn&& fn) {
    auto position = keys_.begin();
    walkers_.push_back(&position);
    while (position != keys_.end()) {
      uint16_t key = *position;
      auto it = entries_.find(key);
      fn(key, it->second.stream.get());
      if (position == keys_.end()) break;
      it = entries_.find(key);
      if (it != entries_.end() && it->second.position == position) ++position;
    }
    walkers_.pop_back();
  }

 private:
  struct Entry {
    StreamPtr stream;
    std::list<uint16_t>::iterator position;
  };
  std::unordered_map<uint16_t, Entry> entries_;
  std::list<uint16_t> keys_;
  std::list<std::list<uint16_t>::iterator*> walkers_;
};

}  // namespace kut
}  // namespace kelto

/*
 * Pairs a list, which holds the entries in order, with a hash index from key to list position.
 * Lookups go through the index and iteration through the list. This works because list iterators
 * stay valid while other entries come and go. Each change must touch both containers, and a caller
 * must not alter an entry's key, since the index would not follow.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace kelto {
namespace kut {

// A hash map that remembers insertion order (oldest first).
template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class SimpleLinkedHashMap {
 public:
  using value_type = std::pair<K, V>;
  using List = std::list<value_type>;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;

  iterator begin() { return list_.begin(); }
  iterator end() { return list_.end(); }
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  value_type& front() { return list_.front(); }

  iterator find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? list_.end() : it->second;
  }
  const_iterator find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? list_.end() : const_iterator(it->second);
  }

  // Appends a new key at the newest end; an existing key changes nothing and reports false.
  std::pair<iterator, bool> insert(value_type v) {
    // A repeated key keeps its old value and its place in the order.
    auto it = index_.find(v.first);
    if (it != index_.end()) return {it->second, false};
    list_.push_back(std::move(v));
    auto pos = std::prev(list_.end());
    index_.emplace(pos->first, pos);
    return {pos, true};
  }
  template <typename... Args>
  std::pair<iterator, bool> emplace(const K& key, Args&&... args) {
    // The value is built before the key is looked up, so the arguments are consumed even when the
    // key is already present.
    return insert(value_type(key, V(std::forward<Args>(args)...)));
  }

  size_t erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    // key may refer into the node freed here, so the index entry is then removed by iterator, not
    // by key.
    list_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  iterator erase(iterator pos) {
    // The index goes first, because pos->first dies with the list node.
    index_.erase(pos->first);
    return list_.erase(pos);
  }
  void pop_front() {
    if (!list_.empty()) erase(list_.begin());
  }
  void clear() {
    list_.clear();
    index_.clear();
  }

 private:
  std::unordered_map<K, iterator, Hash, Eq> index_;
  List list_;
};

}  // namespace kut
}  // namespace kelto

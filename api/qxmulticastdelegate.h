#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/serial_queue.h"

namespace qxsdk {

// Fans one call out to every registered delegate, each on its own queue, asynchronously.
// Delegates are held weakly: one that went away is skipped and its node dropped at the next call.
// A queue must outlive its registrations.
template <typename Delegate>
class QXMulticastDelegate {
 public:
  ~QXMulticastDelegate() { removeAllDelegates(); }

  // Ignored unless both are given. The same delegate may be added once per queue, or more.
  void addDelegate(const std::shared_ptr<Delegate>& delegate, plat::Queue* queue) {
    if (!delegate || !queue) return;
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back(Node{delegate, queue});
  }

  // Removes the delegate's nodes on that queue, or on every queue when none is given.
  void removeDelegate(const std::shared_ptr<Delegate>& delegate, plat::Queue* queue = nullptr) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = nodes_.size(); i-- > 0;) {
      if (nodes_[i].delegate.lock() == delegate && (!queue || nodes_[i].queue == queue)) {
        nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  void removeAllDelegates() {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.clear();
  }

  // Nodes, those of delegates that went away included.
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_.size();
  }

  // Nodes whose live delegate implements the operation.
  template <typename Function>
  size_t countForSelector(Function Delegate::*operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Node& node : nodes_) {
      auto delegate = node.delegate.lock();
      if (delegate && ((*delegate).*operation)) ++n;
    }
    return n;
  }

  template <typename Function>
  bool hasDelegateThatRespondsToSelector(Function Delegate::*operation) const {
    return countForSelector(operation) > 0;
  }

  // Posts the operation with copies of the arguments to every live delegate that implements it.
  template <typename Function, typename... Args>
  void invoke(Function Delegate::*operation, Args... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool dead = false;
    for (const Node& node : nodes_) {
      std::shared_ptr<Delegate> delegate = node.delegate.lock();
      if (!delegate) {
        dead = true;
        continue;
      }
      if (!((*delegate).*operation)) continue;
      node.queue->async([delegate, operation, args...] { ((*delegate).*operation)(args...); });
    }
    if (!dead) return;
    std::vector<Node> alive;
    for (Node& node : nodes_) {
      if (!node.delegate.expired()) alive.push_back(std::move(node));
    }
    nodes_.swap(alive);
  }

 private:
  struct Node {
    std::weak_ptr<Delegate> delegate;
    plat::Queue* queue;
  };

  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
};

}  // namespace qxsdk

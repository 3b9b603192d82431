#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/serial_queue.h"
#include "src/utils/qxcallgate.h"

namespace qxsdk {

template <typename Delegate>
class QXMulticastDelegateEnumerator;

// Fans one call out to every registered delegate, each on its own queue, asynchronously.
// Delegates are held weakly: one that went away is skipped and its node dropped at the next call.
// A call holds its delegate strongly while it runs, so a delegate keeps alive what its members use.
// The last reference may be a call's: the call lets go of it before returning, with no lock held.
// A removal never waits: it returns at once, from any thread and from inside a call. Calls still
// queued for the removed nodes are dropped; a call already under way may still run, and end, after it.
// A queue must outlive its registrations.
template <typename Delegate>
class QXMulticastDelegate {
 public:
  using Enumerator = QXMulticastDelegateEnumerator<Delegate>;

  ~QXMulticastDelegate() { removeAllDelegates(); }

  // Ignored unless both are given. The same delegate may be added once per queue, or more.
  void addDelegate(const std::shared_ptr<Delegate>& delegate, plat::Queue* queue) {
    if (!delegate || !queue) return;
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back(Node{delegate, queue, std::make_shared<std::atomic<bool>>(true)});
  }

  // Removes the delegate's nodes on that queue, or on every queue when none is given; returns at once.
  void removeDelegate(const std::shared_ptr<Delegate>& delegate, plat::Queue* queue = nullptr) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = nodes_.size(); i-- > 0;) {
      if (nodes_[i].delegate.lock() == delegate && (!queue || nodes_[i].queue == queue)) {
        *nodes_[i].registered = false;
        nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  void removeAllDelegates() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Node& node : nodes_) *node.registered = false;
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
    return countForSelector(nodes_, operation);
  }

  template <typename Function>
  bool hasDelegateThatRespondsToSelector(Function Delegate::*operation) const {
    return countForSelector(operation) > 0;
  }

  // Nodes whose live delegate is a Class, or derived from it.
  template <typename Class>
  size_t countOfClass() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countOfClass<Class>(nodes_);
  }

  // Walks a copy of the nodes taken now; later changes don't reach it.
  Enumerator delegateEnumerator() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Enumerator(nodes_);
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
      node.queue->async([delegate, registered = node.registered, operation, args...]() mutable {
        if (*registered) {
          quorvix::QXCallGate::Callback inside;
          ((*delegate).*operation)(args...);
        }
        // The delegate's last reference may be this call's: it goes here, with no lock of ours held.
        delegate.reset();
      });
    }
    if (!dead) return;
    std::vector<Node> alive;
    for (Node& node : nodes_) {
      if (!node.delegate.expired()) alive.push_back(std::move(node));
    }
    nodes_.swap(alive);
  }

 private:
  friend Enumerator;

  struct Node {
    std::weak_ptr<Delegate> delegate;
    plat::Queue* queue;
    // Cleared when the node leaves: calls still queued for it are dropped.
    std::shared_ptr<std::atomic<bool>> registered;
  };

  template <typename Function>
  static size_t countForSelector(const std::vector<Node>& nodes, Function Delegate::*operation) {
    size_t n = 0;
    for (const Node& node : nodes) {
      auto delegate = node.delegate.lock();
      if (delegate && ((*delegate).*operation)) ++n;
    }
    return n;
  }

  template <typename Class>
  static size_t countOfClass(const std::vector<Node>& nodes) {
    static_assert(std::is_polymorphic_v<Delegate>, "classes are told apart only among polymorphic delegates");
    size_t n = 0;
    for (const Node& node : nodes) {
      auto delegate = node.delegate.lock();
      if (delegate && dynamic_cast<const Class*>(delegate.get())) ++n;
    }
    return n;
  }

  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
};

// Hands out, one at a time, the live delegates of a copy of a multicast delegate's nodes. Every
// node looked at is used up, whether it matched or not.
template <typename Delegate>
class QXMulticastDelegateEnumerator {
  using Node = typename QXMulticastDelegate<Delegate>::Node;

 public:
  explicit QXMulticastDelegateEnumerator(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}

  // Nodes of the copy, those of delegates that went away included.
  size_t count() const { return nodes_.size(); }

  template <typename Function>
  size_t countForSelector(Function Delegate::*operation) const {
    return QXMulticastDelegate<Delegate>::countForSelector(nodes_, operation);
  }

  template <typename Class>
  size_t countOfClass() const {
    return QXMulticastDelegate<Delegate>::template countOfClass<Class>(nodes_);
  }

  // The next live delegate and its queue; false at the end. Either out-parameter may be null.
  bool getNextDelegate(std::shared_ptr<Delegate>* delegate, plat::Queue** queue) {
    return next(delegate, queue, [](const Delegate&) { return true; });
  }

  // The same, skipping delegates that don't implement the operation.
  template <typename Function>
  bool getNextDelegate(std::shared_ptr<Delegate>* delegate, plat::Queue** queue, Function Delegate::*operation) {
    return next(delegate, queue, [operation](const Delegate& d) { return static_cast<bool>(d.*operation); });
  }

  // The same, skipping delegates that are not a Class.
  template <typename Class>
  bool getNextDelegateOfClass(std::shared_ptr<Delegate>* delegate, plat::Queue** queue) {
    return next(delegate, queue, [](const Delegate& d) { return dynamic_cast<const Class*>(&d) != nullptr; });
  }

 private:
  template <typename Match>
  bool next(std::shared_ptr<Delegate>* delegate, plat::Queue** queue, const Match& match) {
    while (index_ < nodes_.size()) {
      const Node& node = nodes_[index_++];
      std::shared_ptr<Delegate> live = node.delegate.lock();
      if (!live || !match(*live)) continue;
      if (delegate) *delegate = std::move(live);
      if (queue) *queue = node.queue;
      return true;
    }
    return false;
  }

  std::vector<Node> nodes_;
  size_t index_ = 0;
};

}  // namespace qxsdk

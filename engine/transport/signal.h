/*
 * Implements typed callbacks whose two ends know each other: a signal owns a list of
 * heap-allocated connections, and a has_slots destination keeps a set of the signals that point at
 * it. Connecting records both sides, and emitting walks the list. Tearing down either end removes
 * its record from the other, so neither keeps a pointer to a destroyed partner.
 */
#pragma once

#include <functional>
#include <list>
#include <set>
#include <thread>

namespace kelto {

namespace thread {
// Single-threaded policy: locks nothing.
class st {
 public:
  virtual ~st() = default;
};
}  // namespace thread

template <class Policy>
class has_slots;

namespace internal {

template <class Policy>
class _signal_base_lo {
 public:
  virtual ~_signal_base_lo() = default;
  virtual void slot_disconnect(has_slots<Policy>* dest) = 0;
  virtual void slot_duplicate(const has_slots<Policy>* old_dest, has_slots<Policy>* new_dest) = 0;
};

template <class Policy, class... Args>
class _connection_base {
 public:
  virtual ~_connection_base() = default;
  virtual has_slots<Policy>* getdest() const = 0;
  virtual void emit(Args... args) = 0;
  virtual _connection_base* clone() = 0;
  virtual _connection_base* duplicate(has_slots<Policy>* new_dest) = 0;
};

template <class T, class Policy, class... Args>
class _connection : public _connection_base<Policy, Args...> {
 public:
  _connection(T* dest, std::function<void(Args...)> fn) : dest_(dest), fn_(std::move(fn)) {}

  has_slots<Policy>* getdest() const override { return dest_ ? static_cast<has_slots<Policy>*>(dest_) : nullptr; }
  void emit(Args... args) override {
    if (fn_) fn_(args...);
  }
  _connection_base<Policy, Args...>* clone() override { return new _connection(*this); }
  _connection_base<Policy, Args...>* duplicate(has_slots<Policy>* new_dest) override {
    // The downcast holds only if new_dest really is a T, the class this connection was made for.
    return new _connection(static_cast<T*>(new_dest), fn_);
  }

 private:
  T* dest_;
  std::function<void(Args...)> fn_;
};

template <class Policy, class... Args>
class _signal_base : public _signal_base_lo<Policy> {
 public:
  _signal_base() : thread_id_(std::this_thread::get_id()) {}
  _signal_base(const _signal_base&) = delete;
  _signal_base& operator=(const _signal_base&) = delete;
  ~_signal_base() override { disconnect_all(); }

  void disconnect_all() {
    for (auto* conn : connected_slots_) {
      // Repeating this for one destination is harmless: with two connections to it, the second
      // erase finds nothing left in the set.
      if (auto* dest = conn->getdest()) dest->signal_disconnect(this);
      delete conn;
    }
    connected_slots_.clear();
  }

  // Removes every connection to dest, not just one, and does not call dest back, because
  // has_slots::disconnect_all has already emptied its set.
  void slot_disconnect(has_slots<Policy>* dest) override {
    for (auto it = connected_slots_.begin(); it != connected_slots_.end();) {
      if ((*it)->getdest() == dest) {
        delete *it;
        it = connected_slots_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void slot_duplicate(const has_slots<Policy>* old_dest, has_slots<Policy>* new_dest) override {
    // The count is fixed before copies are appended, so the copies are not visited themselves:
    // with 3 connections, 2 of them to old_dest, the loop runs 3 times and leaves 5. List
    // iterators stay valid across push_back.
    const size_t count = connected_slots_.size();
    auto it = connected_slots_.begin();
    for (size_t i = 0; i < count; ++i, ++it) {
      if ((*it)->getdest() == old_dest) connected_slots_.push_back((*it)->duplicate(new_dest));
    }
    // The new destination must know the signal, or its destruction would leave a dangling connection.
    if (new_dest && old_dest != new_dest) new_dest->signal_connect(this);
  }

 protected:
  Policy policy_;
  std::list<_connection_base<Policy, Args...>*> connected_slots_;
  std::thread::id thread_id_;
};

}  // namespace internal

// Remembers the signals it is connected to, so that whichever side goes first disconnects the other.
template <class Policy>
class has_slots {
 public:
  has_slots() = default;
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;
  virtual ~has_slots() { disconnect_all(); }

  void signal_connect(internal::_signal_base_lo<Policy>* sig) { senders_.insert(sig); }
  void signal_disconnect(internal::_signal_base_lo<Policy>* sig) { senders_.erase(sig); }

  void disconnect_all() {
    // The loop runs over a local set, so the member is already empty while the signals drop their
    // connections. The clear() is needed because a moved-from set has unspecified contents.
    auto senders = std::move(senders_);
    senders_.clear();
    for (auto* sig : senders) sig->slot_disconnect(this);
  }

 private:
  Policy policy_;
  std::set<internal::_signal_base_lo<Policy>*> senders_;
};

// A typed signal: connections are called in the order made.
template <class Policy, class... Args>
class signal : public internal::_signal_base<Policy, Args...> {
 public:
  template <class T>
  void connect(T* dest, std::function<void(Args...)> fn) {
    // Connecting one destination twice makes two connections, both called on emit, but a single
    // entry in its set. A null dest is allowed and registers nowhere.
    this->connected_slots_.push_back(new internal::_connection<T, Policy, Args...>(dest, std::move(fn)));
    if (dest) static_cast<has_slots<Policy>*>(dest)->signal_connect(this);
  }

  void emit(Args... args) {
    // The arguments are passed on as lvalues, because moving them into one connection could leave
    // the next with emptied values.
    for (auto* conn : this->connected_slots_) conn->emit(args...);
  }
};

}  // namespace kelto

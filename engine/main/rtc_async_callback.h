#pragma once

// A set of observers whose callbacks run on the callback worker. Each posted call carries the observer as its
// task tag, so unregistering cancels what is still queued for it.

#include <atomic>
#include <functional>
#include <memory>
#include <set>

#include "engine/utils/lock/light_rw_lock.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace base {

template <typename T>
class RtcAsyncCallback : public std::enable_shared_from_this<RtcAsyncCallback<T>> {
 public:
  static std::shared_ptr<RtcAsyncCallback<T>> Create() { return std::shared_ptr<RtcAsyncCallback<T>>(new RtcAsyncCallback<T>()); }
  virtual ~RtcAsyncCallback() {
    lock_.AcquireWriterLock();
    lock_.ReleaseWriterLock();
  }

  // The set's size; a null observer is ignored.
  virtual int Register(T* observer) {
    lock_.AcquireWriterLock();
    if (observer != nullptr) observers_.insert(observer);
    size_.store(observers_.size());
    lock_.ReleaseWriterLock();
    return static_cast<int>(size_.load());
  }
  // -1 for null; else the set's size after removing it and cancelling its queued calls.
  virtual int Unregister(T* observer) {
    if (observer == nullptr) return -1;
    lock_.AcquireWriterLock();
    observers_.erase(observer);
    size_.store(observers_.size());
    lock_.ReleaseWriterLock();
    if (std::shared_ptr<BaseWorker> worker = utils::callback_worker()) worker->cancel(reinterpret_cast<long>(observer));
    return static_cast<int>(size_.load());
  }
  virtual int Size() const { return static_cast<int>(size_.load()); }
  // Calls fn(observer) on the callback worker for each observer registered now and still registered then.
  virtual void Post(const utils::Location& location, std::function<void(T*)> fn) {
    std::shared_ptr<BaseWorker> worker = utils::callback_worker();
    if (!worker) return;
    std::set<T*> copy;
    if (!Snapshot(&copy)) return;
    std::weak_ptr<RtcAsyncCallback<T>> weak = this->shared_from_this();
    for (T* observer : copy) {
      int rc = worker->async_call(
          location,
          [weak, observer, fn] {
            std::shared_ptr<RtcAsyncCallback<T>> self = weak.lock();
            std::set<T*> now;
            if (!self || !self->Snapshot(&now)) return;
            if (now.count(observer) != 0) fn(observer);
          },
          reinterpret_cast<long>(observer));
      if (rc != 0) commons::log(commons::kLogError, "%s: failed to post task to callback worker", "[MODULE_RTC_CB]");
    }
  }

 private:
  RtcAsyncCallback() = default;
  bool Snapshot(std::set<T*>* out) {
    if (!lock_.AcquireReaderLock()) return false;
    *out = observers_;
    lock_.ReleaseReaderLock();
    return true;
  }

  std::set<T*> observers_;
  std::atomic<size_t> size_{0};
  utils::LightRWLock lock_;
};

}  // namespace base
}  // namespace kelto

#pragma once

// Carries process events (application life-cycle) to their handlers, each on its own worker. A handler is held
// weakly: one that has died is dropped at the next post.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/thread/thread_control_block.h"

namespace kelto {
namespace utils {

using EventId = uint32_t;

template <typename Event>
class IEventHandler {
 public:
  virtual ~IEventHandler() = default;
  virtual void onEvent(const Event& event) = 0;
};

class EventBus {
 public:
  static constexpr const char* kDefaultWorkerName = "DefaultEventNotifierWorker";

  // A null handler is ignored, and so is a second registration of one handler. Without a worker the handler runs on
  // the caller's worker, else on a minor worker.
  template <typename Event>
  void addHandler(const std::shared_ptr<IEventHandler<Event>>& handler, std::shared_ptr<base::BaseWorker> worker) {
    if (!handler) return;
    if (!worker) worker = current_worker();
    if (!worker) worker = minor_worker(kDefaultWorkerName, false);
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<HandlerUnit>& units = handlers_[Event::ID];
    for (const HandlerUnit& unit : units) {
      if (!unit.handler.owner_before(handler) && !handler.owner_before(unit.handler)) return;
    }
    units.push_back(HandlerUnit{std::weak_ptr<void>(handler), std::move(worker)});
  }

  // Queues the event to every live handler on its worker; returns before any handler runs.
  template <typename Event>
  void post(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto entry = handlers_.find(Event::ID);
    if (entry == handlers_.end()) return;
    std::vector<HandlerUnit>& units = entry->second;
    for (auto it = units.begin(); it != units.end();) {
      if (it->handler.expired()) {
        it = units.erase(it);
        continue;
      }
      std::weak_ptr<void> weak = it->handler;
      if (it->worker) {
        it->worker->async_call(KL_FROM_HERE, [weak, event] {
          // The unit was made from an IEventHandler<Event>, so the cast gives back that pointer.
          if (std::shared_ptr<void> alive = weak.lock()) std::static_pointer_cast<IEventHandler<Event>>(alive)->onEvent(event);
        });
      }
      ++it;
    }
    if (units.empty()) handlers_.erase(entry);
  }

  size_t handler_count(EventId id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto entry = handlers_.find(id);
    return entry == handlers_.end() ? 0 : entry->second.size();
  }
  bool has_entry(EventId id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return handlers_.count(id) != 0;
  }

 private:
  struct HandlerUnit {
    std::weak_ptr<void> handler;
    std::shared_ptr<base::BaseWorker> worker;
  };

  std::mutex mutex_;
  std::unordered_map<EventId, std::vector<HandlerUnit>> handlers_;
};

// The application's life-cycle; 0 says it will terminate.
struct AppLifecycleEvent {
  static constexpr EventId ID = 1;
  static constexpr uint32_t kWillTerminate = 0;
  uint32_t value = kWillTerminate;
};

}  // namespace utils
}  // namespace kelto

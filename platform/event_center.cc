/*
 * Keeps observers in a map under rising ids and hands a posted name to those registered for it.
 * post() copies the matches under the lock and delivers outside it, so a handler may add, remove
 * or post without deadlock.
 */
#include "platform/event_center.h"

#include <vector>

#include "platform/serial_queue.h"

namespace plat {

EventCenter& EventCenter::defaultCenter() {
  static EventCenter* center = new EventCenter();
  return *center;
}

EventCenter::ObserverId EventCenter::addObserver(const std::string& name, Queue* queue, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  ObserverId id = next_++;
  observers_[id] = Observer{name, queue, std::move(handler)};
  return id;
}

void EventCenter::removeObserver(ObserverId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(id);
}

void EventCenter::post(const std::string& name, const void* object) {
  std::vector<std::pair<ObserverId, Observer>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : observers_) {
      if (entry.second.name == name) targets.push_back(entry);
    }
  }
  const Notification note{name, object};
  for (const auto& target : targets) {
    const ObserverId id = target.first;
    Handler handler = target.second.handler;
    // The closure holds its own handler and name, since a queue may run it after post() returns.
    // The object is only a pointer, so a handler that follows it needs the sender still alive.
    auto deliver = [this, id, handler, note] {
      {
        // An observer removed meanwhile hears nothing more.
        std::lock_guard<std::mutex> lock(mutex_);
        if (observers_.count(id) == 0) return;
      }
      handler(note);
    };
    if (target.second.queue != nullptr) {
      target.second.queue->async(deliver);
    } else {
      deliver();
    }
  }
}

}  // namespace plat

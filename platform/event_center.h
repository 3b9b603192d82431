#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace plat {

class Queue;

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender; never owned
};

// Named notifications delivered to observers, each on the queue it registered with (or on the
// posting thread when it gave none).
class EventCenter {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const Notification&)>;

  static EventCenter& defaultCenter();

  ObserverId addObserver(const std::string& name, Queue* queue, Handler handler);
  // No call starts after it returns, except one already running.
  void removeObserver(ObserverId id);
  void post(const std::string& name, const void* object);

 private:
  struct Observer {
    std::string name;
    Queue* queue;
    Handler handler;
  };
  std::mutex mutex_;
  std::map<ObserverId, Observer> observers_;
  ObserverId next_ = 1;
};

}  // namespace plat

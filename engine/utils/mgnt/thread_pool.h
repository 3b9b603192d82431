#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace utils {

// Names the pooled worker's thread; supplied for each pooled handle type.
template <typename T>
void RenamePooled(const T& worker, const std::string& name);

// Named workers made on first request, up to a limit, then shared round-robin.
template <typename T>
class ThreadPool {
 public:
  struct WorkerProperty_ {
    std::string name;  // extended by ","-joined further names when shared
    bool keep;         // survives Clear
    T worker;
  };

  // The larger of 16 and twice the processor count.
  static int DefaultLimit() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(16, 2 * (cores == 0 ? 1 : cores));
  }

  explicit ThreadPool(int limit = DefaultLimit()) : limit_(limit) {}

  void SetCreator(std::function<T(const std::string&)> creator) {
    std::lock_guard<std::mutex> lock(mutex_);
    creator_ = std::move(creator);
  }
  void SetReleaser(std::function<void(T)> releaser) {
    std::lock_guard<std::mutex> lock(mutex_);
    releaser_ = std::move(releaser);
  }

  // The worker made for the name; an empty handle for an empty name or before a creator is installed.
  T GetOne(const char* name, bool keep) {
    if (name == nullptr || name[0] == '\0') return T();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!creator_) return T();
    for (const WorkerProperty_& entry : entries_) {
      if (entry.name == name) return entry.worker;
    }
    if (static_cast<int>(entries_.size()) < limit_) {
      T worker = creator_(name);
      entries_.push_back(WorkerProperty_{name, keep, worker});
      return worker;
    }
    WorkerProperty_& entry = entries_[static_cast<size_t>(cursor_ % limit_)];
    ++cursor_;
    if (entry.name.find(name) == std::string::npos) entry.name += std::string(",") + name;
    if (keep) entry.keep = true;
    RenamePooled(entry.worker, entry.name);
    return entry.worker;
  }

  // Retires every worker not asked to be kept, in entry order.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WorkerProperty_> kept;
    for (WorkerProperty_& entry : entries_) {
      if (entry.keep) {
        kept.push_back(std::move(entry));
      } else if (releaser_) {
        releaser_(entry.worker);
      }
    }
    entries_ = std::move(kept);
  }

  int limit() const { return limit_; }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const WorkerProperty_& entry : entries_) out.push_back(entry.name);
    return out;
  }

 private:
  std::function<T(const std::string&)> creator_;
  std::function<void(T)> releaser_;
  std::vector<WorkerProperty_> entries_;
  std::mutex mutex_;
  int limit_;
  int cursor_ = 0;
};

}  // namespace utils
}  // namespace kelto

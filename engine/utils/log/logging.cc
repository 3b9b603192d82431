#include "engine/utils/log/logging.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelto {
namespace logging {
namespace {

// One installed delegate; never changed once published, so a reader can call it without a lock.
struct Installed {
  Installed(LogDelegate d, void* u, const LogGate* g) : delegate(std::move(d)), user(u), gate(g) {}
  LogDelegate delegate;
  void* user;
  const LogGate* gate;  // null: every severity
  // Lines inside the delegate now, and whether it was removed: a removal waits on the count, whose last release
  // orders what the delegate touched before its owner frees it.
  mutable std::atomic<int> writing{0};
  mutable std::atomic<bool> removed{false};
};

// Never destroyed: engine threads may still log while the process exits.
struct Registry {
  std::mutex mutex;                                   // serialises writers
  std::vector<std::shared_ptr<const Installed>> all;  // oldest first; the last one is published
  std::shared_ptr<const Installed> current;           // read and written with the atomic shared_ptr functions
  std::atomic<bool> any{false};                       // lets lines without a delegate skip the shared read
  std::vector<std::unique_ptr<const LogGate>> gates;  // never freed: WillLog reads them without a reference
};

// The published delegate's gate; WillLog reads it without a lock or a reference count.
std::atomic<const LogGate*> g_gate{nullptr};

// Lines this thread is writing right now; a removal from inside a delegate must not wait for itself.
thread_local int t_writing = 0;

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// Called with the writers' mutex held.
void PublishLocked(Registry& r) {
  std::shared_ptr<const Installed> top = r.all.empty() ? nullptr : r.all.back();
  g_gate.store(top ? top->gate : nullptr, std::memory_order_release);
  r.any.store(top != nullptr, std::memory_order_release);
  std::atomic_store(&r.current, std::move(top));
}

// Called with the writers' mutex held.
const LogGate* KeepGateLocked(Registry& r, LogGate gate) {
  if (!gate) return nullptr;
  r.gates.push_back(std::make_unique<const LogGate>(std::move(gate)));
  return r.gates.back().get();
}

}  // namespace

void SetLogDelegate(LogDelegate delegate, void* user, LogGate gate) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.all.clear();
  if (delegate) {
    const LogGate* kept = KeepGateLocked(r, std::move(gate));
    r.all.push_back(std::make_shared<const Installed>(std::move(delegate), user, kept));
  }
  PublishLocked(r);
}

void AddLogDelegate(LogDelegate delegate, void* user, LogGate gate) {
  if (!delegate) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const LogGate* kept = KeepGateLocked(r, std::move(gate));
  r.all.push_back(std::make_shared<const Installed>(std::move(delegate), user, kept));
  PublishLocked(r);
}

void RemoveLogDelegate(void* user) {
  Registry& r = registry();
  std::vector<std::shared_ptr<const Installed>> removed;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.all.begin(); it != r.all.end();) {
      if ((*it)->user != user) {
        ++it;
        continue;
      }
      removed.push_back(*it);
      it = r.all.erase(it);
    }
    if (removed.empty()) return;
    PublishLocked(r);
  }
  // Lines already handed to a removed delegate finish before its owner may free what the delegate reaches. Either a
  // line sees the mark and skips the delegate, or this sees the line's count and waits for it.
  for (const auto& installed : removed) installed->removed.store(true);
  if (t_writing != 0) return;
  for (const auto& installed : removed) {
    while (installed->writing.load() != 0) std::this_thread::yield();
  }
}

void Log(Severity severity, const char* format, ...) {
  Registry& r = registry();
  if (!r.any.load(std::memory_order_acquire)) return;
  // The copy keeps the delegate and whatever it captured alive until this line is written.
  std::shared_ptr<const Installed> installed = std::atomic_load(&r.current);
  if (!installed) return;
  va_list args;
  va_start(args, format);
  installed->writing.fetch_add(1);
  if (!installed->removed.load()) {
    ++t_writing;
    installed->delegate(severity, format, args, installed->user);
    --t_writing;
  }
  installed->writing.fetch_sub(1, std::memory_order_release);
  va_end(args);
}

bool IsLoggingEnabled(Severity) { return true; }

bool WillLog(Severity severity) {
  if (!registry().any.load(std::memory_order_acquire)) return false;
  const LogGate* gate = g_gate.load(std::memory_order_acquire);
  return gate == nullptr || (*gate)(severity);
}

void SetLogLevel(Level) {}

SafeLogger::SafeLogger(const char*, int, Severity severity) : severity_(severity) {}

SafeLogger::~SafeLogger() { Log(severity_, "%s", stream_.str().c_str()); }

}  // namespace logging
}  // namespace kelto

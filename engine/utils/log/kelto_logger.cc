#include "engine/utils/log/kelto_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "engine/utils/log/random.h"

namespace kelto {
namespace commons {

namespace {

// Every published snapshot of every logger gets a new number, so a thread's cached copy is known
// to be current without taking the mutex.
std::atomic<uint64_t> g_snapshot_version{1};

struct CachedSnapshot {
  const KeltoLogger* owner = nullptr;
  uint64_t version = 0;
  std::shared_ptr<const std::vector<std::pair<std::shared_ptr<KeltoLogBackend>, log_filters>>> snapshot;
};

// Set once this thread's logger state is destroyed: at exit the main thread's thread-locals go before the exit
// handlers run, and those (workers torn down by the engine's hook) still log. Trivial, so never destroyed itself.
thread_local bool t_state_gone = false;

// This thread's cached snapshot and line buffer.
struct ThreadState {
  ~ThreadState() { t_state_gone = true; }
  CachedSnapshot cached;
  std::string line;
};
thread_local ThreadState t_state;
// Writes in progress on this thread; a nested write (a backend or writer that logs) takes its own
// copy so the outer write's cached snapshot stays put.
thread_local int t_depth = 0;

// Lines up to this size are formatted in one pass on the stack.
constexpr size_t kStackLine = 512;

}  // namespace

KeltoLogger::KeltoLogger() : snapshot_(std::make_shared<Snapshot>()), version_(g_snapshot_version.fetch_add(1)) {}

void KeltoLogger::Republish() {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->reserve(masks_.size());
  log_filters filters = 0;
  for (const auto& entry : masks_) {
    snapshot->emplace_back(entry.first, entry.second);
    filters |= entry.second;
  }
  snapshot_ = std::move(snapshot);
  filters_.store(filters, std::memory_order_release);
  version_.store(g_snapshot_version.fetch_add(1), std::memory_order_release);
  internal::log_filters_changed();
}

const KeltoLogger::Snapshot* KeltoLogger::CachedSnapshot() const {
  uint64_t version = version_.load(std::memory_order_acquire);
  auto& cached = t_state.cached;
  if (cached.owner != this || cached.version != version) {
    std::lock_guard<std::mutex> lock(mutex_);
    cached.owner = this;
    cached.version = version_.load(std::memory_order_relaxed);
    cached.snapshot = snapshot_;
  }
  return cached.snapshot.get();
}

int64_t KeltoLogger::AddLogBackend(const std::shared_ptr<KeltoLogBackend>& backend, log_filters mask) {
  if (!backend) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (masks_.count(backend)) return -1;
  int64_t id;
  do {
    id = static_cast<int64_t>(getUniformRandomNum(1, 0x7FFFFFFFFFFFFFFFULL));
  } while (backends_.count(id));
  backends_[id] = backend;
  masks_[backend] = mask;
  Republish();
  return id;
}

void KeltoLogger::SetFilter(int64_t id, log_filters mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = backends_.find(id);
  if (it == backends_.end()) return;
  masks_[it->second] = mask;
  Republish();
}

void KeltoLogger::SetName(int64_t id, const std::string& name) {
  std::shared_ptr<KeltoLogBackend> backend = GetBackendById(id);
  if (!backend) {
    set_log_errno(kLogInvalid);
    return;
  }
  backend->SetName(name);
}

void KeltoLogger::SetPath(const std::string& path) {
  for (const auto& backend : GetAllBackends()) backend->SetPath(path);
}

void KeltoLogger::SetSize(unsigned long size) {
  for (const auto& backend : GetAllBackends()) backend->SetSize(size);
}

std::shared_ptr<KeltoLogBackend> KeltoLogger::GetBackendById(int64_t id) const {
  if (id < 1) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = backends_.find(id);
  return it == backends_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<KeltoLogBackend>> KeltoLogger::GetAllBackends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<KeltoLogBackend>> all;
  all.reserve(backends_.size());
  for (const auto& entry : backends_) all.push_back(entry.second);
  return all;
}

void KeltoLogger::RemoveAllLogBackend() {
  std::lock_guard<std::mutex> lock(mutex_);
  backends_.clear();
  masks_.clear();
  Republish();
}

void KeltoLogger::WriteLog(log_filters filter, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VWriteLog(filter, format, args);
  va_end(args);
}

void KeltoLogger::VWriteLog(log_filters filter, const char* format, va_list args) {
  if (!format || !*format) return;
  // A line no backend takes is not formatted.
  if ((filters() & filter) == 0) return;
  // A nested write, or one after this thread's state is gone, uses its own buffer and snapshot.
  bool nested = t_depth > 0 || t_state_gone;
  // The outermost write on a thread reuses that thread's line buffer.
  std::string nested_line;
  std::string& line = nested ? nested_line : t_state.line;
  char stack[kStackLine];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(stack, sizeof(stack), format, args);
  if (n > 0 && static_cast<size_t>(n) < sizeof(stack)) {
    line.assign(stack, static_cast<size_t>(n));
  } else if (n > 0) {
    // No length limit: a longer line is formatted again into a buffer of its size.
    line.assign(static_cast<size_t>(n) + 1, '\0');
    int written = std::vsnprintf(&line[0], line.size(), format, again);
    line.resize(written > 0 ? static_cast<size_t>(n) : 0);
  } else {
    line.clear();
  }
  va_end(again);
  if (line.empty()) return;
  std::shared_ptr<const Snapshot> held;
  const Snapshot* snapshot;
  if (!nested) {
    snapshot = CachedSnapshot();
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    held = snapshot_;
    snapshot = held.get();
  }
  ++t_depth;
  for (const auto& entry : *snapshot) {
    if (entry.second & filter) entry.first->WriteLog(filter, line);
  }
  --t_depth;
}

void KeltoLogger::Flush() {
  for (const auto& backend : GetAllBackends()) backend->Flush();
}

}  // namespace commons
}  // namespace kelto

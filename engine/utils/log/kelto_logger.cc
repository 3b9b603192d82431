#include "engine/utils/log/kelto_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "engine/utils/log/random.h"

namespace kelto {
namespace commons {

KeltoLogger::KeltoLogger() : snapshot_(std::make_shared<Snapshot>()) {}

void KeltoLogger::Republish() {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->reserve(masks_.size());
  for (const auto& entry : masks_) snapshot->emplace_back(entry.first, entry.second);
  snapshot_ = std::move(snapshot);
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
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n <= 0) return;
  std::string line(static_cast<size_t>(n) + 1, '\0');
  if (std::vsnprintf(&line[0], line.size(), format, args) <= 0) return;
  line.resize(static_cast<size_t>(n));
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = snapshot_;
  }
  for (const auto& entry : *snapshot) {
    if (entry.second & filter) entry.first->WriteLog(filter, line);
  }
}

void KeltoLogger::Flush() {
  for (const auto& backend : GetAllBackends()) backend->Flush();
}

}  // namespace commons
}  // namespace kelto

#include "testing/engine/recording_log.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kelto {
namespace testing {
namespace {

// Names the root of the process to the processes it starts, which make theirs inside it: what a child that crashes
// leaves behind goes with its parent's root.
constexpr char kRootVariable[] = "KELTO_TEST_TEMP_ROOT";

// The folder that holds every folder make_temp_directory makes in this process: under the root of the process that
// started this one, else under the system's temporary folder. Made on first use and never destroyed, as engine
// threads may still write below it while the process exits.
struct TemporaryRoot {
  std::mutex mutex;
  std::string path;
  pid_t owner = 0;
};

TemporaryRoot& Root() {
  static auto* root = new TemporaryRoot();
  return *root;
}

// Removes the root with all it holds when the process exits. Made before main, so it runs after the engine's exit
// hook has stopped the workers. A forked child leaves its parent's root alone.
struct RootRemover {
  ~RootRemover() {
    std::lock_guard<std::mutex> lock(Root().mutex);
    if (Root().path.empty() || Root().owner != getpid()) return;
    std::error_code error;
    // A second pass takes what a thread still ending wrote during the first.
    if (std::filesystem::remove_all(Root().path, error) == static_cast<std::uintmax_t>(-1)) {
      std::filesystem::remove_all(Root().path, error);
    }
  }
};
RootRemover g_root_remover;

}  // namespace

void RecordingLogBackend::WriteLog(commons::log_filters filter, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(filter, line);
  changed_.notify_all();
}

std::vector<std::pair<commons::log_filters, std::string>> RecordingLogBackend::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> RecordingLogBackend::texts(commons::log_filters filter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.first & filter) out.push_back(line.second);
  }
  return out;
}

bool RecordingLogBackend::contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_) {
    if (line.second == text) return true;
  }
  return false;
}

bool RecordingLogBackend::wait_for(const std::string& text, size_t count, int timeout_ms) const {
  return wait_for_lines(text, true, count, timeout_ms);
}

bool RecordingLogBackend::wait_for_prefix(const std::string& prefix, size_t count, int timeout_ms) const {
  return wait_for_lines(prefix, false, count, timeout_ms);
}

bool RecordingLogBackend::wait_for_lines(const std::string& text, bool whole, size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t seen = 0;
    for (const auto& line : lines_) {
      if (whole ? line.second == text : line.second.compare(0, text.size(), text) == 0) ++seen;
    }
    return seen >= count;
  });
}

void RecordingLogBackend::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

ScopedRecordingLog::ScopedRecordingLog()
    : directory_(make_temp_directory()),
      service_(std::make_shared<commons::LogService>()),
      recorder_(std::make_shared<RecordingLogBackend>()) {
  service_->Start((directory_ + "/kelto_zeb_sdk.log").c_str(), 0);
  service_->SetLogLevel(0xFFFF);
  service_->logger().AddLogBackend(recorder_, 0xFFFF);
  commons::set_log_service(service_);
}

ScopedRecordingLog::~ScopedRecordingLog() {
  commons::set_log_service(nullptr);
  service_->Stop();
  service_.reset();
  drain_file_logs();
  std::error_code error;
  std::filesystem::remove_all(directory_, error);
}

std::string make_temp_directory() {
  TemporaryRoot& root = Root();
  {
    std::lock_guard<std::mutex> lock(root.mutex);
    if (root.path.empty() || root.owner != getpid()) {
      const char* parent = getenv(kRootVariable);
      std::error_code error;
      const std::filesystem::path base = parent != nullptr && std::filesystem::is_directory(parent, error)
                                             ? std::filesystem::path(parent)
                                             : std::filesystem::temp_directory_path();
      std::string pattern = (base / "kelto_test_XXXXXX").string();
      if (mkdtemp(&pattern[0]) == nullptr) return std::string();
      root.path = pattern;
      root.owner = getpid();
      setenv(kRootVariable, root.path.c_str(), 1);
    }
  }
  std::string pattern = root.path + "/dir_XXXXXX";
  char* made = mkdtemp(&pattern[0]);
  return made ? std::string(made) : std::string();
}

void drain_file_logs() { spdlog::shutdown(); }

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::string();
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testing
}  // namespace kelto

#include "src/utils/qxlog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>

#include "src/utils/qxfilecompressor.h"

namespace quorvix {

namespace {

constexpr uint64_t kRotateSize = 2097152;  // 2 MiB of counted line bytes
constexpr size_t kKeptRotatedFiles = 3;
constexpr size_t kQueueLimit = size_t{64} << 20;  // queued bytes before debug and info lines are dropped
constexpr size_t kEntryCost = 64;                  // what a queued entry costs beside its text
constexpr size_t kWriteChunk = size_t{1} << 20;    // a long batch is written in pieces of this size
constexpr std::chrono::milliseconds kExitDrainLimit{2000};
// How long the writer lets lines gather before it writes them: a message that logs a few lines
// then wakes the writer once per window, not once per line, and is not kept from a processor by it.
constexpr std::chrono::milliseconds kWriteDelay{20};

std::atomic<QXLog::Clock> g_clock{nullptr};

struct LocalTime {
  std::tm tm;
  int millis;
};

// Whole seconds since the epoch and the milliseconds after them (0-999, also before 1970).
struct EpochTime {
  long long seconds;
  int millis;
};

EpochTime splitEpoch(std::chrono::system_clock::time_point when) {
  const long long sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  long long secs = sinceEpoch / 1000;
  long long ms = sinceEpoch % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  return EpochTime{secs, static_cast<int>(ms)};
}

LocalTime toLocal(std::chrono::system_clock::time_point when) {
  LocalTime out{};
  const EpochTime split = splitEpoch(when);
  std::time_t t = static_cast<std::time_t>(split.seconds);
  localtime_r(&t, &out.tm);
  out.millis = split.millis;
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool containsCurrentName(const std::string& path) {
  return path.find(LOG_FILE_LAST_NAME) != std::string::npos || path.find(MSG_FILE_LAST_NAME) != std::string::npos;
}

// Masking of one value by its key's group. Returns false for a key outside every group.
enum class Group { kNone, kAppKey, kAddress, kHost, kIdentifier };

Group groupOf(const std::string& key) {
  if (key == "appkey" || key == "app_key") return Group::kAppKey;
  if (key == "from" || key == "to" || key == "muc_id") return Group::kAddress;
  if (key == "domain" || key == "ip" || key == "setServer" || key == "connectSocket" || key == "Client" ||
      key == "Server")
    return Group::kHost;
  if (key == "guid" || key == "device_uuid" || key == "resource" || key == "uuid" || key == "device_Id" ||
      key == "device_id" || key == "deviceId" || key == "device_token")
    return Group::kIdentifier;
  return Group::kNone;
}

// Masks up to `n` characters before `pos` and up to `n` starting at `after`.
void maskAround(std::string& value, size_t pos, size_t after, size_t n) {
  size_t begin = pos >= n ? pos - n : 0;
  for (size_t i = begin; i < pos; ++i) value[i] = '*';
  for (size_t i = after; i < value.size() && i < after + n; ++i) value[i] = '*';
}

// Returns false when the app-key value has no separator to mask around.
bool maskAppKey(const std::string& key, std::string& value) {
  if (key == "appkey") {
    size_t hash = value.find('#');
    if (hash != std::string::npos) {
      maskAround(value, hash, hash + 1, 4);
      return true;
    }
  }
  size_t enc = value.find("%23");
  if (enc != std::string::npos) {
    maskAround(value, enc, enc + 3, 4);
    return true;
  }
  return false;
}

void maskAddress(std::string& value) {
  size_t x = value.find('/');
  if (x == std::string::npos) x = value.find('@');
  if (x == std::string::npos) return;
  maskAround(value, x, x + 1, 8);
}

void maskHost(std::string& value) {
  size_t colon = value.find(':');
  if (colon != std::string::npos) {
    for (size_t i = colon + 1; i < value.size(); ++i) value[i] = '*';
  }
  size_t dot = value.find('.');
  while (dot != std::string::npos) {
    size_t next = value.find('.', dot + 1);
    if (next == std::string::npos) break;
    for (size_t i = dot + 1; i < next; ++i) value[i] = '*';
    dot = next;
  }
}

std::string maskIdentifier(const std::string& value) {
  size_t len = value.size();
  size_t n = len >= 17 ? len - 16 : len;
  size_t start = n < 8 ? 0 : 8;
  size_t stop = std::min(start + n, len);
  std::string out = value.substr(0, start);
  out.append(n, '*');
  if (stop < len) out.append(value, stop, std::string::npos);
  return out;
}

}  // namespace

// ---- Logstream ----

namespace {

// A finished line's stream, kept for the thread's next line: a new string stream costs a locale
// set-up and several allocations, more than the rest of a short line together.
struct SpareStream {
  std::ostringstream* stream = nullptr;
  bool gone = false;  // this thread's spare has been destroyed; lines at thread exit make their own
  ~SpareStream() {
    delete stream;
    stream = nullptr;
    gone = true;
  }
};
thread_local SpareStream tSpareStream;

}  // namespace

Logstream::Logstream(int kind) : kind_(kind) {
  if (!tSpareStream.gone && tSpareStream.stream) {
    stream_.reset(tSpareStream.stream);
    tSpareStream.stream = nullptr;
  } else {
    stream_.reset(new std::ostringstream);
  }
}

Logstream::Logstream(Logstream& other)
    : stream_(std::move(other.stream_)), kind_(other.kind_), kept_(other.kept_) {}

Logstream::Logstream(Logstream&& other) noexcept
    : stream_(std::move(other.stream_)), kind_(other.kind_), kept_(other.kept_) {}

Logstream::~Logstream() {
  if (!stream_) return;
  // A line that cannot be handed over is lost; it never takes the caller down.
  try {
    std::string line = QXLog::linePrefix(QXLog::now());
    line += stream_->str();
    QXLog::getInstance(kind_).addTaskToSave(std::move(line),
                                            kept_ ? QXLog::Retention::kKept : QXLog::Retention::kDroppable);
  } catch (...) {
  }
  // A very long line's buffer is not worth holding on to.
  if (tSpareStream.gone || tSpareStream.stream || stream_->tellp() > std::streamoff{1} << 16) return;
  // Back to a fresh stream's state, keeping only the buffer.
  stream_->str(std::string());
  stream_->clear();
  stream_->flags(std::ios_base::skipws | std::ios_base::dec);
  stream_->precision(6);
  stream_->width(0);
  stream_->fill(' ');
  tSpareStream.stream = stream_.release();
}

// ---- QXLog ----

namespace {

std::atomic<QXLog*> g_logs[2];

// Lines still queued at a normal exit reach the disk, within a bound so a stuck disk cannot hold the exit.
void drainLogsAtExit() {
  const auto deadline = std::chrono::steady_clock::now() + kExitDrainLimit;
  for (std::atomic<QXLog*>& slot : g_logs) {
    QXLog* log = slot.load();
    if (!log) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    log->drain(std::max(left, std::chrono::milliseconds(0)));
  }
}

}  // namespace

QXLog& QXLog::getInstance(int kind) {
  // Never destroyed: lines may still be written while other statics are torn down.
  static const bool drainRegistered = std::atexit(drainLogsAtExit) == 0;
  (void)drainRegistered;
  if (kind == 1) {
    static QXLog* messageLog = g_logs[1] = new QXLog(1);
    return *messageLog;
  }
  static QXLog* sdkLog = g_logs[0] = new QXLog(0);
  return *sdkLog;
}

QXLog::QXLog(int kind)
    : kind_(kind),
      queueLimit_(kQueueLimit),
      writeDelay_(kWriteDelay),
      filePath_(currentFilePath(".")),
      // The log outlives the exit stop: its own exit hook drains it afterwards.
      writer_(new QXTaskQueue(1, "LogingTaskQueue", QXTaskQueue::AtExit::kKeepRunning), QXTaskQueue::destroy),
      callbackQueue_(new QXTaskQueue(1, "LogCallbackQueue", QXTaskQueue::AtExit::kKeepRunning), QXTaskQueue::destroy) {}

QXLog::~QXLog() {
  drain(kExitDrainLimit);
  writer_.reset();
  closeFile();
  callbackQueue_.reset();
}

void QXLog::setClockForTesting(Clock clock) { g_clock = clock; }

std::chrono::system_clock::time_point QXLog::now() {
  Clock clock = g_clock.load();
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string QXLog::linePrefix(std::chrono::system_clock::time_point when) {
  // Lines come in bursts within one second: the date and time up to the second are formatted
  // once per second and thread, which spares the time-zone conversion and its global lock.
  struct SecondCache {
    long long second = 0;
    bool valid = false;
    char text[80];
    int length = 0;
  };
  thread_local SecondCache cache;
  const EpochTime split = splitEpoch(when);
  if (!cache.valid || cache.second != split.seconds) {
    LocalTime t = toLocal(when);
    // Six ints of at most 11 characters and 9 separators: the text always fits.
    cache.length = std::snprintf(cache.text, sizeof(cache.text), "[%d/%02d/%02d %02d:%02d:%02d:", t.tm.tm_year + 1900,
                                 t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
    cache.valid = true;
    cache.second = split.seconds;
  }
  std::string prefix;
  prefix.reserve(static_cast<size_t>(cache.length) + 6);
  prefix.append(cache.text, static_cast<size_t>(cache.length));
  const int ms = split.millis;
  prefix.push_back(static_cast<char>('0' + ms / 100));
  prefix.push_back(static_cast<char>('0' + ms / 10 % 10));
  prefix.push_back(static_cast<char>('0' + ms % 10));
  prefix.append("]: ");
  return prefix;
}

Logstream QXLog::getLogStream() { return Logstream(0); }

Logstream QXLog::getDebugLogStream() {
  if (level_.load(std::memory_order_relaxed) == QXLogLevelDebug) return Logstream(0);
  return Logstream(0, Logstream::Inactive{});
}

Logstream QXLog::getWarningLogStream() {
  if (level_.load(std::memory_order_relaxed) <= QXLogLevelWarning) return Logstream(0, true);
  return Logstream(0, Logstream::Inactive{});
}

Logstream QXLog::getErrorLogStream() { return Logstream(0, true); }

Logstream QXLog::getMsgLogStream() { return Logstream(1); }

void QXLog::setLogLevel(int level) { level_ = level; }

QXLog::QXLogLevel QXLog::getLogLevel() const { return static_cast<QXLogLevel>(level_.load()); }

void QXLog::setConsoleLog(bool enable) { console_ = enable; }

bool QXLog::consoleLog() const { return console_; }

const char* QXLog::baseName() const { return kind_ == 1 ? MSG_FILE_BASE_NAME : LOG_FILE_BASE_NAME; }

std::string QXLog::currentFilePath(const std::string& dir) const {
  return dir + "/" + baseName() + ".log";
}

void QXLog::openFile(const std::string& path) {
  closeFile();
  // No file before the application names the log directory: lines until then reach the
  // callbacks only, never the current directory.
  const std::string dir = path.substr(0, path.rfind('/'));
  if (logPath().empty() && (dir.empty() || dir == ".")) return;
  file_ = std::fopen(path.c_str(), "a");
}

void QXLog::closeFile() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void QXLog::setLogPath(const std::string& path) { enqueue(Entry{path, Retention::kKept, true}); }

void QXLog::applyLogPath(const std::string& path) {
  filePath_ = currentFilePath(path);
  openFile(filePath_);
  struct stat st;
  size_ = ::stat(filePath_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  logPath_ = path;
}

std::string QXLog::logPath() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return logPath_;
}

void QXLog::addLogCallback(QXLogCallbackInterface* callback) { callbacks_.insert(callback); }

void QXLog::removeLogCallback(QXLogCallbackInterface* callback) { callbacks_.erase(callback); }

void QXLog::addTaskToSave(std::string line, Retention retention) {
  if (console_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string echo = "[" + std::to_string(kind_) + "]" + line + "\n";
    std::fwrite(echo.data(), 1, echo.size(), stdout);
    std::fflush(stdout);
  }
  enqueue(Entry{std::move(line), retention, false});
}

void QXLog::enqueue(Entry entry) {
  {
    std::lock_guard<std::mutex> g(queueLock_);
    const size_t cost = entry.text.size() + kEntryCost;
    bool keep = true;
    if (entry.retention == Retention::kDroppable) {
      while (queuedBytes_ + cost > queueLimit_ && dropOldest()) {
      }
      keep = queuedBytes_ + cost <= queueLimit_;
    }
    // A new log path is applied at once, as are lines that fill a write.
    const bool wasDue = due();
    if (entry.isPath) urgent_ = true;
    if (keep) {
      entry.number = ++posted_;
      queue_.push_back(std::move(entry));
      queuedBytes_ += cost;
    } else {
      ++droppedLines_;  // no older droppable line is left: this one is the oldest
    }
    if (scheduled_) {
      if (!wasDue && due()) gathered_.notify_one();
      return;
    }
    scheduled_ = true;
  }
  writer_->addTask([this] { writeQueued(); });
}

bool QXLog::due() const { return urgent_ || queuedBytes_ >= kWriteChunk; }

bool QXLog::dropOldest() {
  for (; dropCursor_ < queue_.size(); ++dropCursor_) {
    Entry& e = queue_[dropCursor_];
    if (e.dropped || e.isPath || e.retention != Retention::kDroppable) continue;
    queuedBytes_ -= e.text.size();
    std::string().swap(e.text);
    e.dropped = true;
    ++droppedLines_;
    ++deadEntries_;
    // Dropped lines at the head leave at once; those behind a kept line wait at their fixed cost
    // until they fill a quarter of the bound, then leave together.
    while (!queue_.empty() && queue_.front().dropped) {
      queue_.pop_front();
      queuedBytes_ -= kEntryCost;
      --deadEntries_;
      if (dropCursor_ > 0) --dropCursor_;
    }
    if (deadEntries_ * kEntryCost >= queueLimit_ / 4) {
      queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [](const Entry& x) { return x.dropped; }),
                   queue_.end());
      queuedBytes_ -= deadEntries_ * kEntryCost;
      deadEntries_ = 0;
      dropCursor_ = 0;
    }
    return true;
  }
  return false;
}

void QXLog::prepareFile() {
  if (!fileExists(filePath_)) {
    // Removed from outside: start a new file and count from 0. A file that never
    // opened keeps counting so rotation still happens.
    if (file_) {
      closeFile();
      size_ = 0;
    }
    openFile(filePath_);
  } else if (!file_) {
    openFile(filePath_);
  }
}

void QXLog::flushOut(std::string& out) {
  if (file_ && !out.empty()) {
    std::fwrite(out.data(), 1, out.size(), file_);
    std::fflush(file_);
  }
  out.clear();
}

void QXLog::appendLine(const std::string& line, std::string& out) {
  if (file_) {
    out += maskingMessage(line);
    out.push_back('\n');
  }
  size_ += line.size();
  if (size_ >= kRotateSize) {
    flushOut(out);
    switchLogFile();
  } else if (out.size() >= kWriteChunk) {
    flushOut(out);
  }
}

void QXLog::tellCallbacks(std::vector<std::string> lines) {
  if (lines.empty()) return;
  callbackQueue_->addTask([this, heard = std::move(lines)] {
    std::lock_guard<std::recursive_mutex> g(callbacks_.mutex());
    for (const std::string& line : heard) {
      for (QXLogCallbackInterface* cb : callbacks_) {
        // Not logged: an error line would come back to the same callback.
        try {
          cb->onLogLine(line);
        } catch (...) {
        }
      }
    }
  });
}

void QXLog::saveLog(const std::string& line) {
  prepareFile();
  std::string out;
  appendLine(line, out);
  flushOut(out);
  if (!callbacks_.empty()) tellCallbacks({line});
}

void QXLog::writeQueued() {
  std::deque<Entry> batch;
  uint64_t dropped;
  uint64_t last;
  {
    std::unique_lock<std::mutex> g(queueLock_);
    if (writeDelay_.count() > 0) gathered_.wait_for(g, writeDelay_, [this] { return due(); });
    urgent_ = false;
    ++batches_;
    batch.swap(queue_);
    queuedBytes_ = 0;
    dropCursor_ = 0;
    deadEntries_ = 0;
    dropped = droppedLines_;
    droppedLines_ = 0;
    last = posted_;
    scheduled_ = false;
    writing_ = true;
  }

  const bool heard = !callbacks_.empty();
  std::vector<std::string> lines;
  std::string out;
  prepareFile();
  if (dropped > 0) {
    std::string note = linePrefix(now()) + std::to_string(dropped) + " log lines dropped";
    appendLine(note, out);
    if (heard) lines.push_back(std::move(note));
  }
  for (Entry& e : batch) {
    if (e.dropped) continue;
    if (e.isPath) {
      flushOut(out);
      applyLogPath(e.text);
      continue;
    }
    appendLine(e.text, out);
    if (heard) lines.push_back(std::move(e.text));
  }
  flushOut(out);
  tellCallbacks(std::move(lines));

  std::lock_guard<std::mutex> g(queueLock_);
  finished_ = last;
  writing_ = false;
  written_.notify_all();
}

bool QXLog::drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock<std::mutex> l(queueLock_);
    const uint64_t target = posted_;
    // Whoever waits for the lines should not also wait out the gathering window.
    if (scheduled_) {
      urgent_ = true;
      gathered_.notify_all();
    }
    if (!written_.wait_until(l, deadline, [&] {
          return finished_ >= target || (!writing_ && (queue_.empty() || queue_.front().number > target));
        })) {
      return false;
    }
  }
  // The callbacks hear written lines in order on their own queue: a mark queued behind them tells when they have.
  // A refused mark breaks its promise, which also ends the wait.
  auto mark = std::make_shared<std::promise<void>>();
  std::future<void> heard = mark->get_future();
  callbackQueue_->addTask([mark] { mark->set_value(); });
  return heard.wait_until(deadline) == std::future_status::ready;
}

bool QXLog::isRotatedFileName(const std::string& name) const {
  // base + "_YYYY-MM-DD_hh-mm-ss" + optional "_NNN" counter + ".log"
  static const char kPattern[] = "_dddd-dd-dd_dd-dd-dd";
  const std::string base = baseName();
  const size_t patternLength = sizeof(kPattern) - 1;
  const size_t stampEnd = base.size() + patternLength;
  if (name.size() < stampEnd + 4 || name.compare(0, base.size(), base) != 0) return false;
  for (size_t i = 0; i < patternLength; ++i) {
    char c = name[base.size() + i];
    if (kPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kPattern[i]) return false;
  }
  const size_t suffix = name.size() - 4;
  if (name.compare(suffix, 4, ".log") != 0) return false;
  if (suffix == stampEnd) return true;
  if (name[stampEnd] != '_' || suffix - stampEnd < 4) return false;
  for (size_t i = stampEnd + 1; i < suffix; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool QXLog::isLogFileName(const std::string& name) const {
  return name == std::string(baseName()) + ".log" || isRotatedFileName(name);
}

void QXLog::switchLogFile() {
  closeFile();
  const std::string dir = logPath();
  const std::string current = currentFilePath(dir);

  // A second rotation within the same second gets a counter so it keeps the earlier file;
  // three digits keep the names in byte order.
  LocalTime t = toLocal(now());
  char stamp[128];
  std::snprintf(stamp, sizeof(stamp), "%s/%s_%04d-%02d-%02d_%02d-%02d-%02d", dir.c_str(), baseName(),
                t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  std::string rotated = std::string(stamp) + ".log";
  for (int n = 1; fileExists(rotated); ++n) {
    char counter[16];
    std::snprintf(counter, sizeof(counter), "_%03d.log", n);
    rotated = stamp + std::string(counter);
  }
  std::rename(current.c_str(), rotated.c_str());

  // Only rotated files are pruned, never the current file or anything else in the directory.
  std::vector<std::string> names;
  for (const std::string& name : getLogFiles()) {
    if (isRotatedFileName(name)) names.push_back(name);
  }
  if (names.size() > kKeptRotatedFiles) {
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + kKeptRotatedFiles < names.size(); ++i) ::unlink((dir + "/" + names[i]).c_str());
  }

  size_ = 0;
  openFile(current);
}

bool QXLog::less_fileCreateTime(const std::string& a, const std::string& b) {
  if (containsCurrentName(a)) return false;
  if (containsCurrentName(b)) return true;
  struct stat sa, sb;
  time_t ta = ::stat(a.c_str(), &sa) == 0 ? sa.st_ctime : 0;
  time_t tb = ::stat(b.c_str(), &sb) == 0 ? sb.st_ctime : 0;
  if (ta != tb) return ta < tb;
  return a < b;  // rotated names of equal times still sort chronologically
}

std::vector<std::string> QXLog::getLogFiles() {
  std::string dir = logPath();
  if (dir.empty()) return {};
  if (dir.empty() || dir.back() != '/') dir += "/";
  std::vector<std::string> paths;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (isLogFileName(name)) paths.push_back(dir + name);
    }
    ::closedir(d);
  }
  if (paths.size() >= 2) std::sort(paths.begin(), paths.end(), less_fileCreateTime);
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string& p : paths) names.push_back(p.substr(dir.size()));
  return names;
}

std::string QXLog::compress2GZfile(const std::string& name) {
  // The bundle holds every line posted before it, in the directory set last; both are the writer's to apply.
  drain(std::chrono::seconds(5));
  const std::string dir = logPath();
  const std::string bundle = dir + "/" + name;
  QXFileCompressor compressor;
  compressor.createGZFile(bundle);
  for (const std::string& file : getLogFiles()) compressor.addFileToGZ(dir + "/" + file);
  compressor.closeGZFile();
  return bundle;
}

namespace {

// Next position of one byte at or after a rising start; each search resumes where the last ended,
// so a whole line costs one scan per byte kind.
class NextOf {
public:
  NextOf(const std::string& text, char c) : text_(text), c_(c) {}

  size_t from(size_t start) {
    if (pos_ != std::string::npos && (!searched_ || pos_ < start)) {
      pos_ = text_.find(c_, start);
      searched_ = true;
    }
    return pos_;
  }

private:
  const std::string& text_;
  char c_;
  size_t pos_ = 0;
  bool searched_ = false;
};

}  // namespace

std::string QXLog::convertMessage(const std::string& text, const std::string& key, size_t from) {
  if (key.empty() || from > text.size()) return text;
  const Group group = groupOf(key);
  if (group == Group::kNone) return text;

  NextOf colon(text, ':');
  NextOf equals(text, '=');
  NextOf ends[] = {{text, '"'}, {text, ','}, {text, '&'}, {text, ' '}, {text, '}'}};
  std::string out;
  size_t copied = 0;  // text before this index is already in `out`
  for (size_t occurrence = text.find(key, from); occurrence != std::string::npos;) {
    const size_t keyEnd = occurrence + key.size();
    size_t sep = colon.from(occurrence);
    if (sep == std::string::npos) sep = equals.from(occurrence);
    if (sep == std::string::npos || sep > keyEnd + 2) break;

    size_t start = sep + 1;
    if (text.size() - start < 2 || text[start] == ':') break;
    if (text[start] == '"') ++start;
    while (start < text.size() && text[start] == ' ') ++start;
    if (start >= text.size()) break;

    // The first delimiter kind present anywhere after the value ends it, in this order.
    size_t end = std::string::npos;
    for (NextOf& e : ends) {
      end = e.from(start);
      if (end != std::string::npos) break;
    }
    if (end == std::string::npos) end = text.size();

    std::string value = text.substr(start, end - start);
    if (group == Group::kAppKey) {
      if (!maskAppKey(key, value)) break;
    } else if (group == Group::kAddress) {
      maskAddress(value);
    } else if (group == Group::kHost) {
      maskHost(value);
    } else {
      value = maskIdentifier(value);
    }
    out.append(text, copied, start - copied);
    out += value;
    copied = end;
    if (group == Group::kAppKey) break;
    occurrence = text.find(key, end);
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string QXLog::maskingMessage(const std::string& line) {
  // A key that does not occur leaves the line as it is: such rules cost one search, not a
  // copy and a comparison of the whole line.
  std::string r;
  auto changes = [&line, &r](const char* key) {
    if (line.find(key) == std::string::npos) return false;
    r = convertMessage(line, key, 0);
    return r != line;
  };
  if (changes("appkey")) return r;
  if (changes("app_key")) return r;
  if (changes("domain")) return convertMessage(r, "ip", 0);
  if (changes("guid")) {
    std::string g2 = convertMessage(r, "device_uuid", 0);
    return g2 == r ? r : convertMessage(g2, "resource", 0);
  }
  if (changes("Client")) return convertMessage(r, "Server", 0);
  if (changes("connectSocket")) return r;
  if (changes("setServer")) return r;
  if (changes("uuid")) {
    std::string u2 = convertMessage(r, "device_token", 0);
    if (u2 == r) return r;
    return convertMessage(convertMessage(u2, "device_Id", 0), "device_id", 0);
  }
  if (changes("resource")) return r;
  if (changes("from")) {
    std::string f2 = convertMessage(r, "to", 0);
    return f2 == r ? r : convertMessage(f2, "muc_id", 0);
  }
  if (changes("deviceId")) return r;
  return line;
}

}  // namespace quorvix

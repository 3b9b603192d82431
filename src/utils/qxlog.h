#ifndef QUORVIX_SRC_UTILS_QXLOG_H_
#define QUORVIX_SRC_UTILS_QXLOG_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/qxtaskqueue.h"
#include "src/utils/qxstl.h"

namespace quorvix {

inline constexpr const char LOG_FILE_BASE_NAME[] = "quorvix";
inline constexpr const char LOG_FILE_LAST_NAME[] = "quorvix.log";
inline constexpr const char MSG_FILE_BASE_NAME[] = "qx_msg";
inline constexpr const char MSG_FILE_LAST_NAME[] = "qx_msg.log";

// Hears every line of a log, unmasked and with its time prefix, on the log's callback queue.
class QXLogCallbackInterface {
 public:
  virtual ~QXLogCallbackInterface() = default;
  virtual void onLogLine(const std::string& line) = 0;
};

// One line being built; the line is finished when the object ends. An inactive line
// (filtered out by level) allocates nothing and discards what is streamed into it.
class Logstream {
 public:
  explicit Logstream(int kind);
  Logstream(Logstream& other);
  Logstream(Logstream&& other) noexcept;
  Logstream& operator=(const Logstream&) = delete;
  ~Logstream();

  template <class T>
  Logstream& operator<<(const T& value) {
    if (stream_) *stream_ << value;
    return *this;
  }
  Logstream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (stream_) manip(*stream_);
    return *this;
  }

  bool active() const { return stream_ != nullptr; }

 private:
  friend class QXLog;
  struct Inactive {};
  Logstream(int kind, Inactive) : kind_(kind) {}
  Logstream(int kind, bool kept) : Logstream(kind) { kept_ = kept; }

  std::unique_ptr<std::ostringstream> stream_;
  int kind_;
  bool kept_ = false;  // warning and error lines survive a full queue
};

// The core log. Kind 0 is the SDK log, kind 1 the message log; each lives for the whole process.
class QXLog {
 public:
  enum QXLogLevel : int32_t { QXLogLevelDebug = 0, QXLogLevelWarning = 1, QXLogLevelError = 2 };
  using Clock = std::chrono::system_clock::time_point (*)();

  static QXLog& getInstance(int kind);

  Logstream getLogStream();
  Logstream getDebugLogStream();
  Logstream getWarningLogStream();
  Logstream getErrorLogStream();
  Logstream getMsgLogStream();

  void setLogLevel(int level);
  QXLogLevel getLogLevel() const;

  void setConsoleLog(bool enable);
  bool consoleLog() const;

  // Applied on the writer queue, in order with the lines before and after it.
  void setLogPath(const std::string& path);
  std::string logPath();

  void addLogCallback(QXLogCallbackInterface* callback);
  void removeLogCallback(QXLogCallbackInterface* callback);

  // What a full queue may drop: debug and info lines go oldest first, warnings and errors never.
  enum class Retention { kDroppable, kKept };

  void addTaskToSave(std::string line, Retention retention = Retention::kDroppable);
  // Writes one line now; only for the writer queue's thread.
  void saveLog(const std::string& line);
  void switchLogFile();
  // Blocks until every line posted before the call is written and handed to the callbacks, or `limit` has passed.
  // Returns false when lines were still waiting at the limit.
  bool drain(std::chrono::milliseconds limit);

  std::vector<std::string> getLogFiles();
  static bool less_fileCreateTime(const std::string& a, const std::string& b);

  static std::string maskingMessage(const std::string& line);
  static std::string convertMessage(const std::string& text, const std::string& key, size_t from);

  std::string compress2GZfile(const std::string& name);

  // The time source for line prefixes and rotated names; null restores the system clock.
  static void setClockForTesting(Clock clock);
  static std::chrono::system_clock::time_point now();
  // "[%d/%02d/%02d %02d:%02d:%02d:%03d]: " for the given moment, in local time.
  static std::string linePrefix(std::chrono::system_clock::time_point when);

  QXLog(const QXLog&) = delete;
  QXLog& operator=(const QXLog&) = delete;

 private:
  friend class QXLogPeer;

  // A line waiting for the writer, or a change of the log path taking its place in order.
  struct Entry {
    std::string text;
    Retention retention;
    bool isPath;
    bool dropped = false;
    uint64_t number = 0;  // order of posting, from 1
  };

  explicit QXLog(int kind);
  ~QXLog();

  // Queues `entry`, making room by dropping the oldest droppable lines, and wakes the writer.
  void enqueue(Entry entry);
  bool dropOldest();
  // Runs on the writer queue: lets lines gather for a short while, unless they are due at once,
  // then takes everything queued and writes it with one write and one flush.
  void writeQueued();
  // With queueLock_ held: the queued lines should be written without waiting.
  bool due() const;
  void applyLogPath(const std::string& path);
  // Opens the current file again when it is missing; checked once per batch.
  void prepareFile();
  // Masks `line` into `out` and counts it, rotating at the size limit.
  void appendLine(const std::string& line, std::string& out);
  void flushOut(std::string& out);
  void tellCallbacks(std::vector<std::string> lines);

  const char* baseName() const;
  std::string currentFilePath(const std::string& dir) const;
  bool isLogFileName(const std::string& name) const;
  bool isRotatedFileName(const std::string& name) const;
  void openFile(const std::string& path);
  void closeFile();

  int kind_;
  std::recursive_mutex lock_;
  std::string logPath_;  // empty until setLogPath: nothing is written before
  std::atomic<bool> console_{false};
  std::atomic<int32_t> level_{QXLogLevelDebug};
  QXSet<QXLogCallbackInterface*> callbacks_;

  // The queue between the writing threads and the writer.
  std::mutex queueLock_;
  std::condition_variable written_;
  std::deque<Entry> queue_;
  size_t queuedBytes_ = 0;   // text plus a fixed cost per entry, dropped entries included
  size_t queueLimit_;
  size_t dropCursor_ = 0;    // no droppable live line before this index
  size_t deadEntries_ = 0;   // dropped entries still in the queue behind a kept one
  uint64_t droppedLines_ = 0;
  uint64_t posted_ = 0;      // entries ever queued
  uint64_t finished_ = 0;    // posted_ as it was when the last finished batch was taken
  bool scheduled_ = false;   // a writeQueued task is on the writer queue
  bool writing_ = false;     // the writer holds a batch
  bool urgent_ = false;      // a path change or a drain waits: write without gathering
  std::condition_variable gathered_;
  std::chrono::milliseconds writeDelay_;
  uint64_t batches_ = 0;     // batches taken by the writer

  // Touched only on the writer queue.
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  std::string filePath_;

  std::shared_ptr<QXTaskQueue> writer_;
  std::shared_ptr<QXTaskQueue> callbackQueue_;
};

}  // namespace quorvix

#endif  // QUORVIX_SRC_UTILS_QXLOG_H_

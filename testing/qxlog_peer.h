#ifndef QUORVIX_TESTING_QXLOG_PEER_H_
#define QUORVIX_TESTING_QXLOG_PEER_H_

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>

#include "src/utils/qxlog.h"

namespace quorvix {

// Reaches into a log's queue so tests can stall its writer, read its bound and set its gathering.
class QXLogPeer {
 public:
  // The writer stops at its next task until `release` is made ready.
  static void holdWriter(QXLog& log, std::shared_future<void> release) {
    log.writer_->addTask([release] { release.wait(); });
  }
  static void setQueueLimit(QXLog& log, size_t bytes) {
    std::lock_guard<std::mutex> g(log.queueLock_);
    log.queueLimit_ = bytes;
  }
  static size_t queueLimit(QXLog& log) {
    std::lock_guard<std::mutex> g(log.queueLock_);
    return log.queueLimit_;
  }
  // How long the writer lets lines gather; 0 writes each batch as soon as it is queued.
  static void setWriteDelay(QXLog& log, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> g(log.queueLock_);
    log.writeDelay_ = delay;
  }
  static std::chrono::milliseconds writeDelay(QXLog& log) {
    std::lock_guard<std::mutex> g(log.queueLock_);
    return log.writeDelay_;
  }
  static uint64_t batches(QXLog& log) {
    std::lock_guard<std::mutex> g(log.queueLock_);
    return log.batches_;
  }
  static size_t queuedBytes(QXLog& log) {
    std::lock_guard<std::mutex> g(log.queueLock_);
    return log.queuedBytes_;
  }
};

}  // namespace quorvix

#endif  // QUORVIX_TESTING_QXLOG_PEER_H_

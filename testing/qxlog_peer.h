#ifndef QUORVIX_TESTING_QXLOG_PEER_H_
#define QUORVIX_TESTING_QXLOG_PEER_H_

#include <future>
#include <mutex>

#include "src/utils/qxlog.h"

namespace quorvix {

// Reaches into a log's queue so tests can stall its writer and read its bound.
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
  static size_t queuedBytes(QXLog& log) {
    std::lock_guard<std::mutex> g(log.queueLock_);
    return log.queuedBytes_;
  }
};

}  // namespace quorvix

#endif  // QUORVIX_TESTING_QXLOG_PEER_H_

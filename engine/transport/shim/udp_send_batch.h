#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/runtime/commons/ip.h"

namespace kelto {
namespace shim {

// Datagrams for one UDP socket, queued in order and handed to the kernel together, so that a burst costs one
// system call instead of one per datagram. Each queued datagram is copied, so the caller's buffers are free at once.
// Where the kernel offers UDP segmentation, a run of same-sized datagrams to one address (the last may be shorter)
// goes as one message that the kernel cuts back into exactly those datagrams.
class UdpSendBatch {
 public:
  static constexpr size_t kMaxDatagrams = 32;
  // Above any datagram the endpoints send, a relay header included.
  static constexpr size_t kSlotBytes = 2048;

  struct FlushResult {
    size_t sent = 0;
    size_t failed = 0;
    int first_error = 0;  // errno of the first refused datagram
  };

  UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // Copies the parts as one datagram to `to`; false when it is larger than a slot or the batch is full (flush first).
  bool Queue(const commons::ip::sockaddr_t& to, const iovec* parts, size_t count);
  bool Queue(const commons::ip::sockaddr_t& to, const char* data, size_t length);
  // Sends every queued datagram on `fd` in queue order and empties the batch. A datagram the kernel refuses is
  // counted and dropped, as a lone send would lose it; the ones after it are still sent.
  FlushResult Flush(int fd);

  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kMaxDatagrams; }
  size_t size() const { return count_; }
  // Since construction: non-empty flushes, the send calls they took, and the datagrams that went in segmented runs.
  uint64_t flushes() const { return flushes_; }
  uint64_t send_calls() const { return send_calls_; }
  uint64_t segmented_datagrams() const { return segmented_datagrams_; }
  // Whether runs go segmented; known after the first flush, off where the kernel refused it.
  bool segmenting() const { return segmentation_ == kOn; }

 private:
  enum Segmentation { kUnknown, kOn, kOff };
  // Sends datagrams [first, first + count) one message each; the refused ones are counted in `result`.
  void SendEach(int fd, size_t first, size_t count, FlushResult* result);
  void Refused(int error, FlushResult* result);
  bool Extends(size_t first, size_t count, size_t i) const;

  std::unique_ptr<char[]> slots_;
  commons::ip::sockaddr_t to_[kMaxDatagrams];
  iovec iov_[kMaxDatagrams];
  mmsghdr messages_[kMaxDatagrams];
  // One message per run for a segmented flush, with its segment size in the control bytes.
  mmsghdr runs_[kMaxDatagrams];
  size_t run_first_[kMaxDatagrams];
  size_t run_count_[kMaxDatagrams];
  alignas(cmsghdr) char control_[kMaxDatagrams][CMSG_SPACE(sizeof(uint16_t))];
  Segmentation segmentation_ = kUnknown;
  uint64_t segmented_datagrams_ = 0;
  size_t count_ = 0;
  uint64_t flushes_ = 0;
  uint64_t send_calls_ = 0;
};

}  // namespace shim
}  // namespace kelto

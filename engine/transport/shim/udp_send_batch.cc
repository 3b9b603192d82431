#include "engine/transport/shim/udp_send_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kelto {
namespace shim {
namespace {

// The kernel's limits for one segmented send: its segment count and the payload of one IP datagram.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

bool SameAddress(const commons::ip::sockaddr_t& a, const commons::ip::sockaddr_t& b) {
  const socklen_t length = commons::ip::length_from_address(a);
  return length == commons::ip::length_from_address(b) && std::memcmp(&a, &b, length) == 0;
}

// Errors by which a socket or its route says it cannot segment: the run is sent datagram by datagram, and so is
// everything after.
bool SegmentationRefused(int error) {
  return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace

UdpSendBatch::UdpSendBatch() = default;

bool UdpSendBatch::Queue(const commons::ip::sockaddr_t& to, const iovec* parts, size_t count) {
  if (full()) return false;
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
  if (length > kSlotBytes) return false;
  // An endpoint that never sends keeps no slots.
  if (!slots_) slots_.reset(new char[kMaxDatagrams * kSlotBytes]);
  char* slot = slots_.get() + count_ * kSlotBytes;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].iov_len == 0) continue;
    std::memcpy(slot + offset, parts[i].iov_base, parts[i].iov_len);
    offset += parts[i].iov_len;
  }
  to_[count_] = to;
  iov_[count_] = {slot, length};
  mmsghdr& message = messages_[count_];
  message = {};
  message.msg_hdr.msg_name = &to_[count_];
  message.msg_hdr.msg_namelen = commons::ip::length_from_address(to);
  message.msg_hdr.msg_iov = &iov_[count_];
  message.msg_hdr.msg_iovlen = 1;
  ++count_;
  return true;
}

bool UdpSendBatch::Queue(const commons::ip::sockaddr_t& to, const char* data, size_t length) {
  iovec part{const_cast<char*>(data), length};
  return Queue(to, &part, 1);
}

UdpSendBatch::FlushResult UdpSendBatch::Flush(int fd) {
  FlushResult result;
  if (count_ == 0) return result;
  ++flushes_;
  if (segmentation_ == kUnknown) {
    int size = 0;
    socklen_t length = sizeof(size);
    segmentation_ = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, &length) == 0 ? kOn : kOff;
  }
  if (segmentation_ == kOff) {
    SendEach(fd, 0, count_, &result);
    count_ = 0;
    return result;
  }
  size_t runs = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (runs > 0 && Extends(run_first_[runs - 1], run_count_[runs - 1], i)) {
      ++run_count_[runs - 1];
      continue;
    }
    run_first_[runs] = i;
    run_count_[runs] = 1;
    ++runs;
  }
  for (size_t r = 0; r < runs; ++r) {
    const size_t first = run_first_[r];
    mmsghdr& run = runs_[r];
    run = {};
    run.msg_hdr.msg_name = &to_[first];
    run.msg_hdr.msg_namelen = messages_[first].msg_hdr.msg_namelen;
    run.msg_hdr.msg_iov = &iov_[first];
    run.msg_hdr.msg_iovlen = run_count_[r];
    if (run_count_[r] < 2) continue;
    run.msg_hdr.msg_control = control_[r];
    run.msg_hdr.msg_controllen = sizeof(control_[r]);
    cmsghdr* header = CMSG_FIRSTHDR(&run.msg_hdr);
    header->cmsg_level = IPPROTO_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(iov_[first].iov_len);
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
  }
  size_t next = 0;
  while (next < runs) {
    ++send_calls_;
    const int n = ::sendmmsg(fd, runs_ + next, static_cast<unsigned>(runs - next), MSG_NOSIGNAL);
    if (n > 0) {
      for (size_t r = next; r < next + static_cast<size_t>(n); ++r) {
        result.sent += run_count_[r];
        if (run_count_[r] > 1) segmented_datagrams_ += run_count_[r];
      }
      next += static_cast<size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (run_count_[next] == 1) {
      Refused(error, &result);
    } else {
      // Each datagram of a refused run gets its own try, as it would have had alone. When they all go, it was the
      // segmenting that the socket or its route refused.
      const size_t failed_before = result.failed;
      SendEach(fd, run_first_[next], run_count_[next], &result);
      if (SegmentationRefused(error) && result.failed == failed_before) segmentation_ = kOff;
      if (segmentation_ == kOff) {
        for (size_t r = next + 1; r < runs; ++r) SendEach(fd, run_first_[r], run_count_[r], &result);
        break;
      }
    }
    ++next;
  }
  count_ = 0;
  return result;
}

bool UdpSendBatch::Extends(size_t first, size_t count, size_t i) const {
  const size_t segment = iov_[first].iov_len;
  // Every datagram of a run but its last is a full segment, and the kernel bounds the run.
  return count < kMaxSegments && iov_[first + count - 1].iov_len == segment && iov_[i].iov_len <= segment &&
         iov_[i].iov_len > 0 && (count + 1) * segment <= kMaxSegmentedBytes && SameAddress(to_[first], to_[i]);
}

void UdpSendBatch::SendEach(int fd, size_t first, size_t count, FlushResult* result) {
  size_t next = first;
  const size_t end = first + count;
  while (next < end) {
    ++send_calls_;
    const int n = ::sendmmsg(fd, messages_ + next, static_cast<unsigned>(end - next), MSG_NOSIGNAL);
    if (n > 0) {
      next += static_cast<size_t>(n);
      result->sent += static_cast<size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    // The kernel stops at the datagram it refused: only that one is lost, the rest are sent by the next call.
    Refused(error, result);
    ++next;
  }
}

void UdpSendBatch::Refused(int error, FlushResult* result) {
  if (result->failed == 0) result->first_error = error;
  ++result->failed;
}

}  // namespace shim
}  // namespace kelto

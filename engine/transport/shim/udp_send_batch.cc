#include "engine/transport/shim/udp_send_batch.h"

#include <cerrno>
#include <cstring>

namespace kelto {
namespace shim {

UdpSendBatch::UdpSendBatch() : slots_(new char[kMaxDatagrams * kSlotBytes]) {}

bool UdpSendBatch::Queue(const commons::ip::sockaddr_t& to, const iovec* parts, size_t count) {
  if (full()) return false;
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
  if (length > kSlotBytes) return false;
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
  size_t next = 0;
  while (next < count_) {
    ++send_calls_;
    const int n = ::sendmmsg(fd, messages_ + next, static_cast<unsigned>(count_ - next), MSG_NOSIGNAL);
    if (n > 0) {
      next += static_cast<size_t>(n);
      result.sent += static_cast<size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    // The kernel stops at the datagram it refused: only that one is lost, the rest are sent by the next call.
    if (result.failed == 0) result.first_error = error;
    ++result.failed;
    ++next;
  }
  count_ = 0;
  return result;
}

}  // namespace shim
}  // namespace kelto

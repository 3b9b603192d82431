#include "engine/transport/kut_network_universal.h"

#include "engine/kut/base/kut_logging.h"

namespace kelto {
namespace transport {

KutNetworkUniversal* KutNetworkUniversal::Create(Sender sender, Receiver receiver, SdkNetworkVisitor* visitor,
                                                 const kut::NetworkAddress& remote, bool framed) {
  return new KutNetworkUniversal(std::move(sender), std::move(receiver), visitor, remote, framed);
}

KutNetworkUniversal::KutNetworkUniversal(Sender sender, Receiver receiver, SdkNetworkVisitor* visitor,
                                         const kut::NetworkAddress& remote, bool framed)
    : sender_(std::move(sender)), receiver_(std::move(receiver)), visitor_(visitor), remote_(remote), framed_(framed) {
  if (framed_) {
    frames_ = std::make_unique<commons::stream_buffer>(
        [this](const char* data, size_t len) { return ConsumeFrame(data, len); }, kFrameCacheBytes);
  }
}

KutNetworkUniversal::~KutNetworkUniversal() = default;

bool KutNetworkUniversal::SendBuffer(const kut::NetworkAddress&, memory::MemSliceSpan&& data) {
  if (!sender_ || tunnel_ended_) return false;
  // Built in the string kept from the last send, so a sender that only reads it costs no allocation. While a send
  // is under way the kept string is out (a send from inside the sender builds its own), and whatever the sender
  // leaves in it comes back afterwards.
  std::string bytes = std::move(send_buffer_);
  bytes.clear();
  bytes.reserve(data.length());
  for (const memory::MemSlice& slice : data) bytes.append(reinterpret_cast<const char*>(slice.data()), slice.length());
  std::weak_ptr<char> alive = alive_;
  bool sent = sender_(std::move(bytes)) == 0;
  if (!alive.expired()) send_buffer_ = std::move(bytes);
  return sent;
}

size_t KutNetworkUniversal::OnData(const char* data, size_t len) {
  if (tunnel_ended_) return len;
  if (framed_) {
    frames_->receive(data, len);
  } else {
    Deliver(data, len);
  }
  return len;
}

void KutNetworkUniversal::EndTunnel(TunnelEnd end) {
  if (tunnel_ended_) return;
  tunnel_ended_ = true;
  // The handler may end this network's session, and with it the network.
  TunnelEndHandler handler = tunnel_end_handler_;
  if (handler) handler(end);
}

int KutNetworkUniversal::ConsumeFrame(const char* data, size_t len) {
  if (len < 3) return 0;
  size_t total = static_cast<uint8_t>(data[0]) | (static_cast<size_t>(static_cast<uint8_t>(data[1])) << 8);
  if (total < 3) {
    // No frame is that short: the stream lost its framing. Dropping what is cached lets the nested session
    // recover from its own retransmissions or time out.
    if (!framing_error_logged_) {
      framing_error_logged_ = true;
      KUT_LOG(2) << "[zeb-trans] frame length " << total << " below 3, dropping " << len << " cached bytes";
    }
    return static_cast<int>(len);
  }
  if (len < total) return 0;
  Deliver(data, total);
  return static_cast<int>(total);
}

void KutNetworkUniversal::Deliver(const char* data, size_t len) {
  if (!receiver_) return;
  std::string datagram = receiver_(data, len);
  if (callback_ == nullptr) return;
  memory::MemSliceSpan span(datagram.data(), datagram.size());
  callback_->OnPacketReceived(this, kut::NetworkAddress(uint64_t{0}), remote_, span);
}

}  // namespace transport
}  // namespace kelto

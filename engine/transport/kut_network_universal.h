#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/kut/network/network_interface.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/transport/kut_platform.h"

namespace kelto {
namespace transport {

// kut's network without a socket: datagrams go to a sender callback, and bytes the owner pushes in become datagrams
// through a receiver callback. In framed mode the incoming bytes are a stream of frames led by their own 16-bit
// little-endian total length. Whoever carries the datagrams (the tunnel) tells it when that carrier ended, and how.
class KutNetworkUniversal : public KutPeerNetwork {
 public:
  // 0 means sent.
  using Sender = std::function<int(std::string&&)>;
  // One received frame to the datagram given to kut.
  using Receiver = std::function<std::string(const char* data, size_t len)>;
  // How the stream the datagrams ride in (the tunnel) ended: normally both ways after every byte, or not.
  enum class TunnelEnd : uint8_t { kNormal, kFailed };
  using TunnelEndHandler = std::function<void(TunnelEnd)>;
  static constexpr size_t kFrameCacheBytes = 0xA00000;

  static KutNetworkUniversal* Create(Sender sender, Receiver receiver, SdkNetworkVisitor* visitor,
                                     const kut::NetworkAddress& remote, bool framed);
  ~KutNetworkUniversal() override;

  void RegisterSender(Sender sender) { sender_ = std::move(sender); }
  void RegisterReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
  void set_visitor(SdkNetworkVisitor* visitor) { visitor_ = visitor; }
  // Hears the tunnel's end, once: the session over this network owns what its streams then answer.
  void set_tunnel_end_handler(TunnelEndHandler handler) { tunnel_end_handler_ = std::move(handler); }
  SdkNetworkVisitor* visitor() const { return visitor_; }

  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  using KutPeerNetwork::SendBuffer;
  bool SendBuffer(const kut::NetworkAddress& to, memory::MemSliceSpan&& data) override;

  // The owner's received bytes; always returns len.
  size_t OnData(const char* data, size_t len);
  // Told by whoever carries the datagrams, once the tunnel ended: nothing crosses it any more, and the handler hears
  // how it ended. Later calls do nothing.
  void EndTunnel(TunnelEnd end);

 private:
  KutNetworkUniversal(Sender sender, Receiver receiver, SdkNetworkVisitor* visitor, const kut::NetworkAddress& remote,
                      bool framed);
  int ConsumeFrame(const char* data, size_t len);
  void Deliver(const char* data, size_t len);

  Sender sender_;
  Receiver receiver_;
  SdkNetworkVisitor* visitor_;
  kut::NetworkAddress remote_;
  EventCallback* callback_ = nullptr;
  std::unique_ptr<commons::stream_buffer> frames_;
  bool framed_;
  bool framing_error_logged_ = false;
  bool tunnel_ended_ = false;
  TunnelEndHandler tunnel_end_handler_;
  // The bytes of the last datagram sent, kept for their room.
  std::string send_buffer_;
  // Gone with the network, for a send whose sender destroyed it.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace transport
}  // namespace kelto

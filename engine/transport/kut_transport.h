#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/network/session/session_builder_impl.h"
#include "engine/kut/network/session/session_interface.h"
#include "engine/kut/stream/default_stream_factory.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/transport/kut_platform.h"
#include "engine/transport/network_transport.h"

namespace kelto {
namespace testing {
class KutTransportPeer;
}  // namespace testing
namespace transport {

// Transport kind 5: framed messages over one kut session. Everything sent travels on one reliable outgoing stream;
// the bytes of all incoming streams join one receive stream that the observer cuts into messages.
//
// A failed handshake is reported neither as OnConnect(false) nor as OnError: the owner guards Connect with its own
// time-out.
class KutTransport : public INetworkTransport,
                     public SdkNetworkVisitor,
                     public kut::SessionBuilderCallback,
                     public kut::SessionVisitor {
 public:
  static constexpr size_t kReceiveCacheBytes = 0xA00000;

  KutTransport(INetworkTransportObserver* observer, std::shared_ptr<TransportDelegateInterface> delegate,
               INetworkTransportHelper* helper, bool direct, bool share_link);

  // True when a session builder was made; the handshake starts once the UDP transport is connected.
  bool Connect(const commons::ip::sockaddr_t& remote) override;
  // The early data goes into this attempt's handshake only.
  bool Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) override;
  int SendMessage(const commons::packet& msg) override;
  // -14 without a session, 4 when no stream can be opened, 3 when the stream has no room for all the bytes (nothing
  // is copied then), 5 when the bytes cannot be held, else kut's write status (0 taken).
  int SendBuffer(const char* data, size_t len) override;
  void SetTimeout(uint32_t) override {}
  bool IsConnected() const override { return session_ != nullptr; }
  const commons::ip::sockaddr_t& RemoteAddress() const override { return remote_; }
  TransportType Type() const override { return kTransportKut; }
  int SocketFd() const override { return socket_; }
  void Destroy() override { GuardedDestroy(this); }
  void SetNetworkTransportObserver(INetworkTransportObserver* obs) override { observer_ = obs; }
  void SetTransportIpTos(bool) override {}

  void OnConnect(bool connected) override;
  void OnSocketError() override;

  void OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>& reply) override;

  void OnIncomingStreamCreated(kut::StreamInterface* stream) override;
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(kut::SessionInterface* session, kut::Source source, kut::ErrorCode code,
                       const std::string& reason) override;
  void OnIncomingStreamClosed(kut::StreamInterface*) override {}
  void OnOutgoingStreamClosed(kut::StreamInterface*) override;

  // The configuration of every attempt.
  static kut::KutConfig AttemptConfig();

 private:
  friend class DestroyGuard<KutTransport>;
  friend class testing::KutTransportPeer;
  template <class T>
  friend void GuardedDestroy(T*);

  ~KutTransport() override;
  void DeleteNow() { delete this; }
  bool StartAttempt();
  void Reset();
  bool OnReliableFrameReceived(const memory::MemSlice& slice);

  std::unique_ptr<kut::StreamFactoryInterface> factory_;
  kut::SessionInterfacePtr session_;
  kut::SessionBuilderInterface::Ptr builder_;
  kut::StreamInterface* outgoing_ = nullptr;
  uint16_t outgoing_id_ = 0;
  INetworkTransportObserver* observer_;
  std::shared_ptr<TransportDelegateInterface> delegate_;
  INetworkTransportHelper* helper_;
  commons::ip::sockaddr_t remote_{};
  std::vector<uint8_t> early_data_;
  int socket_ = -1;
  std::unique_ptr<commons::stream_buffer> receive_;
  bool in_call_ = false;
  bool destroy_pending_ = false;
  bool direct_;
  bool share_link_;
};

}  // namespace transport
}  // namespace kelto

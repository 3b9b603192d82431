#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/commons/packet.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace transport {

class TransportDelegateInterface;
class Sock5ClientInterface;
class UdpLinkAllocator;
class ProxyClientTcp;
class KutNetworkUniversal;
class INetworkTransportHelper;

enum TransportType : int32_t {
  kTransportUdp = 0,
  kTransportTcp = 1,
  kTransportUdpProxy = 2,
  kTransportUdpTcpProxy = 3,
  kTransportTcpTcpProxy = 4,
  kTransportKut = 5,
  kTransportNone = 9,
};

enum TransportErrorType : int32_t {
  kTransportErrorSocket = 0,
  kTransportErrorProxyChannelClosed = 1,
  kTransportErrorProxyClientDestroyed = 2,
  kTransportErrorProxyDisconnected = 3,
  kTransportErrorKutClosed = 4,
  kTransportErrorKutHandshake = 5,
  kTransportErrorTlsEncrypt = 6,
};

enum TransportDirection : int32_t {
  kDirectionNone = 0,
  kDirectionSend = 1,
  kDirectionReceive = 2,
  kDirectionBoth = 3,
};

// Results of the stream operations (SendBuffer, ReadBuffer, SendEnd, CreateStream): 0 or a byte count on
// success. The acceleration service's sockets pass them on unchanged.
enum StreamResult : int {
  // Nothing to read yet on an open read side (OnStreamReadable follows when there is); a full send buffer
  // (OnStreamWritable follows); a closed send side still waiting for its acknowledgement.
  kStreamWouldBlock = -11,
  // The kut stream can no longer send.
  kStreamCannotSend = -32,
  // A datagram stream that is unknown or whose owner closed it; above the transport, a connection that is unknown.
  kStreamUnknown = -203,
  // No session, an unknown stream on send, an unsupported operation, a refused write or a stream that could not be
  // made; above the transport, a close of something that has no connection.
  kStreamRefused = -204,
  // A datagram over 1472 bytes, or kut refused the data.
  kStreamTooLong = -205,
  // The owner closed the send side, or the peer did.
  kStreamSendClosed = -212,
  // The peer ended this read side normally and every byte before the end has been read.
  kStreamEnded = -213,
  // The direction ended with an error: the peer's reset, the session or tunnel ending with an error or before the
  // direction's end, a timeout, a crypto failure, a send side ended with bytes not acknowledged or reset by its
  // owner while its end waited. For a read side of a nested stream, the peer's reset has its own answer below.
  kStreamFailed = -216,
  // The peer reset this read side while its session and tunnel lived: the far end failed, not the link to it.
  kStreamReset = -217,
};

class INetworkTransportObserver;

class INetworkTransport {
 public:
  virtual bool Connect(const commons::ip::sockaddr_t& remote) = 0;
  virtual bool Connect(const commons::ip::sockaddr_t& remote, const std::vector<uint8_t>& early_data) = 0;
  // Packs `msg` and sends the bytes as one SendBuffer.
  virtual int SendMessage(const commons::packet& msg) = 0;
  // 0 on success, -14 when not connected, other codes are the transport's own.
  virtual int SendBuffer(const char* data, size_t len) = 0;
  virtual bool UseEarlyData() const { return false; }
  virtual void SetTimeout(uint32_t timeout) = 0;
  virtual bool IsConnected() const = 0;
  virtual const commons::ip::sockaddr_t& RemoteAddress() const = 0;
  virtual TransportType Type() const = 0;
  virtual int SocketFd() const = 0;
  // Ends the transport; inside its own callback the deletion waits until the callback returns.
  virtual void Destroy() = 0;
  virtual void SetNetworkTransportObserver(INetworkTransportObserver* obs) = 0;
  virtual void SetTransportIpTos(bool on) = 0;
  virtual std::string getWanIp() const { return std::string(); }
  virtual bool Connect(uint64_t /*id*/, const std::vector<uint8_t>& /*early_data*/) { return false; }
  virtual int SendMessage(const commons::packet& /*msg*/, uint16_t /*stream*/) { return 0; }
  virtual int SendBuffer(const char* /*data*/, size_t /*len*/, uint16_t /*stream*/) { return 0; }
  virtual int CreateStream(uint16_t* /*stream_id*/, const std::string& /*info*/, bool /*flag*/) { return 0; }
  // Closes the owner's side of one or both directions. A send side closed so keeps delivering what it holds: the
  // end follows the last byte, and SendEnd tells how that went.
  virtual void DestroyBidirectionalStream(uint16_t /*stream*/, TransportDirection /*dir*/) {}
  // Closes both directions as failed, a send side its owner closed and whose end still waits included: the peer
  // learns of a reset, not of an end, and what it had not taken is lost.
  virtual void ResetBidirectionalStream(uint16_t stream) { DestroyBidirectionalStream(stream, kDirectionBoth); }
  // How a stream's send side ended: kStreamWouldBlock while it is open, or closed by its owner and still waiting; 0
  // every byte given to it was delivered: the peer acknowledged every byte and the end of a side its owner closed;
  // or it acknowledged every byte and ended the side (or its session or tunnel) normally; or, the peer's whole side
  // having arrived with its normal end, the side carried nothing after that end: its owner's close then answers 0 at
  // once, and a link that dies afterwards loses nothing; kStreamFailed bytes may be lost: the peer reset it, or it
  // ended with an error or with bytes not acknowledged. The wait has no bound of its own: the owner bounds it, and
  // ends it with ResetBidirectionalStream. The observer hears OnStreamWritable
  // once when a closed side's wait ends either way. The answer stays as long as the owner keeps the stream;
  // kStreamRefused for a stream the transport does not know.
  virtual int SendEnd(uint16_t /*stream*/) const { return kStreamRefused; }
  virtual uint16_t current_stream_id() const { return 0; }
  virtual uint16_t control_stream_id() const { return 0; }
  virtual void SetDataStreamObserver(uint16_t /*stream*/, KutNetworkUniversal* /*network*/) {}
  // Reads a stream's bytes in order: a byte count; kStreamWouldBlock when nothing is there yet; kStreamEnded once the
  // peer ended this direction normally and every byte before the end was read; kStreamReset when the peer reset it
  // (a nested stream's read side); kStreamFailed when it ended with another error, whatever the other direction's
  // state. Both ends are sticky: every later call answers the same for as
  // long as the owner keeps the stream (until it closed both directions).
  virtual int ReadBuffer(char* /*buf*/, uint32_t /*len*/, uint16_t /*stream*/) { return 0; }
  virtual const void* GetConnectionStats() const { return nullptr; }
  virtual void NotifyReadCallback(uint16_t /*stream*/) {}
  virtual void GetCachedBufferSize(uint32_t* /*size*/, uint16_t /*stream*/) const {}
  // Bytes given to a stream's send side that the peer has not acknowledged yet, sent or still held: 0 once it
  // acknowledged every one; kStreamFailed when the side ended and bytes may be lost; kStreamRefused for a stream the
  // transport does not know or cannot count.
  virtual int64_t UnacknowledgedBytes(uint16_t /*stream*/) const { return kStreamRefused; }
  // The counts of a stream transport's send queue; empty where the transport keeps none it can count.
  virtual std::optional<WriteQueueCounts> WriteQueue() const { return std::nullopt; }

 protected:
  virtual ~INetworkTransport() = default;
};

class INetworkTransportObserver {
 public:
  virtual ~INetworkTransportObserver() = default;
  virtual void OnConnect(INetworkTransport* t, bool connected) = 0;
  // The transport's link ended (for a nested session also: the stream its datagrams ride in ended). A stream
  // transport kept after it still answers ReadBuffer and SendEnd for the streams it had: a read side the peer ended
  // normally delivers every byte then kStreamEnded.
  virtual void OnError(INetworkTransport* t, TransportErrorType err) = 0;
  // Datagrams: once each. Streams: the length of one consumed message, 0 for more bytes, negative on error.
  virtual int OnData(INetworkTransport* t, const char* data, size_t len) = 0;
  virtual void OnStreamWritable(INetworkTransport* /*t*/, uint16_t /*stream*/) {}
  virtual void OnStreamReadable(INetworkTransport* /*t*/, uint16_t /*stream*/) {}
  virtual void OnStreamClosed(INetworkTransport* /*t*/, uint16_t /*stream*/) {}
};

// Ends a transport through Destroy(), never delete.
struct NetworkTransportDeleter {
  void operator()(INetworkTransport* t) const {
    if (t) t->Destroy();
  }
};
using NetworkTransportPtr = std::unique_ptr<INetworkTransport, NetworkTransportDeleter>;

class INetworkTransportServerListener {
 public:
  virtual ~INetworkTransportServerListener() = default;
  virtual void OnListeningPort(uint16_t port) = 0;
  // The observer for a new transport serving `from`, or null to decline.
  virtual INetworkTransportObserver* OnAccept(const commons::ip::sockaddr_t& from, const char* data, size_t len) = 0;
  virtual void OnAccepted(NetworkTransportPtr t, const std::string& info) = 0;
};

class ITransportCreatingObserver {
 public:
  virtual ~ITransportCreatingObserver() = default;
  virtual void OnTransportCreating() = 0;
};

// The creation record handed from the helper to the factory.
struct NetworkTransportConfiguration {
  bool use_tls = false;
  std::string server_name;
  UdpLinkAllocator* link_allocator = nullptr;
  uint32_t kind = 0;
  ProxyClientTcp* tcp_proxy = nullptr;
  std::shared_ptr<Sock5ClientInterface> udp_proxy;
  bool direct = false;
  uint32_t proxy_type = 4;
  INetworkTransportHelper* helper = nullptr;
  bool proxy_only = false;
  bool share_link = true;
  std::shared_ptr<TransportDelegateInterface> delegate;
  std::list<std::string> cert_names;
  KutNetworkUniversal* universal_network = nullptr;
  TransportType transport_type = kTransportNone;
  bool crypto = true;
};

// Scope around each callback and call out to the observer. T exposes in_call_, destroy_pending_ and
// DeleteNow(). Only the outermost guard acts: a Destroy() issued inside is carried out on its exit.
template <class T>
class DestroyGuard {
 public:
  explicit DestroyGuard(T* object, std::function<void()> before_delete = {})
      : object_(object), before_delete_(std::move(before_delete)), outermost_(!object->in_call_) {
    object_->in_call_ = true;
  }
  DestroyGuard(const DestroyGuard&) = delete;
  DestroyGuard& operator=(const DestroyGuard&) = delete;
  ~DestroyGuard() {
    if (!outermost_) return;
    object_->in_call_ = false;
    if (object_->destroy_pending_) {
      if (before_delete_) before_delete_();
      object_->DeleteNow();
    }
  }

 private:
  T* object_;
  std::function<void()> before_delete_;
  bool outermost_;
};

// Destroy() of a guarded object: deletes at once outside any call, else marks it and silences the observer.
template <class T>
void GuardedDestroy(T* object) {
  if (!object->in_call_) {
    object->DeleteNow();
    return;
  }
  object->destroy_pending_ = true;
  object->observer_ = nullptr;
}

}  // namespace transport
}  // namespace kelto

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/network/session/session_builder_impl.h"
#include "engine/kut/stream/default_stream_factory.h"
#include "engine/transport/transport_delegate.h"

namespace kelto::testing {

// A kut server on 127.0.0.1 (ephemeral port) that runs on the facility's loop: a session builder over one UDP socket
// of the facility, with a proof for "127-0-0-1.edge.kelto.net" chaining to TestCa::Shared() (clients trust it through
// the on-premises root). It echoes every incoming stream on an outgoing stream of the same type, echoes bidirectional
// streams on themselves, and can be scripted to open a control stream, close a side or stop reading. It records the
// size of every datagram it sends and receives, and how the directions of its bidirectional streams ended.
class KutEchoServer : public kut::SessionBuilderCallback {
 public:
  explicit KutEchoServer(std::shared_ptr<transport::TransportDelegateInterface> delegate);
  // Over a network of the caller's (for example a callback-backed one), on the facility's loop.
  KutEchoServer(std::shared_ptr<transport::TransportDelegateInterface> delegate,
                std::unique_ptr<kut::NetworkInterface> network);
  ~KutEchoServer() override;

  bool ok() const { return builder_ != nullptr; }
  uint16_t port() const { return port_; }

  // Scripting, on the newest session.
  // Opens a bidirectional stream with meta 01 01 <text>; its id, 0 without a session.
  uint16_t OpenControlStream(const std::string& text);
  // Opens a bidirectional stream of the given type and meta; its id, 0 on failure.
  uint16_t OpenStream(uint16_t type, const std::string& meta);
  bool Send(uint16_t stream, const std::string& bytes);
  // The same on the given session, while it lives.
  bool SendOn(const kut::SessionInterface* session, uint16_t stream, const std::string& bytes);
  // Sends the bytes on a new reliable outgoing stream; its id, 0 on failure.
  uint16_t SendOnNewStream(const std::string& bytes);
  void CloseStream(uint16_t stream, kut::Direction side, kut::ErrorCode error);
  // Closes every session at once, with the error given (kNoError is a normal close).
  void CloseSessions(kut::ErrorCode error = kut::kReset);
  // Outgoing streams of the newest session that ended and wait for the client to acknowledge their end.
  size_t EndingStreams() const;
  // Hands every block taken to the receiver, with the session and stream its answers go on, in place of echoing it.
  // Early data of a connect comes first, with a new outgoing stream of the session for its answers.
  using Receiver =
      std::function<void(const kut::SessionInterface* session, uint16_t reply_stream, const std::string& bytes)>;
  void set_receiver(Receiver receiver) { receiver_ = std::move(receiver); }
  // While false nothing is taken from any stream, so the client's streams fill.
  void set_reading(bool reading) { reading_ = reading; }
  // While false the bytes taken are answered as usual but not kept for received(): a throughput run would otherwise
  // time the growth of a copy of everything it sent.
  void set_recording(bool recording) { recording_ = recording; }
  // Takes (without echoing) everything waiting in the streams seen so far and those it opened; the byte count.
  size_t Drain();

  struct StreamSeen {
    uint16_t id;
    uint16_t type;
    std::string meta;
  };
  const std::vector<StreamSeen>& streams() const { return streams_; }
  // Each direction of a bidirectional stream that ended (not by this server's own close), as kut told it: which
  // side (kut's numbering), the error, and whether it was a whole end read to its last byte.
  struct StreamEnd {
    uint16_t id;
    uint8_t side;
    kut::ErrorCode error;
    bool complete;
  };
  const std::vector<StreamEnd>& ends() const { return ends_; }
  const std::vector<std::vector<uint8_t>>& early_data() const { return early_data_; }
  const std::vector<uint32_t>& received_sizes() const { return received_sizes_; }
  const std::vector<uint32_t>& sent_sizes() const { return sent_sizes_; }
  // Bytes taken from the client (all streams), in arrival order.
  const std::string& received() const { return received_; }
  size_t sessions() const { return sessions_.size(); }

  void OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>& data) override;

 private:
  class Network;
  class Watch;
  void IncomingStreamCreated(const kut::SessionInterface* session, kut::StreamInterface* stream);
  void BidirectionalStreamCreated(const kut::SessionInterface* session, kut::StreamInterface* stream);
  kut::SessionInterface* Live(const kut::SessionInterface* session) const;
  void Build(std::shared_ptr<transport::TransportDelegateInterface> delegate,
             std::unique_ptr<kut::NetworkInterface> network);
  bool Take(const kut::SessionInterface* session, kut::StreamInterface* echo, const memory::MemSlice& block);

  std::unique_ptr<kut::DefaultStreamFactory> factory_;
  kut::SessionBuilderInterface::Ptr builder_;
  std::vector<std::unique_ptr<Watch>> watches_;  // one per session, so streams find their own session
  std::vector<kut::SessionInterfacePtr> sessions_;
  uint16_t port_ = 0;
  bool reading_ = true;
  bool recording_ = true;
  Receiver receiver_;
  std::vector<StreamSeen> streams_;
  std::vector<StreamEnd> ends_;
  std::vector<uint16_t> opened_;
  std::vector<std::vector<uint8_t>> early_data_;
  std::vector<uint32_t> received_sizes_;
  std::vector<uint32_t> sent_sizes_;
  std::string received_;
};

}  // namespace kelto::testing

#include "testing/engine/edge_peer.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>

#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/network/session/bidirectional_stream.h"
#include "engine/kut/network/session/session.h"
#include "engine/kut/network/session/session_builder_impl.h"
#include "engine/kut/stream/default_stream_factory.h"
#include "engine/kut/stream/flow_controller.h"
#include "engine/kut/stream/reliable_stream.h"
#include "engine/kut/stream/stream_base.h"
#include "engine/runtime/commons/ip.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/kut_network_universal.h"
#include "engine/transport/kut_platform.h"
#include "engine/transport/transport_delegate_interop.h"
#include "testing/engine/facility_loop_thread.h"
#include "testing/engine/kut/session_peer.h"
#include "testing/engine/test_ca.h"

namespace kelto::testing {

namespace {

using zeb::protocol::PConnectDDDClientReq;
using zeb::protocol::PConnectDDDClientRes;
using zeb::protocol::PJoinDDDClientReq;
using zeb::protocol::PJoinDDDClientRes;
using zeb::protocol::PJoinDDDServerReqV2;

constexpr int kCallWaitMs = 10000;
constexpr size_t kPendingHigh = 256 * 1024;
constexpr size_t kPendingLow = 64 * 1024;
// The most one write to a client's data stream carries.
constexpr size_t kRelayChunk = 16384;
// A connection's client meta: this, then its number.
constexpr char kClientMetaPrefix[] = "edge-data-";
// How often a relay end that waits on kut looks again.
constexpr int kTickUs = 2000;

std::string Packed(const commons::packet& message) {
  commons::packer p;
  message.pack(p);
  return std::string(p.data(), p.length());
}

// Waits at most `bound` until `fd` shows any of `events`.
bool AwaitEvents(int fd, short events, std::chrono::milliseconds bound) {
  if (fd < 0) return false;
  pollfd watched{fd, events, 0};
  return poll(&watched, 1, static_cast<int>(bound.count())) == 1 && (watched.revents & events) != 0;
}

template <typename T>
bool Unpacked(const char* data, size_t length, T* out) {
  commons::unpacker u(data, length);
  out->unmarshall(u);
  return !u.failed();
}

bool SendAll(kut::StreamInterface* stream, const std::string& bytes) {
  return kut::SendStatusOf(stream->SendStreamData(memory::MemSliceSpan(bytes.data(), bytes.size()), 0, 4, 0)) ==
         kut::kSendTaken;
}

// The first window of a client's stream opened `elapsed_ms` after the edge answered its connect, at most: kut opens it
// from the round trip the client has measured by then, all of it after the answer, on the same clock. Kut's own rule
// gives it, as the client's stream of the usual configuration would have it.
uint64_t FirstCreditAtMost(int64_t elapsed_ms) {
  class RoundTrip : public kut::StreamBaseVisitor {
   public:
    explicit RoundTrip(int64_t ms) : rtt_(time::Time::Delta::FromMicroseconds(ms * 1000)) {}
    kut::WriteStatus WriteData(const kut::StreamFrame&) override { return kut::kWriteBlocked; }
    kut::WriteStatus WriteDataGroup(const std::list<const kut::StreamFrame*>&) override { return kut::kWriteBlocked; }
    void SendBlocked(uint16_t, uint64_t) override {}
    void SendWindowUpdate(uint16_t, uint64_t) override {}
    void SendFinish(uint16_t, uint64_t) override {}
    void SendOption(uint16_t, const kut::Options&) override {}
    base::Timer* CreateTimer() override { return nullptr; }
    base::Alarm* CreateAlarm() override { return nullptr; }
    void OnStreamDestroyed(uint16_t, kut::Source, kut::ErrorCode, const std::string&) override {}
    void OnUnrecoverableError(kut::ErrorCode, const std::string&) override {}
    void OnQueueingBytesUpdated(int) override {}
    void OnHandshakeFinish(uint16_t, const time::Time::Delta&, const time::Time::Delta&) override {}
    void UpdateStreamPriority(uint16_t, kut::Priority) override {}
    void MarkStreamReady(uint16_t, size_t) override {}
    size_t MaxFrameSize() const override { return 0; }
    time::Time::Delta LinkRtt() const override { return rtt_; }
    const kut::ConnectionStats& GetStats() const override { return stats_; }
    std::string Descriptor() const override { return "credit"; }

   private:
    time::Time::Delta rtt_;
    kut::ConnectionStats stats_;
  };
  RoundTrip round_trip(elapsed_ms);
  const kut::ReliableStream::Config usual;
  const kut::FlowController flow(&round_trip, nullptr, 0, false, usual.flow_control.send_window_offset,
                                 usual.flow_control.receive_window, usual.flow_control.receive_window_limit,
                                 usual.flow_control.auto_tune);
  return flow.send_window_offset();
}

// As the usual factory, but the receiving half of a reliable stream keeps kut's smallest window, never tuned by the
// round trip: what a client may send past its own first window is then EdgePeer::kHeldWindow at most.
class HeldWindowFactory : public kut::StreamFactoryInterface {
 public:
  kut::StreamBase* CreateStream(uint16_t id, kut::StreamBaseVisitor* visitor, uint16_t type_id,
                                const std::vector<uint8_t>& meta, const kut::Clock* clock, kut::Direction direction,
                                uint64_t context, kut::Optional<uint16_t> bidirectional_id) override {
    const auto type = static_cast<uint8_t>(type_id & 0xFF);
    if (type != kut::DefaultStreamFactory::kReliable || direction != kut::kIncomingDirection) {
      return usual_.CreateStream(id, visitor, type_id, meta, clock, direction, context, bidirectional_id);
    }
    kut::ReliableStream::Config config;
    config.bidirectional_id = bidirectional_id;
    config.flow_control.auto_tune = false;
    static_assert(EdgePeer::kHeldWindow == kut::StreamBase::FlowControlConfig().receive_window, "the held window");
    return new kut::ReliableStream(id, visitor, kut::DefaultStreamFactory::CreateSerializer(type), type_id, meta,
                                   clock, direction, config);
  }
  size_t MaxStreamHeaderSize() const override { return usual_.MaxStreamHeaderSize(); }

 private:
  kut::DefaultStreamFactory usual_{nullptr};
};

}  // namespace

// One facility UDP socket on 127.0.0.1.
class EdgeUdpNetwork : public transport::KutPeerNetwork {
 public:
  // `turned` runs after each packet was handled.
  EdgeUdpNetwork(const transport::TransportDelegateInterface& delegate, std::function<void()> turned)
      : turned_(std::move(turned)) {
    transport::UdpServerCallback callback;
    callback.data = [this](transport::UdpServerInterface*, const std::string& ip, unsigned short port,
                           const char* data, unsigned long len) {
      if (callback_ == nullptr) return;
      struct Turned {
        ~Turned() { turned(); }
        const std::function<void()>& turned;
      } turned{turned_};
      memory::MemSliceSpan span(data, len);
      kut::NetworkAddress self{network::GeneralSocketAddress()};
      kut::NetworkAddress peer{network::GeneralSocketAddress(commons::ip::to_address(ip, port))};
      callback_->OnPacketReceived(this, self, peer, span);
    };
    socket_ = delegate.CreateUdpServer(std::move(callback));
    if (socket_ && !socket_->bind(AF_INET, "127.0.0.1")) socket_.reset();
  }
  uint16_t port() const { return socket_ ? socket_->local_port() : 0; }
  int fd() const { return socket_ ? socket_->get_socket_fd() : -1; }
  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  using transport::KutPeerNetwork::SendBuffer;
  bool SendBuffer(const kut::NetworkAddress& peer, memory::MemSliceSpan&& data) override {
    if (!socket_) return false;
    std::vector<uint8_t> bytes = data.ToRawBuffer();
    const commons::ip::sockaddr_t& address = peer.socket_address().address();
    return socket_->send_buffer(commons::ip::address_to_ip(address), peer.GetPort(),
                                reinterpret_cast<const char*>(bytes.data()), bytes.size()) >= 0;
  }

 private:
  std::function<void()> turned_;
  std::unique_ptr<transport::UdpServerInterface> socket_;
  EventCallback* callback_ = nullptr;
};

// Everything below runs on the edge's thread.
class EdgePeer::Server : public kut::SessionBuilderCallback {
 public:
  Server(EdgePeer* owner, std::shared_ptr<transport::TransportDelegateInterface> delegate, event_base* base);
  ~Server() override;
  uint16_t port() const { return port_; }
  int socket_fd() const { return socket_fd_; }

  void OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>& data) override;
  void OnConnectRequest(Link* link, const PConnectDDDClientReq& request);
  void OnDataStream(Link* link, kut::StreamInterface* stream);
  // kAllStreams: every stream of the link. `deliberate`: the client closed the stream on a live link; `reset`: with an
  // error, so what it carried failed.
  void OnDataStreamClosed(Link* link, uint32_t stream, uint8_t directions, bool deliberate, bool reset = false);
  static constexpr uint32_t kAllStreams = 0x10000;
  void CloseDataStreams();
  void KillLinks();
  // Runs Tick soon, from the loop, where no connection is on the stack.
  void ScheduleTick();
  // Carries the scripted ends on and drops what is over; runs again shortly while an end waits on kut.
  void Tick();
  // Takes each relayed stream's share of the read rate, then runs again kPaceMs later while a rate is set.
  void Pace();
  // Reads what the connections to `chain_id` (to any chain when `every_chain`) held, at once or a step a turn.
  void LetGo(uint32_t chain_id, bool every_chain);
  // Takes a step of what each connection being let go held, then runs again on the next turn while any has more.
  void Release();
  // Destroys finished connections, closing their upstream sockets, then the closed links no connection uses.
  void DropFinished();
  // Sees what each dial held by hold_dials came to.
  void SeeHeldDials();

  EdgePeer* owner_;
  std::shared_ptr<transport::TransportDelegateInterface> delegate_;
  event_base* base_;
  std::unique_ptr<kut::DefaultStreamFactory> factory_;
  // For the nested sessions of connections that spend their client's credit.
  HeldWindowFactory held_window_factory_;
  kut::SessionBuilderInterface::Ptr builder_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Connection>> connections_;
  event* tick_ = nullptr;
  event* pace_ = nullptr;
  event* release_ = nullptr;
  uint16_t port_ = 0;
  int socket_fd_ = -1;
  uint64_t next_ = 1;
};

// One client link: its session, the control stream the edge opened and the bytes read from it.
class EdgePeer::Link : public kut::SessionVisitor {
 public:
  Link(Server* server, kut::SessionInterfacePtr session) : server_(server), session_(std::move(session)) {
    session_->RegisterVisitor(this);
  }
  ~Link() override { session_.reset(); }

  void OpenControl(const std::string& first_packet) {
    std::string meta = std::string("\x01\x01", 2) + first_packet;
    control_ = session_->CreateBidirectionalStream(kut::DefaultStreamFactory::kReliable,
                                                   std::vector<uint8_t>(meta.begin(), meta.end()), 0);
    if (control_ == nullptr) return;
    control_->NotifyRemoteInstantly();
    // The stream's first frame, which carries the answer, goes out first in the next packet the session sends.
    sent_before_answer_ = session_->GetStats().packets_sent;
    answered_ = true;
    control_->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this](const memory::MemSlice& block) {
                                              control_in_.append(reinterpret_cast<const char*>(block.data()),
                                                                 block.length());
                                              ReadControl();
                                              return true;
                                            }),
                                            kut::kTriggerAlways);
  }
  void Answer(const commons::packet& message) {
    if (control_ != nullptr && !closed_) SendAll(control_, Packed(message));
  }
  void ReadControl() {
    while (control_in_.size() >= 6) {
      size_t total = static_cast<uint8_t>(control_in_[0]) | (static_cast<uint8_t>(control_in_[1]) << 8);
      if (total < 6) {
        control_in_.clear();
        return;
      }
      if (control_in_.size() < total) return;
      std::string frame = control_in_.substr(0, total);
      control_in_.erase(0, total);
      PConnectDDDClientReq request;
      uint16_t uri = static_cast<uint16_t>(static_cast<uint8_t>(frame[4]) | (static_cast<uint8_t>(frame[5]) << 8));
      if (uri == PConnectDDDClientReq::kUri && Unpacked(frame.data(), frame.size(), &request)) {
        server_->OnConnectRequest(this, request);
      }
    }
  }

  void OnBidirectionalStreamCreated(kut::StreamInterface* stream) override { server_->OnDataStream(this, stream); }
  void OnBidirectionalStreamClosedWithDetail(kut::StreamInterface* stream, const CloseDetail& detail) override {
    if (stream == nullptr) return;
    if (stream == control_) {
      control_closed_ |= detail.closed;
      if (control_closed_ == kut::kBothDirections) control_ = nullptr;
      return;
    }
    // A stream the session cut as it closed dies with its link; any other close was the client's.
    const bool deliberate = detail.error != kut::kSessionClosed;
    if (deliberate) {
      server_->owner_->NoteTunnelEnd(std::string(stream->meta().begin(), stream->meta().end()),
                                     !kut::IsNormalEnd(detail.error));
    }
    server_->OnDataStreamClosed(this, stream->stream_id(), detail.closed, deliberate, !kut::IsNormalEnd(detail.error));
  }
  void OnIncomingStreamCreated(kut::StreamInterface*) override {}
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(kut::SessionInterface*, kut::Source, kut::ErrorCode, const std::string&) override {
    closed_ = true;
    server_->OnDataStreamClosed(this, Server::kAllStreams, kut::kBothDirections, false);
  }
  void OnIncomingStreamClosed(kut::StreamInterface*) override {}
  void OnOutgoingStreamClosed(kut::StreamInterface*) override {}

  // Whether a packet went out after the join answer was queued.
  bool AnswerSent() const { return answered_ && session_->GetStats().packets_sent > sent_before_answer_; }

  Server* server_;
  kut::SessionInterfacePtr session_;
  kut::StreamInterface* control_ = nullptr;
  bool answered_ = false;
  uint32_t sent_before_answer_ = 0;
  std::string held_answer_;
  uint8_t control_closed_ = 0;
  std::string control_in_;
  bool closed_ = false;
};

// One proxied connection: its upstream socket, the client's data stream, the nested server inside it and the stream
// that is relayed.
class EdgePeer::Connection : public kut::SessionBuilderCallback, public kut::SessionVisitor {
 public:
  Connection(Server* server, Link* link, uint64_t number, const PConnectDDDClientReq& request, RelayEnd end,
             uint64_t reset_after, bool close_before_data, bool spend_credit)
      : server_(server),
        link_(link),
        number_(number),
        chain_id_(request.chain_id),
        opid_(request.opid),
        end_(end),
        reset_after_(reset_after),
        close_before_data_(close_before_data),
        spend_credit_(spend_credit) {
    client_meta_ = kClientMetaPrefix + std::to_string(number);
    server_meta_ = "edge-server-" + std::to_string(number);
  }
  ~Connection() override {
    relay_ = nullptr;
    closing_relay_ = nullptr;
    nested_session_.reset();
    nested_builder_.reset();
    CloseUpstream();
  }

  bool StartUpstream(const Upstream& upstream) {
    bev_ = bufferevent_socket_new(server_->base_, -1, BEV_OPT_CLOSE_ON_FREE);
    if (bev_ == nullptr) return false;
    bufferevent_setcb(bev_, &Connection::OnUpstreamRead, &Connection::OnUpstreamWrite, &Connection::OnUpstreamEvent,
                      this);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(upstream.port);
    if (inet_pton(AF_INET, upstream.host.c_str(), &address.sin_addr) != 1) return false;
    if (bufferevent_socket_connect(bev_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    if (server_->owner_->await_upstream_end_on_dial_) {
      AwaitEvents(bufferevent_getfd(bev_), POLLRDHUP, std::chrono::seconds(5));
    }
    return true;
  }
  void Answer(uint32_t code) {
    PConnectDDDClientRes answer;
    answer.opid = opid_;
    answer.code = code;
    if (code != 0) Finish();
    if (code == 0) {
      answered_ms_ = transport::KutTickMs();
      answer.client_meta = client_meta_;
      answer.virtual_id = 7000 + number_;
      answer.server_join_data = "join-" + std::to_string(number_);
      answer.server_meta = server_meta_;
    }
    link_->Answer(answer);
  }

  // The client's data stream: a byte stream of frames for the nested server. A stream opened again after the client
  // link was rebuilt carries on the same nested server.
  void Attach(Link* link, kut::StreamInterface* outer) {
    link_ = link;
    outer_ = outer;
    outer_id_ = outer->stream_id();
    outer_closed_ = 0;
    tunnel_lost_ = false;
    outer_->RegisterIncomingStreamVisitor(WhileAlive([this](const memory::MemSlice& block) {
                                            if (network_ != nullptr && nested_builder_) {
                                              network_->OnData(reinterpret_cast<const char*>(block.data()),
                                                               block.length());
                                            }
                                          }),
                                          kut::kTriggerAlways);
    if (nested_builder_) return;
    auto sender = [this](std::string&& datagram) -> int {
      if (outer_ == nullptr) return -1;
      const size_t total = datagram.size() + 2;
      std::string frame;
      frame.push_back(static_cast<char>(total & 0xFF));
      frame.push_back(static_cast<char>((total >> 8) & 0xFF));
      frame.append(datagram);
      return SendAll(outer_, frame) ? 0 : -1;
    };
    auto receiver = [](const char* data, size_t length) {
      return length <= 2 ? std::string() : std::string(data + 2, length - 2);
    };
    network_ = transport::KutNetworkUniversal::Create(sender, receiver, nullptr, kut::NetworkAddress(uint64_t{1}), true);
    kut::KutConfig config;
    nested_builder_ = kut::SessionBuilderInterface::Create(
        std::make_unique<transport::KutPlatform>(server_->delegate_), std::unique_ptr<kut::NetworkInterface>(network_),
        spend_credit_ ? static_cast<kut::StreamFactoryInterface*>(&server_->held_window_factory_)
                      : server_->factory_.get(),
        this, &config, nullptr, kut::CertHolder::SharedInstance(), nullptr, nullptr, kut::kMultiConnectionMode);
  }
  const std::string& client_meta() const { return client_meta_; }
  // The stream object is gone once both directions closed.
  // `deliberate`: the client closed this stream on a live link, which it does once it is done with the connection;
  // a stream that dies with its link may be replaced after the link is rebuilt.
  // `reset`: the client closed it with an error: the connection failed, and the upstream gets a reset even when no
  // byte of the upload came.
  void OnOuterClosed(uint8_t directions, bool deliberate, bool reset) {
    outer_closed_ |= directions;
    // Whatever its other direction still does.
    if (deliberate && reset) FailUpload();
    if (outer_closed_ != kut::kBothDirections) return;
    outer_ = nullptr;
    tunnel_lost_ = true;
    if (deliberate) LetTunnelGo();
  }
  // The connection's link closed. One that never had a tunnel (its connect was not answered yet, or no data stream of
  // its client came) can carry nothing any more: its upstream is reset, whatever state the dial is in. One with a
  // nested session waits for a tunnel on the client's next link.
  void OnLinkLost() {
    if (nested_builder_) return;
    FailUpload();
    Finish();
  }
  // The relayed stream was ended after the upstream's end and the client acknowledged that end: it has every byte
  // and the end.
  bool AcknowledgedEnd() const { return fin_sent_ && !download_reset_ && EndAcknowledged(); }
  // The scripted end was carried out.
  bool ScriptedEndDone() const { return scripted_end_done_; }
  // The relayed stream holds bytes it may not send until the client's side takes some: its flow control window is
  // spent. The stream's own queue is asked, as the session's count of queued bytes moves only past a threshold.
  bool WaitsForClient() const {
    const kut::StreamBase* sending = Sending();
    if (sending == nullptr || !nested_session_ || sending->writer() == nullptr ||
        sending->writer()->GetQueueingBytes() == 0) {
      return false;
    }
    const kut::FlowController* flow = sending->flow_controller();
    return flow != nullptr && flow->IsBlocked(static_cast<uint32_t>(nested_session_->MaxFrameSize()));
  }
  // Bytes of the relayed stream the client's side acknowledged.
  uint64_t AcknowledgedBytes() const {
    const kut::StreamBase* sending = Sending();
    if (sending == nullptr) return handed_;
    return handed_ - (kut::ReliableStream::kMaxSendBufferSize - sending->GetAvailableSendBuffer());
  }
  uint64_t number() const { return number_; }
  uint32_t chain_id() const { return chain_id_; }
  // Datagrams the client link this connection came on sent and took in.
  uint64_t LinkDatagrams() const {
    if (link_ == nullptr || !link_->session_) return 0;
    const kut::ConnectionStats& stats = link_->session_->GetStats();
    return uint64_t{stats.packets_sent} + stats.datagrams_received;
  }
  // Nothing more can cross this connection and it holds no byte for either side: the server may drop it.
  bool Finished() const {
    if (!finished_ || !UploadSettled()) return false;
    // A tunnel that is still there still carries what the client has not acknowledged yet, and a graceful close.
    if (outer_ != nullptr && !link_->closed_ && nested_session_) {
      const auto* nested = static_cast<const kut::Session*>(nested_session_.get());
      if (nested->close_alarm_set()) return false;
      if (!nested->closing() && nested->closing_outgoing_count() != 0) return false;
    }
    return true;
  }
  uint16_t outer_id() const { return outer_id_; }
  int upstream_fd() const { return bev_ == nullptr ? -1 : bufferevent_getfd(bev_); }
  bool attached() const { return outer_ != nullptr; }
  void CloseOuter() {
    if (outer_ == nullptr || link_->closed_) return;
    outer_ = nullptr;
    tunnel_lost_ = true;
    LetTunnelGo();
    link_->session_->DestroyBidirectionalStream(outer_id_, kut::kNoError, "edge close", kut::kBothDirections,
                                                kut::DestroyStreamOption::Normal());
  }
  // Of the client's upload: bytes the relayed stream took in that the edge has not read, and whether its end came.
  uint64_t UnreadBytes() const {
    const auto* receiving = dynamic_cast<const kut::ReliableStream*>(Receiving());
    const uint64_t held = receiving == nullptr ? 0 : receiving->held_bytes();
    return held > CreditLeft() ? held - CreditLeft() : 0;
  }
  // Whether the dial ended while dials were held, and waits to be seen.
  bool DialHeld() const { return held_dial_.first != 0; }
  // Of the client's credit: all of it, and what the edge has taken and dropped.
  uint64_t credit() const { return credit_; }
  uint64_t credit_taken() const { return credit_taken_; }
  uint64_t UploadReceived() const { return upload_read_ + UnreadBytes(); }
  bool UploadEndArrived() const {
    if (relay_id_ == 0xFFFF) return false;
    const kut::StreamBase* receiving = Receiving();
    return receiving == nullptr || receiving->draining_received();
  }
  // The nested session ended, or the tunnel it ran in.
  bool TunnelEnded() const { return session_ended_ || tunnel_lost_; }
  // Runs the part of the scripted end that waits on kut: the client's acknowledgement of the download's end, or the
  // graceful close letting the connection go. True while it still waits.
  bool Tick() {
    if (CreditLeft() != 0) {
      TakeCredit();
      // What came after the credit goes on as any upload does.
      if (CreditLeft() == 0 && !server_->owner_->ReadsHeld(chain_id_) && server_->owner_->read_rate_ == 0 &&
          !releasing_) {
        TakeHeld(SIZE_MAX);
      }
    }
    if (download_to_reset_) {
      download_to_reset_ = false;
      if (DownloadOpen()) ResetDownloadDirection("upstream reset");
      MarkFinishedWhenDone();
    }
    if (reset_pending_ && !fin_sent_) {
      // A reset would drop what the client has not acknowledged yet.
      if (DownloadOpen() && AcknowledgedBytes() < handed_) return true;
      if (DownloadOpen()) ResetDownloadDirection("upstream failed");
      MarkFinishedWhenDone();
    }
    if (closing_session_ && !scripted_end_done_) {
      const auto* nested = static_cast<const kut::Session*>(nested_session_.get());
      if (nested->close_alarm_set()) return true;
      scripted_end_done_ = true;
      closing_relay_ = nullptr;
      Finish();
      return false;
    }
    if (!awaits_acknowledgement_) return false;
    if (!nested_session_ || (outer_ == nullptr && end_ == RelayEnd::kTunnelCloseWhenAcknowledged)) {
      awaits_acknowledgement_ = false;
      return false;
    }
    if (!EndAcknowledged()) return true;
    awaits_acknowledgement_ = false;
    scripted_end_done_ = true;
    switch (end_) {
      case RelayEnd::kSessionCloseWhenAcknowledged:
        relay_ = nullptr;
        session_ended_ = true;
        nested_session_->CloseSession(kut::kNoError, "edge done", time::Time::Delta::Zero());
        Finish();
        break;
      case RelayEnd::kTunnelCloseWhenAcknowledged:
        CloseOuter();
        break;
      case RelayEnd::kDuplicateEarlyFrame:
        scripted_end_done_ = SessionPeer::SendAgain(nested_session_.get(), relay_out_id_, 1);
        break;
      case RelayEnd::kDuplicateLastFrame:
        scripted_end_done_ = SessionPeer::SendLastAgain(nested_session_.get(), relay_out_id_);
        break;
      case RelayEnd::kFramePastTheEnd:
        scripted_end_done_ = SessionPeer::SendPastEnd(nested_session_.get(), relay_out_id_, "late");
        break;
      default:
        break;
    }
    return false;
  }

  void OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>& data) override {
    if (!session) return;
    PJoinDDDServerReqV2 join;
    if (Unpacked(reinterpret_cast<const char*>(data.data()), data.size(), &join)) {
      std::lock_guard<std::mutex> lock(server_->owner_->mutex_);
      server_->owner_->server_joins_.push_back(join);
    }
    nested_session_ = std::move(session);
    nested_session_->RegisterVisitor(this);
    if (Duplicates()) SessionPeer::RecordSentFrames(nested_session_.get());
  }
  void OnBidirectionalStreamCreated(kut::StreamInterface* stream) override {
    if (relay_ != nullptr || relay_id_ != 0xFFFF) return;
    relay_ = stream;
    relay_id_ = stream->stream_id();
    relay_out_id_ = static_cast<kut::BidirectionalStream*>(stream)->outgoing()->stream_id();
    if (spend_credit_) credit_ = FirstCreditAtMost(transport::KutTickMs() - answered_ms_);
    if (close_before_data_) {
      // kut ends the relayed stream with the session, as normal ends marked kSessionClosed; the upload it cuts fails.
      relay_ = nullptr;
      closing_session_ = true;
      session_ended_ = true;
      nested_session_->CloseSession(kut::kNoError, "edge done", time::Time::Delta::FromMicroseconds(-1));
      server_->ScheduleTick();
      return;
    }
    std::weak_ptr<void> alive = alive_;
    relay_->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this, alive](const memory::MemSlice& block) {
                                            if (alive.expired()) return true;
                                            // Refused, the block waits in the stream: for the credit's turn, which
                                            // takes what it needs of it, or for TakeHeld.
                                            if (CreditLeft() != 0) {
                                              server_->ScheduleTick();
                                              return false;
                                            }
                                            if (server_->owner_->ReadsHeld(chain_id_) ||
                                                server_->owner_->read_rate_ != 0 || releasing_) {
                                              return false;
                                            }
                                            WriteUpstream(block.data(), block.length());
                                            return true;
                                          }),
                                          kut::kTriggerAlways);
    PumpToClient();
  }
  void ResetUpload() {
    if (relay_ == nullptr || (relay_closed_ & kut::kIncomingDirection)) return;
    nested_session_->DestroyBidirectionalStream(relay_id_, kut::kReset, "edge reset", kut::kIncomingDirection,
                                                kut::DestroyStreamOption::Normal());
    relay_closed_ |= kut::kIncomingDirection;
    if (relay_closed_ == kut::kBothDirections) relay_ = nullptr;
  }
  // Reads at most `most` bytes of what the relayed stream kept while reads were held and passes them upstream.
  // Returns how many it read.
  size_t TakeHeld(size_t most) {
    if (relay_ == nullptr || (relay_closed_ & kut::kIncomingDirection)) return 0;
    TakeCredit();
    if (CreditLeft() != 0) return 0;
    std::vector<memory::MemSlice> held;
    relay_->ReadStreamData(&held, most);
    size_t taken = 0;
    for (const memory::MemSlice& block : held) {
      WriteUpstream(block.data(), block.length());
      taken += block.length();
    }
    return taken;
  }
  void OnBidirectionalStreamClosedWithDetail(kut::StreamInterface* stream, const CloseDetail& detail) override {
    if (stream == nullptr || stream->stream_id() != relay_id_) return;
    relay_closed_ |= detail.closed;
    if (relay_closed_ == kut::kBothDirections) relay_ = nullptr;
    // kut tells a normal end once the edge read every byte before it; any other end of the upload is a failure.
    if (detail.closed & kut::kIncomingDirection) {
      if (detail.complete) {
        client_write_closed_ = true;
        ShutdownUpstreamWhenDrained();
      } else {
        FailUpload();
      }
    }
    MarkFinishedWhenDone();
  }
  void OnIncomingStreamCreated(kut::StreamInterface*) override {}
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  // kut has closed the relayed stream, but for an upload the client ended normally whose bytes the edge has not all
  // read yet: that half stays readable to its end.
  void OnSessionClosed(kut::SessionInterface*, kut::Source, kut::ErrorCode, const std::string&) override {
    session_ended_ = true;
    Finish();
  }
  void OnIncomingStreamClosed(kut::StreamInterface*) override {}
  void OnOutgoingStreamClosed(kut::StreamInterface*) override {}

  Link* link() const { return link_; }

 private:
  // The streams live on in their sessions after the connection is dropped: what they call back does nothing then.
  kut::IncomingStreamVisitor WhileAlive(std::function<void(const memory::MemSlice&)> read) {
    std::weak_ptr<void> alive = alive_;
    return kut::IncomingStreamVisitor([alive, read = std::move(read)](const memory::MemSlice& block) {
      if (!alive.expired()) read(block);
      return true;
    });
  }

  static void OnUpstreamRead(bufferevent* bev, void* self) {
    auto* c = static_cast<Connection*>(self);
    TurnScope turn(c->server_->owner_);
    evbuffer* input = bufferevent_get_input(bev);
    size_t length = evbuffer_get_length(input);
    std::string bytes(length, '\0');
    evbuffer_remove(input, &bytes[0], length);
    c->to_client_ += bytes;
    c->PumpToClient();
  }
  static void OnUpstreamWrite(bufferevent*, void* self) {
    auto* c = static_cast<Connection*>(self);
    TurnScope turn(c->server_->owner_);
    c->ShutdownUpstreamWhenDrained();
  }
  static void OnUpstreamEvent(bufferevent* bev, short events, void* self) {
    auto* c = static_cast<Connection*>(self);
    TurnScope turn(c->server_->owner_);
    // Read before anything else can overwrite it: why a dial failed.
    const int error = EVUTIL_SOCKET_ERROR();
    if (!c->connected_ && c->server_->owner_->dials_held_) {
      c->held_dial_ = {events, error};
      return;
    }
    c->OnUpstreamEvent(bev, events, error);
  }
  // What the dial came to while dials were held is seen now.
  void SeeHeldDial() {
    if (held_dial_.first == 0 || bev_ == nullptr) return;
    const std::pair<short, int> seen = held_dial_;
    held_dial_ = {0, 0};
    OnUpstreamEvent(bev_, seen.first, seen.second);
  }
  void OnUpstreamEvent(bufferevent* bev, short events, int error) {
    Connection* c = this;
    if (events & BEV_EVENT_CONNECTED) {
      c->Reached(bev);
      bufferevent_enable(bev, EV_READ | EV_WRITE);
      return;
    }
    if (events & BEV_EVENT_ERROR) c->upstream_failed_ = true;
    if (!c->connected_ && (events & BEV_EVENT_ERROR) && error == ECONNRESET) {
      // The origin accepted, then reset before the dial's completion was seen: it was reached, and its reset goes on
      // to the client like any other, not as a refusal.
      c->Reached(bev);
    }
    if (c->connected_ && (events & BEV_EVENT_WRITING)) {
      // The failed write took the socket's error: the read side still hands over what came before it, then sees a
      // plain end, which the failure noted here tells apart.
      c->upstream_failed_ = true;
      return;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
      if (!c->connected_) {
        constexpr uint32_t kRefused = 2;
        c->connected_ = true;
        c->Answer(kRefused);
      }
      c->upstream_eof_ = true;
      bufferevent_disable(bev, EV_READ);
      c->PumpToClient();
      c->server_->ScheduleTick();
    }
  }
  // The upstream connected: counted, and the client's connect answered.
  void Reached(bufferevent* bev) {
    connected_ = true;
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(bufferevent_getfd(bev), reinterpret_cast<sockaddr*>(&local), &size);
    {
      std::lock_guard<std::mutex> lock(server_->owner_->mutex_);
      server_->owner_->upstream_ports_.push_back(ntohs(local.sin_port));
      ++server_->owner_->relayed_;
    }
    Answer(0);
  }
  void PumpToClient() {
    while (DownloadOpen() && !to_client_.empty() && !download_reset_) {
      // A write larger than the room the stream has left is refused whole: take what fits (0 means no limit known).
      size_t chunk = std::min<size_t>(to_client_.size(), kRelayChunk);
      if (reset_after_ != 0) chunk = std::min<uint64_t>(chunk, reset_after_ - handed_);
      const size_t room = relay_->GetAvailableSendBuffer();
      if (room != 0 && room < chunk) chunk = room;
      kut::SendResult result = relay_->SendStreamData(memory::MemSliceSpan(to_client_.data(), chunk), 0, 4, 0);
      size_t taken = 0;
      switch (kut::SendStatusOf(result)) {
        case kut::kSendTaken:
          taken = chunk;
          break;
        case kut::kSendTruncated:
          taken = kut::SendBytesOf(result);
          break;
        default:
          break;
      }
      to_client_.erase(0, taken);
      handed_ += taken;
      if (reset_after_ != 0 && handed_ >= reset_after_) {
        ResetDownload();
        break;
      }
      if (taken == 0) {
        std::weak_ptr<void> alive = alive_;
        relay_->RegisterOutgoingStreamVisitor(
            [this, alive](size_t) {
              if (!alive.expired()) PumpToClient();
            },
            kut::kTriggerOnce);
        break;
      }
    }
    if (bev_ != nullptr && !upstream_eof_ && !download_reset_) {
      if (to_client_.size() > kPendingHigh) bufferevent_disable(bev_, EV_READ);
      if (to_client_.size() < kPendingLow) bufferevent_enable(bev_, EV_READ);
    }
    if (DownloadOpen() && to_client_.empty() && upstream_eof_ && !fin_sent_) {
      if (!upstream_failed_) {
        EndDownload();
      } else if (!reset_pending_) {
        // An upstream's error is passed on as one: after every byte it sent before it, as TCP delivers them.
        reset_pending_ = true;
        server_->ScheduleTick();
      }
    }
  }
  // The upstream's end, after every byte: the download ends normally, then the relay ends as scripted.
  void EndDownload() {
    fin_sent_ = true;
    const kut::Direction ending = end_ == RelayEnd::kBothWays ? kut::kBothDirections : kut::kOutgoingDirection;
    nested_session_->DestroyBidirectionalStream(relay_id_, kut::kNoError, "upstream closed", ending,
                                                kut::DestroyStreamOption::Normal());
    // The session does not report a close asked for here; the pair is gone once both directions are.
    relay_closed_ |= ending;
    if (relay_closed_ == kut::kBothDirections) relay_ = nullptr;
    switch (end_) {
      case RelayEnd::kDownload:
      case RelayEnd::kBothWays:
        break;
      case RelayEnd::kSessionClose:
        // The pair goes with the close; its sending half stays readable for the progress until the close is over.
        closing_relay_ = static_cast<kut::BidirectionalStream*>(relay_)->outgoing();
        relay_ = nullptr;
        closing_session_ = true;
        session_ended_ = true;
        nested_session_->CloseSession(kut::kNoError, "edge done", time::Time::Delta::FromMicroseconds(-1));
        server_->ScheduleTick();
        break;
      case RelayEnd::kSessionCloseWhenAcknowledged:
      case RelayEnd::kTunnelCloseWhenAcknowledged:
      case RelayEnd::kDuplicateEarlyFrame:
      case RelayEnd::kDuplicateLastFrame:
      case RelayEnd::kFramePastTheEnd:
        awaits_acknowledgement_ = true;
        server_->ScheduleTick();
        break;
    }
    MarkFinishedWhenDone();
  }
  // The upstream failed part way: the download direction is reset, the upload direction stays open.
  void ResetDownload() {
    if (bev_ != nullptr) bufferevent_disable(bev_, EV_READ);
    ResetDownloadDirection("upstream failed");
    scripted_end_done_ = true;
    server_->ScheduleTick();
  }
  void ResetDownloadDirection(const char* reason) {
    download_reset_ = true;
    fin_sent_ = true;
    to_client_.clear();
    nested_session_->DestroyBidirectionalStream(relay_id_, kut::kReset, reason, kut::kOutgoingDirection,
                                                kut::DestroyStreamOption::Normal());
    relay_closed_ |= kut::kOutgoingDirection;
    if (relay_closed_ == kut::kBothDirections) relay_ = nullptr;
  }
  bool DownloadOpen() const { return relay_ != nullptr && !(relay_closed_ & kut::kOutgoingDirection); }
  // The relayed stream's receiving half while the upload has not ended at the edge: it takes bytes in, or hands over
  // what came before the client's normal end.
  const kut::StreamBase* Receiving() const {
    if (relay_ == nullptr || (relay_closed_ & kut::kIncomingDirection)) return nullptr;
    return static_cast<kut::BidirectionalStream*>(relay_)->incoming();
  }
  // The upload is over at the edge: read to its normal end and written out to the upstream, which was then shut; or
  // ended otherwise. Also when no stream was relayed.
  bool UploadSettled() const {
    if (relay_id_ == 0xFFFF) return true;
    if (!(relay_closed_ & kut::kIncomingDirection)) return false;
    return !client_write_closed_ || upstream_failed_ || upstream_shut_;
  }
  // The tunnel is gone for good: an upload whose normal end has not come can never end so, and fails.
  void LetTunnelGo() {
    const kut::StreamBase* receiving = Receiving();
    if (receiving != nullptr && !receiving->draining_received()) {
      nested_session_->DestroyBidirectionalStream(relay_id_, kut::kReset, "tunnel closed", kut::kIncomingDirection,
                                                  kut::DestroyStreamOption::Normal());
      relay_closed_ |= kut::kIncomingDirection;
      if (relay_closed_ == kut::kBothDirections) relay_ = nullptr;
      FailUpload();
    }
    Finish();
  }
  // The client's upload ended with an error or was cut: the upstream is reset at once, as a relay passes a reset on,
  // and the download, which can get nothing more from it, is reset on the next turn (kut may be on the stack here).
  void FailUpload() {
    if (upload_failed_) return;
    upload_failed_ = true;
    CloseUpstream();
    download_to_reset_ = true;
    server_->ScheduleTick();
  }
  // Closes the upstream socket: with a reset unless the client's upload ended normally and the socket was shut, or the
  // upstream failed first. Also while this thread has not seen the dial complete: the origin may have accepted it
  // already, and a plain close would end its connection as if the client had finished.
  void CloseUpstream() {
    if (bev_ == nullptr) return;
    if (!upstream_shut_ && !upstream_failed_) {
      const linger reset{1, 0};
      setsockopt(bufferevent_getfd(bev_), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    bufferevent_free(bev_);
    bev_ = nullptr;
  }
  uint64_t CreditLeft() const { return credit_ - credit_taken_; }
  // Takes in and drops what came of the client's credit.
  void TakeCredit() {
    if (CreditLeft() == 0 || relay_ == nullptr || (relay_closed_ & kut::kIncomingDirection)) return;
    std::vector<memory::MemSlice> dropped;
    relay_->ReadStreamData(&dropped, CreditLeft());
    for (const memory::MemSlice& block : dropped) credit_taken_ += block.length();
  }
  bool Duplicates() const {
    return end_ == RelayEnd::kDuplicateEarlyFrame || end_ == RelayEnd::kDuplicateLastFrame ||
           end_ == RelayEnd::kFramePastTheEnd;
  }
  // The relayed stream's sending half, also while a graceful close winds it down.
  const kut::StreamBase* Sending() const {
    if (relay_ != nullptr) return static_cast<kut::BidirectionalStream*>(relay_)->outgoing();
    return closing_relay_.get();
  }
  // Every byte of the download and its end are acknowledged: the relayed stream's send side was let go.
  bool EndAcknowledged() const {
    return nested_session_ && static_cast<kut::Session*>(nested_session_.get())->closing_outgoing_count() == 0;
  }
  // Bytes for the upstream go out at once when nothing is queued before them; only what the socket does not take
  // waits in the bufferevent for its write event.
  void WriteUpstream(const void* data, size_t length) {
    upload_read_ += length;
    // A failed upstream takes nothing more.
    if (bev_ == nullptr || upstream_failed_) return;
    const char* bytes = static_cast<const char*>(data);
    if (connected_ && evbuffer_get_length(bufferevent_get_output(bev_)) == 0) {
      ssize_t sent = send(bufferevent_getfd(bev_), bytes, length, MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // This send took the socket's error (the upstream's reset): the read that comes next sees only a plain end,
        // which must not end the download normally.
        upstream_failed_ = true;
        return;
      }
      if (sent > 0) {
        bytes += sent;
        length -= static_cast<size_t>(sent);
      }
    }
    if (length > 0) bufferevent_write(bev_, bytes, length);
  }
  void ShutdownUpstreamWhenDrained() {
    if (!client_write_closed_ || upstream_shut_ || bev_ == nullptr) return;
    if (evbuffer_get_length(bufferevent_get_output(bev_)) != 0) return;
    upstream_shut_ = true;
    shutdown(bufferevent_getfd(bev_), SHUT_WR);
    MarkFinishedWhenDone();
    // A connection that was over while the upstream still took bytes may go now.
    server_->ScheduleTick();
  }
  // Both ends of the relay are over: the stream is closed both ways, and the upstream ended and was shut or the upload
  // failed.
  void MarkFinishedWhenDone() {
    if (relay_closed_ == kut::kBothDirections && (upload_failed_ || (upstream_eof_ && upstream_shut_))) Finish();
  }
  void Finish() {
    if (finished_) return;
    finished_ = true;
    server_->ScheduleTick();
  }

  Server* server_;
  Link* link_;
  uint64_t number_;
  uint32_t chain_id_;
  uint64_t opid_;
  const RelayEnd end_;
  const uint64_t reset_after_;
  const bool close_before_data_;
  const bool spend_credit_;
  // When the connect was answered, on kut's clock; the client's credit, and what of it was taken.
  int64_t answered_ms_ = 0;
  uint64_t credit_ = 0;
  uint64_t credit_taken_ = 0;
  std::string client_meta_;
  std::string server_meta_;
  bufferevent* bev_ = nullptr;
  kut::StreamInterface* outer_ = nullptr;
  uint16_t outer_id_ = 0;
  uint8_t outer_closed_ = 0;
  transport::KutNetworkUniversal* network_ = nullptr;
  kut::SessionBuilderInterface::Ptr nested_builder_;
  kut::SessionInterfacePtr nested_session_;
  kut::StreamInterface* relay_ = nullptr;
  // Held while the nested session closes gracefully; let go before the session.
  kut::scoped_refptr<kut::StreamBase> closing_relay_;
  uint16_t relay_id_ = 0xFFFF;
  // The id the frames of the relayed stream's sending half carry.
  uint16_t relay_out_id_ = 0xFFFF;
  std::string to_client_;
  bool connected_ = false;
  bool upstream_eof_ = false;
  bool upstream_failed_ = false;
  bool client_write_closed_ = false;
  bool upstream_shut_ = false;
  bool fin_sent_ = false;
  bool download_reset_ = false;
  bool awaits_acknowledgement_ = false;
  bool closing_session_ = false;
  bool scripted_end_done_ = false;
  bool upload_failed_ = false;
  bool download_to_reset_ = false;
  // The upstream failed after its last byte was handed over: the download is reset once the client acknowledged it.
  bool reset_pending_ = false;
  bool session_ended_ = false;
  bool tunnel_lost_ = false;
  uint64_t handed_ = 0;
  // Bytes of the upload the edge read from the relayed stream.
  uint64_t upload_read_ = 0;
  uint8_t relay_closed_ = 0;
  bool finished_ = false;
  // Held reads are being let go a step a turn: what arrives waits behind what was held.
  bool releasing_ = false;
  // The events and error of the dial's end while dials are held; no events while none waits.
  std::pair<short, int> held_dial_{0, 0};
  // Expires with the connection; its stream visitors hold it weakly. Everything runs on the edge's thread.
  const std::shared_ptr<void> alive_ = std::make_shared<bool>(true);

  friend class Server;
};

EdgePeer::Server::Server(EdgePeer* owner, std::shared_ptr<transport::TransportDelegateInterface> delegate,
                         event_base* base)
    : owner_(owner),
      delegate_(std::move(delegate)),
      base_(base),
      factory_(std::make_unique<kut::DefaultStreamFactory>(nullptr)) {
  static const TestLeaf leaf = TestCa::Shared().Issue(
      {"127-0-0-1.edge.kelto.net", {"DNS:127-0-0-1.edge.kelto.net", "IP:127.0.0.1"}});
  auto network = std::make_unique<EdgeUdpNetwork>(*delegate_, [owner] { owner->NoteTurn(); });
  port_ = network->port();
  socket_fd_ = network->fd();
  if (port_ == 0) return;
  kut::KutConfig config;
  config.crypto_config.emplace(kut::KutConfig::CryptoConfig());
  config.proof_source_config.certificates.push_back({leaf.cert_pem + TestCa::Shared().cert_pem(), leaf.key_pem});
  builder_ = kut::SessionBuilderInterface::Create(std::make_unique<transport::KutPlatform>(delegate_),
                                                  std::move(network), factory_.get(), this, &config, nullptr,
                                                  kut::CertHolder::SharedInstance(), nullptr, nullptr,
                                                  kut::kMultiConnectionMode);
  if (!builder_) port_ = 0;
  tick_ = evtimer_new(base_, [](evutil_socket_t, short, void* self) { static_cast<Server*>(self)->Tick(); }, this);
  pace_ = evtimer_new(base_, [](evutil_socket_t, short, void* self) { static_cast<Server*>(self)->Pace(); }, this);
  release_ =
      evtimer_new(base_, [](evutil_socket_t, short, void* self) { static_cast<Server*>(self)->Release(); }, this);
}

EdgePeer::Server::~Server() {
  if (tick_ != nullptr) event_free(tick_);
  if (pace_ != nullptr) event_free(pace_);
  if (release_ != nullptr) event_free(release_);
  connections_.clear();
  links_.clear();
  builder_.reset();
}

void EdgePeer::Server::ScheduleTick() {
  if (tick_ == nullptr || evtimer_pending(tick_, nullptr)) return;
  const timeval now{0, 0};
  evtimer_add(tick_, &now);
}

void EdgePeer::Server::Tick() {
  TurnScope turn(owner_);
  bool waiting = false;
  for (auto& connection : connections_) {
    waiting |= connection->Tick();
    owner_->NoteEnds(*connection);
  }
  DropFinished();
  if (!waiting || tick_ == nullptr) return;
  const timeval soon{0, kTickUs};
  evtimer_add(tick_, &soon);
}

void EdgePeer::Server::Pace() {
  TurnScope turn(owner_);
  const uint64_t rate = owner_->read_rate_;
  if (rate == 0 || pace_ == nullptr) return;
  for (auto& connection : connections_) {
    if (!owner_->ReadsHeld(connection->chain_id())) {
      connection->TakeHeld(static_cast<size_t>(rate * kPaceMs / 1000));
    }
  }
  const timeval later{0, kPaceMs * 1000};
  evtimer_add(pace_, &later);
}

void EdgePeer::Server::LetGo(uint32_t chain_id, bool every_chain) {
  for (auto& connection : connections_) {
    if (every_chain || connection->chain_id() == chain_id) connection->releasing_ = true;
  }
  Release();
}

void EdgePeer::Server::Release() {
  TurnScope turn(owner_);
  const size_t step = owner_->release_step_ == 0 ? SIZE_MAX : owner_->release_step_.load();
  bool more = false;
  for (auto& connection : connections_) {
    if (!connection->releasing_) continue;
    // Held again meanwhile: the hold keeps it.
    if (owner_->ReadsHeld(connection->chain_id()) || connection->TakeHeld(step) < step) {
      connection->releasing_ = false;
    } else {
      more = true;
    }
  }
  if (!more || release_ == nullptr) return;
  const timeval now{0, 0};
  evtimer_add(release_, &now);
}

void EdgePeer::Server::OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>& data) {
  if (!session) return;
  PJoinDDDClientReq join;
  EdgeJoinScript script;
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    if (Unpacked(reinterpret_cast<const char*>(data.data()), data.size(), &join)) owner_->joins_.push_back(join);
    script = owner_->join_;
  }
  links_.push_back(std::make_unique<Link>(this, std::move(session)));
  if (script.silent) return;
  PJoinDDDClientRes answer;
  answer.code = script.code;
  answer.server_ts = script.server_ts;
  if (script.held) {
    links_.back()->held_answer_ = Packed(answer);
    return;
  }
  links_.back()->OpenControl(Packed(answer));
}

void EdgePeer::Server::DropFinished() {
  for (auto& connection : connections_) {
    // Taken before it goes: a test may ask after the connection is gone.
    if (connection->Finished()) owner_->NoteEnds(*connection);
  }
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::unique_ptr<Connection>& c) { return c->Finished(); }),
                     connections_.end());
  links_.erase(std::remove_if(links_.begin(), links_.end(),
                              [this](const std::unique_ptr<Link>& link) {
                                if (!link->closed_) return false;
                                for (auto& connection : connections_) {
                                  if (connection->link() == link.get()) return false;
                                }
                                return true;
                              }),
               links_.end());
}

void EdgePeer::Server::SeeHeldDials() {
  TurnScope turn(owner_);
  for (auto& connection : connections_) connection->SeeHeldDial();
}

void EdgePeer::Server::OnConnectRequest(Link* link, const PConnectDDDClientReq& request) {
  DropFinished();
  uint32_t code = 0;
  Upstream upstream;
  bool known = false;
  RelayEnd end = RelayEnd::kDownload;
  uint64_t reset_after = 0;
  bool close_before_data = false;
  bool spend_credit = false;
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->connects_.push_back(request);
    code = owner_->connect_code_;
    end = owner_->relay_end_;
    reset_after = owner_->reset_download_after_;
    close_before_data = owner_->close_session_before_data_;
    spend_credit = owner_->spend_client_credit_;
    auto it = owner_->chains_.find(request.chain_id);
    known = it != owner_->chains_.end();
    if (known) upstream = it->second;
  }
  connections_.push_back(
      std::make_unique<Connection>(this, link, next_++, request, end, reset_after, close_before_data, spend_credit));
  Connection* connection = connections_.back().get();
  if (code != 0) {
    connection->Answer(code);
    return;
  }
  // An unknown chain or an upstream that cannot be dialled is refused.
  constexpr uint32_t kRefused = 2;
  if (!known || !connection->StartUpstream(upstream)) connection->Answer(kRefused);
}

void EdgePeer::Server::OnDataStream(Link* link, kut::StreamInterface* stream) {
  const std::string meta(stream->meta().begin(), stream->meta().end());
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    owner_->data_metas_.push_back(meta);
  }
  for (auto& connection : connections_) {
    if (connection->client_meta() == meta && (!connection->attached() || connection->link() != link)) {
      connection->Attach(link, stream);
      return;
    }
  }
}

void EdgePeer::Server::OnDataStreamClosed(Link* link, uint32_t stream, uint8_t directions, bool deliberate,
                                          bool reset) {
  for (auto& connection : connections_) {
    if (connection->link() != link) continue;
    if (!connection->attached()) {
      if (stream == kAllStreams) connection->OnLinkLost();
    } else if (stream == kAllStreams || connection->outer_id() == stream) {
      connection->OnOuterClosed(directions, deliberate, reset);
    }
  }
}

void EdgePeer::Server::CloseDataStreams() {
  for (auto& connection : connections_) connection->CloseOuter();
}

void EdgePeer::Server::KillLinks() {
  for (auto& link : links_) {
    if (!link->closed_) link->session_->CloseSession(kut::kReset, "edge killed", time::Time::Delta::Zero());
    link->closed_ = true;
    OnDataStreamClosed(link.get(), kAllStreams, kut::kBothDirections, false);
  }
}

EdgePeer::EdgePeer() {
  loop_ = rte_runloop_create(nullptr);
  if (loop_ == nullptr) return;
  rte_facility_default_config_t config{};
  config.appid = "edge";
  table_ = rte_facility_delegate_create_default(loop_, &config);
  delegate_ = std::make_shared<transport::TransportDelegateInteropImpl>(table_);
  thread_ = std::thread([this] { rte_runloop_run(loop_); });
  Call([this] {
    server_ = std::make_unique<Server>(this, delegate_, static_cast<event_base*>(rte_runloop_get_raw(loop_)));
    port_ = server_->port();
  });
}

EdgePeer::~EdgePeer() {
  if (loop_ == nullptr) return;
  // Posted, not called: the join waits for both whatever the load, and the server goes on its own thread.
  PostOnLoop(loop_, [this] { server_.reset(); });
  if (!PostOnLoop(loop_, [this] { rte_runloop_stop(loop_); })) rte_runloop_stop(loop_);
  if (thread_.joinable()) thread_.join();
  delegate_.reset();
  rte_facility_delegate_destroy(table_);
  rte_runloop_destroy(loop_);
}

void EdgePeer::Call(std::function<void()> task) {
  if (loop_ == nullptr) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    task();
    return;
  }
  CallOnLoop(loop_, std::move(task), std::chrono::milliseconds(kCallWaitMs));
}

void EdgePeer::set_chain(uint32_t chain_id, const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  chains_[chain_id] = Upstream{host, port};
}

void EdgePeer::set_join(const EdgeJoinScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  join_ = script;
}

void EdgePeer::set_relay_end(RelayEnd end) {
  std::lock_guard<std::mutex> lock(mutex_);
  relay_end_ = end;
}

void EdgePeer::set_reset_download_after(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  reset_download_after_ = bytes;
}

void EdgePeer::set_close_session_before_data(bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_session_before_data_ = close;
}

void EdgePeer::set_spend_client_credit(bool spend) {
  std::lock_guard<std::mutex> lock(mutex_);
  spend_client_credit_ = spend;
}

void EdgePeer::set_connect_code(uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  connect_code_ = code;
}

void EdgePeer::hold_reads(bool hold) {
  hold_reads_ = hold;
  if (hold || read_rate_ != 0) return;
  Call([this] {
    if (server_) server_->LetGo(0, true);
  });
}

void EdgePeer::hold_chain_reads(uint32_t chain_id, bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold) {
      held_chains_.insert(chain_id);
    } else {
      held_chains_.erase(chain_id);
    }
  }
  if (hold || hold_reads_ || read_rate_ != 0) return;
  Call([this, chain_id] {
    if (server_) server_->LetGo(chain_id, false);
  });
}

bool EdgePeer::ReadsHeld(uint32_t chain_id) {
  if (hold_reads_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return held_chains_.count(chain_id) != 0;
}

void EdgePeer::read_held(uint64_t connection, size_t bytes) {
  Call([this, connection, bytes] {
    if (!server_) return;
    for (auto& held : server_->connections_) {
      if (held->number() == connection) held->TakeHeld(bytes);
    }
  });
}

void EdgePeer::await_upstream_end_on_dial(bool await) { await_upstream_end_on_dial_ = await; }

void EdgePeer::hold_dials(bool hold) {
  dials_held_ = hold;
  if (hold) return;
  Call([this] {
    if (server_) server_->SeeHeldDials();
  });
}

void EdgePeer::set_release_step(size_t bytes) { release_step_ = bytes; }

void EdgePeer::set_read_rate(uint64_t bytes_per_second) {
  read_rate_ = bytes_per_second;
  if (bytes_per_second == 0) {
    hold_reads(hold_reads_);
    return;
  }
  Call([this] {
    if (server_ && server_->pace_ != nullptr && !evtimer_pending(server_->pace_, nullptr)) server_->Pace();
  });
}

void EdgePeer::close_data_streams() {
  Call([this] {
    if (server_) server_->CloseDataStreams();
  });
}

void EdgePeer::reset_uploads() {
  Call([this] {
    if (!server_) return;
    for (auto& connection : server_->connections_) connection->ResetUpload();
  });
}

void EdgePeer::kill_links() {
  Call([this] {
    if (server_) server_->KillLinks();
  });
}

void EdgePeer::send_control(const std::string& bytes) {
  Call([this, bytes] {
    if (!server_) return;
    for (auto& link : server_->links_) {
      if (!link->closed_ && link->control_ != nullptr) SendAll(link->control_, bytes);
    }
  });
}

void EdgePeer::Stalled(const std::function<void()>& during) { Call(during); }

bool EdgePeer::AwaitDatagram(std::chrono::milliseconds bound) {
  return server_ && AwaitEvents(server_->socket_fd(), POLLIN, bound);
}

bool EdgePeer::AwaitUpstreamEnd(std::chrono::milliseconds bound) {
  if (!server_ || server_->connections_.empty()) return false;
  return AwaitEvents(server_->connections_.back()->upstream_fd(), POLLRDHUP, bound);
}

void EdgePeer::answer_held_joins() {
  Call([this] {
    if (!server_) return;
    for (auto& link : server_->links_) {
      if (link->held_answer_.empty() || link->closed_) continue;
      link->OpenControl(link->held_answer_);
      link->held_answer_.clear();
    }
  });
}

bool EdgePeer::AwaitOnThread(const std::function<bool()>& met, std::chrono::milliseconds bound,
                             std::chrono::milliseconds look_every) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    uint64_t seen = turns();
    bool done = false;
    Call([&] { done = server_ && met(); });
    if (done) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    AwaitTurn(seen, std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), look_every));
  }
}

bool EdgePeer::AwaitJoinAnswerSent(std::chrono::milliseconds bound) {
  // The session sends from its own alarms, which are no turn of the edge: looked at again at least every 10 ms.
  return AwaitOnThread([this] { return !server_->links_.empty() && server_->links_.back()->AnswerSent(); }, bound,
                       std::chrono::milliseconds(10));
}

bool EdgePeer::AwaitHeldDial(std::chrono::milliseconds bound) {
  // The dial's end is a turn of the edge.
  return AwaitOnThread(
      [this] { return !server_->connections_.empty() && server_->connections_.back()->DialHeld(); }, bound, bound);
}

std::vector<zeb::protocol::PJoinDDDClientReq> EdgePeer::joins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joins_;
}

std::vector<zeb::protocol::PConnectDDDClientReq> EdgePeer::connects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

std::vector<zeb::protocol::PJoinDDDServerReqV2> EdgePeer::server_joins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_joins_;
}

void EdgePeer::NoteTunnelEnd(const std::string& meta, bool reset) {
  // The data stream's meta names its connection, which may be gone already.
  const size_t prefix = strlen(kClientMetaPrefix);
  if (meta.compare(0, prefix, kClientMetaPrefix) != 0) return;
  const uint64_t connection = std::strtoull(meta.c_str() + prefix, nullptr, 10);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const TunnelEnd& end : tunnel_ends_) {
    if (end.connection == connection) return;
  }
  tunnel_ends_.push_back({connection, reset});
}

std::vector<EdgePeer::TunnelEnd> EdgePeer::tunnel_ends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnel_ends_;
}

std::vector<uint16_t> EdgePeer::upstream_ports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upstream_ports_;
}

size_t EdgePeer::relayed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relayed_;
}

void EdgePeer::NoteEnds(const Connection& connection) {
  if (connection.AcknowledgedEnd()) {
    newest_acknowledged_end_ = std::max(newest_acknowledged_end_, connection.number());
  }
  // Counted from the turn that did it, not from the tick after: a client may already have met it.
  if (connection.ScriptedEndDone()) newest_scripted_end_ = std::max(newest_scripted_end_, connection.number());
}

EdgePeer::RelayProgress EdgePeer::relay_progress() {
  RelayProgress progress;
  Call([this, &progress] {
    if (!server_) return;
    progress.connection = server_->next_ - 1;
    for (auto& connection : server_->connections_) {
      NoteEnds(*connection);
      if (connection->number() != progress.connection) continue;
      progress.held = true;
      progress.acknowledged = connection->AcknowledgedBytes();
      progress.waits_for_client = connection->WaitsForClient();
      progress.link_datagrams = connection->LinkDatagrams();
    }
    progress.newest_acknowledged_end = newest_acknowledged_end_;
    progress.newest_scripted_end = newest_scripted_end_;
  });
  return progress;
}

bool EdgePeer::uploads(std::vector<UploadState>* states) {
  states->clear();
  bool answered = false;
  Call([this, states, &answered] {
    answered = true;
    if (!server_) return;
    for (auto& connection : server_->connections_) {
      states->push_back({connection->number(), connection->UploadReceived(), connection->UnreadBytes(),
                         connection->UploadEndArrived(), connection->TunnelEnded(), connection->credit(),
                         connection->credit_taken()});
    }
  });
  return answered;
}

EdgePeer::UploadState EdgePeer::AwaitUpload(uint64_t connection, const std::function<bool(const UploadState&)>& ready,
                                             std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  UploadState state;
  for (;;) {
    const uint64_t seen = turns();
    std::vector<UploadState> states;
    if (uploads(&states)) {
      for (const UploadState& upload : states) {
        if (upload.connection == connection) state = upload;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((state.connection == connection && ready(state)) || left.count() <= 0) return state;
    AwaitTurn(seen, std::min(left, std::chrono::milliseconds(100)));
  }
}

size_t EdgePeer::live_connections() {
  size_t live = 0;
  Call([this, &live] {
    if (!server_) return;
    server_->DropFinished();
    live = server_->connections_.size();
  });
  return live;
}

size_t EdgePeer::live_links() {
  size_t live = 0;
  Call([this, &live] {
    if (!server_) return;
    server_->DropFinished();
    live = server_->links_.size();
  });
  return live;
}

std::vector<std::string> EdgePeer::data_stream_metas() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_metas_;
}

uint64_t EdgePeer::turns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return turns_;
}

bool EdgePeer::AwaitTurn(uint64_t seen, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return turned_.wait_for(lock, bound, [&] { return turns_ != seen; });
}

void EdgePeer::NoteTurn() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++turns_;
  }
  turned_.notify_all();
}

}  // namespace kelto::testing

#pragma once

// A facility loop with a transport helper, a kut echo server on it, and a recording observer.

#include <memory>
#include <string>
#include <vector>

#include "engine/kut/stream/flow_controller.h"
#include "engine/kut/stream/stream_base.h"
#include "engine/transport/kut_transport.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/transport_delegate_interop.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/kut_echo_server.h"
#include "testing/engine/test_ca.h"
#include "tests/engine/transport/transport_test_support.h"

namespace kelto {
namespace testing {

// Shows a kut transport's outgoing stream. Call on the transport's loop thread.
class KutTransportPeer {
 public:
  // The stream everything sent travels on; null before the first send.
  static kut::StreamBase* Outgoing(transport::INetworkTransport* kut) {
    return static_cast<kut::StreamBase*>(static_cast<transport::KutTransport*>(kut)->outgoing_);
  }
};

}  // namespace testing
namespace transport {
namespace testsupport {

// Whether a stream whose peer reads nothing, given `taken` bytes in all, stays as full as it is: the peer's flow
// control window is spent (the writer holds bytes it will not send) and every byte that went out is acknowledged
// (none in flight, none lost waiting to go again). Then no ack frees room and no window update comes until the peer
// reads. Before that a full stream is full only for now, however often it refused: acks of the bytes in flight free
// room, the more the longer the round trip (which also enlarges the window a stream starts with).
inline bool FullForGood(const kut::StreamBase& stream, uint64_t taken) {
  const kut::FlowController* flow = stream.flow_controller();
  if (stream.writer() == nullptr || flow == nullptr || stream.unsent_send_bytes() == 0) return false;
  kut::Priority priority;
  const uint64_t went_out = flow->send_window_offset() - flow->SendWindowSize();
  return taken - stream.unacked_send_bytes() == went_out && !stream.writer()->WillingToWrite(&priority);
}

// What a transport told its observer, in order.
class RecordingObserver : public INetworkTransportObserver {
 public:
  void OnConnect(INetworkTransport*, bool connected) override { events.push_back(connected ? "connect" : "nocon"); }
  void OnError(INetworkTransport*, TransportErrorType err) override { events.push_back("error " + std::to_string(err)); }
  int OnData(INetworkTransport* t, const char* data, size_t len) override {
    data_streams.push_back(t->current_stream_id());
    received.append(data, len);
    if (on_data) on_data(t);
    return static_cast<int>(len);
  }
  void OnStreamWritable(INetworkTransport*, uint16_t stream) override {
    events.push_back("writable " + std::to_string(stream));
  }
  void OnStreamReadable(INetworkTransport* t, uint16_t stream) override {
    events.push_back("readable " + std::to_string(stream));
    if (on_readable) on_readable(t, stream);
  }
  void OnStreamClosed(INetworkTransport*, uint16_t stream) override {
    events.push_back("closed " + std::to_string(stream));
    if (on_closed) on_closed(stream);
  }
  bool connected() const {
    for (auto& e : events) {
      if (e == "connect") return true;
    }
    return false;
  }
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (auto& e : events) n += e == event ? 1 : 0;
    return n;
  }

  std::vector<std::string> events;
  std::vector<uint16_t> data_streams;
  std::string received;
  std::function<void(INetworkTransport*)> on_data;
  std::function<void(INetworkTransport*, uint16_t)> on_readable;
  std::function<void(uint16_t)> on_closed;
};

// The client trusts the test authority as its on-premises root while the fixture lives.
class KutFixture : public FacilityFixture {
 public:
  // A local port range lets the facility hold several UDP sockets at once (0, 0: one ephemeral socket).
  explicit KutFixture(uint16_t range_min = 0, uint16_t range_max = 0)
      : FacilityFixture({}, range_min, range_max),
        delegate_(std::make_shared<TransportDelegateInteropImpl>(table())),
        helper_(std::make_unique<NetworkTransportHelper>(delegate_)) {
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA(kelto::testing::TestCa::Shared().cert_pem());
    rte_facility_default_config_t config{};
    config.appid = "server";
    server_table_ = rte_facility_delegate_create_default(loop(), &config);
    server_delegate_ = std::make_shared<TransportDelegateInteropImpl>(server_table_);
  }
  ~KutFixture() {
    server_delegate_.reset();
    rte_facility_delegate_destroy(server_table_);
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA("");
  }

  std::shared_ptr<TransportDelegateInterface> delegate() const { return delegate_; }
  // Facilities of their own for peers on the same loop, so they take no port of the client's.
  std::shared_ptr<TransportDelegateInterface> server_delegate() const { return server_delegate_; }
  NetworkTransportHelper* helper() const { return helper_.get(); }
  static commons::ip::sockaddr_t Loopback(uint16_t port) { return commons::ip::to_address("127.0.0.1", port); }

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  std::unique_ptr<NetworkTransportHelper> helper_;
  rte_facility_delegate_t* server_table_ = nullptr;
  std::shared_ptr<TransportDelegateInterface> server_delegate_;
};

// Bytes with no short period, so a piece missing or out of place shows.
inline std::string PatternedBytes(size_t size, char first) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + (i * 7 + i / 251) % 26);
  return bytes;
}

}  // namespace testsupport
}  // namespace transport
}  // namespace kelto

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/kut/network/connection.h"
#include "testing/engine/kut/test_platform.h"
#include "testing/engine/kut/test_session.h"
#include "testing/engine/lossy_relay.h"
#include "testing/engine/raw_udp_peer.h"
#include "tests/engine/kut_core/connection_test_support.h"

namespace kelto::kut {
namespace {

using testing::LossyRelay;
using testing::RawPeer;
using testing::TestPlatform;
using testing::UdpNetwork;

// Hands each datagram of the server's socket to the connection of the peer that sent it.
class PeerRouter : public NetworkInterface::EventCallback {
 public:
  void Add(uint16_t peer_port, Connection* connection) { routes_.push_back({peer_port, connection}); }
  void OnPacketReceived(NetworkInterface*, const NetworkAddress& self, const NetworkAddress& peer,
                        const memory::MemSliceSpan& datagram) override {
    for (const auto& [port, connection] : routes_) {
      if (peer != UdpNetwork::Loopback(port)) continue;
      memory::MemSlice bytes = datagram.size() == 1 ? datagram[0] : datagram.ToSingleBlock()[0];
      (connection->OnPacketReceived(self, peer, bytes) ? accepted_ : refused_)[connection] += 1;
    }
  }
  void OnPacketSent(NetworkInterface*, const NetworkAddress&, const NetworkAddress&,
                    const memory::MemSliceSpan&) override {}
  size_t accepted(Connection* connection) { return accepted_[connection]; }
  size_t refused(Connection* connection) { return refused_[connection]; }

 private:
  std::vector<std::pair<uint16_t, Connection*>> routes_;
  std::map<Connection*, size_t> accepted_;
  std::map<Connection*, size_t> refused_;
};

// Packet numbers a raw peer sends, from the server's first expected number on.
struct ReceiveOrderCase {
  const char* name;
  std::function<std::vector<uint32_t>(uint32_t first)> numbers;
  // Numbers the record holds once all are in: the window behind the largest keeps what it keeps.
  size_t held;
  // Bytes it may hold for them: a receive time per number, a block of bits per 4096 numbers or per lone number.
  size_t room;
};

void PrintTo(const ReceiveOrderCase& c, std::ostream* out) { *out << c.name; }

std::vector<uint32_t> Range(uint32_t first, uint32_t count, uint32_t stride) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back((first + i * stride) & PacketNumber::kMask);
  return out;
}

// A server with two connections on one socket: one to an honest client connection, one to a raw peer behind the
// relay that sends numbers in a hostile order. The honest one is served throughout. The datagrams go over real
// sockets, but the connections live on virtual time that moves a step per batch: however long a loaded machine takes
// to carry the sends, no receive time ages out while numbers below it are still to come.
class ReceiveOrderTest : public ::testing::TestWithParam<ReceiveOrderCase> {
 protected:
  static constexpr uint32_t kFirst = 200;
  static constexpr Time::Delta kStep = Time::Delta::FromMilliseconds(10);

  ReceiveOrderTest()
      : platform_(&scheduler_), network_(&platform_), relay_(network_.port(), LossyRelay::Options()),
        client_(&platform_) {}
  ~ReceiveOrderTest() override {
    for (Connection* connection : {honest_, hostile_}) {
      if (connection != nullptr) connection->Release();
    }
  }

  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    ASSERT_TRUE(relay_.Start());
    network_.RegisterEventCallback(&router_);
    hostile_ = Open(relay_.server_facing_port(), &hostile_session_);
    honest_ = Open(client_.network().port(), &honest_session_);
    client_.Open(kClient, kFirst, 500, network_.port());
  }

  Connection* Open(uint16_t peer_port, testing::TestSession* session) {
    Connection::InitialInfo info;
    info.self_initial_packet_number = 500;
    info.peer_initial_packet_number = kFirst;
    info.perspective = kServer;
    info.keep_statistics = true;
    auto writer = std::make_unique<testing::NetworkPacketWriter>(&network_, network_.address(),
                                                                 UdpNetwork::Loopback(peer_port));
    Connection* connection =
        Connection::Create(&platform_, info, std::move(writer), nullptr, session, session, &config_);
    session->Attach(connection);
    router_.Add(peer_port, connection);
    return connection;
  }

  // Sends the raw peer's datagrams, and one frame of the honest client per batch, until the server judged them; the
  // clock stands still meanwhile and moves a step after each batch.
  void Send(const std::vector<uint32_t>& numbers) {
    const size_t before = router_.accepted(hostile_) + router_.refused(hostile_);
    for (size_t at = 0; at < numbers.size(); at += 500) {
      const size_t end = std::min(numbers.size(), at + 500);
      for (size_t i = at; i < end; ++i) ASSERT_TRUE(peer_.SendTo(relay_.port(), StreamPacket(numbers[i], 3, "h")));
      client_.connection()->SendStreamData(testing::TestSession::MakeFrame(3, honest_frames_++, 100));
      ASSERT_TRUE(platform_.RunUntil(
          [&] { return router_.accepted(hostile_) + router_.refused(hostile_) >= before + end; }, 20000))
          << router_.accepted(hostile_) + router_.refused(hostile_) - before << " of " << end;
      scheduler_.AdvanceBy(kStep);
    }
  }

  // Runs the sockets until `done`, the clock moving a step for each 10 ms of the loop that leaves it undone; bounded
  // by 2000 steps.
  bool RunUntilStepping(const std::function<bool()>& done) {
    for (int step = 0; step < 2000; ++step) {
      if (platform_.RunUntil(done, 10)) return true;
      scheduler_.AdvanceBy(kStep);
    }
    return false;
  }

  KutConfig config_;
  testing::SimScheduler scheduler_;
  TestPlatform platform_;
  UdpNetwork network_;
  PeerRouter router_;
  LossyRelay relay_;
  RawPeer peer_;
  UdpEndpoint client_;
  testing::TestSession hostile_session_;
  testing::TestSession honest_session_;
  Connection* hostile_ = nullptr;
  Connection* honest_ = nullptr;
  uint32_t honest_frames_ = 0;
};

TEST_P(ReceiveOrderTest, EveryNumberIsTakenOnceInABoundedRecordAndTheHonestPeerIsServed) {
  const ReceiveOrderCase& c = GetParam();
  const std::vector<uint32_t> numbers = c.numbers(kFirst);
  Send(numbers);
  EXPECT_EQ(router_.accepted(hostile_), numbers.size());
  EXPECT_EQ(router_.refused(hostile_), 0u);
  EXPECT_EQ(hostile_session_.received_payloads.size(), numbers.size());
  const IncomingPacketStream& record = hostile_->incoming_stream();
  EXPECT_EQ(record.held(), c.held);
  EXPECT_LE(record.RoomBytes(), c.room);
  // Repeats of the numbers held are refused.
  std::vector<uint32_t> repeats;
  for (uint32_t p : numbers) {
    if (record.HasReceived(p) && repeats.size() < 50) repeats.push_back(p);
  }
  EXPECT_FALSE(repeats.empty());
  const size_t accepted = router_.accepted(hostile_);
  Send(repeats);
  EXPECT_EQ(router_.accepted(hostile_), accepted);
  EXPECT_EQ(router_.refused(hostile_), repeats.size());
  EXPECT_EQ(hostile_session_.received_payloads.size(), numbers.size());

  ASSERT_TRUE(RunUntilStepping([&] { return honest_session_.received.size() == honest_frames_; }))
      << honest_session_.received.size() << " of " << honest_frames_;
  EXPECT_EQ(router_.refused(honest_), 0u);
  EXPECT_TRUE(honest_session_.events.empty());
  EXPECT_TRUE(hostile_session_.events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    HostilePeers, ReceiveOrderTest,
    ::testing::Values(
        ReceiveOrderCase{"EvensThenOdds",
                         [](uint32_t first) {
                           std::vector<uint32_t> out = Range(first, 10000, 2);
                           std::vector<uint32_t> odds = Range(first + 1, 10000, 2);
                           out.insert(out.end(), odds.begin(), odds.end());
                           return out;
                         },
                         20000, 512 * 1024},
        ReceiveOrderCase{"Shuffled",
                         [](uint32_t first) {
                           std::vector<uint32_t> out = Range(first, 20000, 1);
                           std::shuffle(out.begin(), out.end(), std::mt19937(9));
                           return out;
                         },
                         20000, 512 * 1024},
        // One number in each block of bits across the whole window behind the largest.
        ReceiveOrderCase{"SpreadOverTheWindowNewestFirst",
                         [](uint32_t first) {
                           std::vector<uint32_t> out = Range(first, 245, 4096);
                           std::reverse(out.begin(), out.end());
                           return out;
                         },
                         245, 160 * 1024},
        // A million ahead each time: past half the number space from the first number, and past the wrap.
        ReceiveOrderCase{"AMillionAheadEachTime",
                         [](uint32_t first) { return Range(first, 18, IncomingPacketStream::kMaxPacketGap); }, 2,
                         4096}),
    [](const ::testing::TestParamInfo<ReceiveOrderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::kut

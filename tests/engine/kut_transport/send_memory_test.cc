// A send whose bytes the transports cannot hold in pages of their own: they go into the heap and arrive whole, and
// when the heap cannot hold them either the send fails and the stream carries on with the next bytes.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/transport/kut_transport.h"
#include "engine/transport/zeb_transport.h"
#include "testing/engine/universal_wire.h"
#include "tests/engine/kut_transport/kut_transport_test_support.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto {
namespace transport {
namespace {

using memory::testsupport::ScopedRoomRefusal;
using testsupport::KutFixture;
using testsupport::RecordingObserver;

constexpr size_t kSendSize = 64 * 1024;

// Bytes with no short period, so a piece missing or out of place shows.
std::string Patterned(size_t size, char first) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + (i * 7 + i / 251) % 26);
  return bytes;
}

// A nested byte-stream transport and a kut echo server joined back to back through two universal networks.
class ZebSendMemoryTest : public ::testing::Test, public KutFixture {
 protected:
  void SetUp() override {
    wire_ = std::make_unique<kelto::testing::UniversalWire>(delegate());
    client_net_ = KutNetworkUniversal::Create(wire_->SenderTo(&server_net_), kelto::testing::UniversalWire::Identity(),
                                              nullptr, kut::NetworkAddress(uint64_t{8}), false);
    auto server_net = std::unique_ptr<KutNetworkUniversal>(
        KutNetworkUniversal::Create(wire_->SenderTo(&client_net_), kelto::testing::UniversalWire::Identity(), nullptr,
                                    kut::NetworkAddress(uint64_t{7}), false));
    server_net_ = server_net.get();
    server_ = std::make_unique<kelto::testing::KutEchoServer>(server_delegate(), std::move(server_net));
    ASSERT_TRUE(server_->ok());
    zeb_ = helper()->CreateZebTransport(&observer_, ZebTransport::kNestedStream, client_net_, true);
    ASSERT_NE(nullptr, zeb_);
    ASSERT_TRUE(zeb_->Connect(uint64_t{8}, {}));
    ASSERT_TRUE(RunUntil([&] { return zeb_->IsConnected() && server_->sessions() == 1; }));
    ASSERT_EQ(0, zeb_->CreateStream(&stream_, "flow", false));
    ASSERT_TRUE(RunUntil([&] { return server_->streams().size() == 1; }));
  }
  ~ZebSendMemoryTest() override {
    if (zeb_ != nullptr) zeb_->Destroy();
    server_.reset();
  }

  std::unique_ptr<kelto::testing::UniversalWire> wire_;
  KutNetworkUniversal* client_net_ = nullptr;
  KutNetworkUniversal* server_net_ = nullptr;
  std::unique_ptr<kelto::testing::KutEchoServer> server_;
  RecordingObserver observer_;
  INetworkTransport* zeb_ = nullptr;
  uint16_t stream_ = 0;
};

TEST_F(ZebSendMemoryTest, ASendWithoutPagesArrivesWholeAndOneThatCannotBeHeldFailsUntoldAsSent) {
  const std::string first = Patterned(kSendSize, 'a');
  const std::string second = Patterned(kSendSize, 'A');
  {
    ScopedRoomRefusal refusal({});
    EXPECT_EQ(static_cast<int>(kSendSize), zeb_->SendBuffer(first.data(), first.size(), stream_));
    EXPECT_LE(1u, refusal.refused());
  }
  {
    ScopedRoomRefusal refusal({true});
    EXPECT_EQ(kStreamRefused, zeb_->SendBuffer(second.data(), second.size(), stream_));
    EXPECT_LE(2u, refusal.refused());
  }
  EXPECT_EQ(4, zeb_->SendBuffer("tail", 4, stream_));
  ASSERT_TRUE(RunUntil([&] { return server_->received().size() >= kSendSize + 4; }));
  EXPECT_TRUE(server_->received() == first + "tail") << server_->received().size() << " bytes arrived";
}

// A kut transport connected to a kut echo server over loopback UDP.
class KutSendMemoryTest : public ::testing::Test, public KutFixture {
 protected:
  KutSendMemoryTest() : server_(server_delegate()) {}
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    transport_ = helper()->CreateKutTransport(&observer_, true, false);
    ASSERT_NE(nullptr, transport_);
    ASSERT_TRUE(transport_->Connect(Loopback(server_.port())));
    ASSERT_TRUE(RunUntil([&] { return observer_.connected(); }));
  }
  ~KutSendMemoryTest() override {
    if (transport_ != nullptr) transport_->Destroy();
  }

  kelto::testing::KutEchoServer server_;
  RecordingObserver observer_;
  INetworkTransport* transport_ = nullptr;
};

TEST_F(KutSendMemoryTest, ASendWithoutPagesEchoesWholeAndOneThatCannotBeHeldFailsUntoldAsSent) {
  const std::string first = Patterned(kSendSize, 'a');
  const std::string second = Patterned(kSendSize, 'A');
  {
    ScopedRoomRefusal refusal({});
    EXPECT_EQ(kut::kSendTaken, transport_->SendBuffer(first.data(), first.size()));
    EXPECT_LE(1u, refusal.refused());
  }
  {
    ScopedRoomRefusal refusal({true});
    EXPECT_EQ(kut::kSendEmpty, transport_->SendBuffer(second.data(), second.size()));
    EXPECT_LE(2u, refusal.refused());
  }
  EXPECT_EQ(kut::kSendTaken, transport_->SendBuffer("tail", 4));
  ASSERT_TRUE(RunUntil([&] { return observer_.received.size() >= kSendSize + 4; }));
  EXPECT_TRUE(observer_.received == first + "tail") << observer_.received.size() << " bytes came back";
}

}  // namespace
}  // namespace transport
}  // namespace kelto

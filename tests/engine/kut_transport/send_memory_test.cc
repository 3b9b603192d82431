// A send whose bytes the kut transport cannot hold in pages of their own: they go into the heap and arrive whole, and
// when the heap cannot hold them either the send fails and the stream carries on with the next bytes; and a full stream
// refuses sends without copying them. The nested transport's cases are in zeb_transport_test.cc.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/transport/kut_transport.h"
#include "tests/engine/kut_transport/kut_transport_test_support.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto {
namespace transport {
namespace {

using memory::testsupport::ScopedRoomRefusal;
using testsupport::FullForGood;
using testsupport::KutFixture;
using testsupport::PatternedBytes;
using testsupport::RecordingObserver;

constexpr size_t kSendSize = 64 * 1024;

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
  const std::string first = PatternedBytes(kSendSize, 'a');
  const std::string second = PatternedBytes(kSendSize, 'A');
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

// Once the outgoing stream is full for good (the echo server stopped reading, the stream spent its window and all it
// sent is acknowledged), each send is refused without its bytes being copied, however often it is tried while the loop
// runs; once the server reads again the stream takes sends again.
TEST_F(KutSendMemoryTest, SendsIntoAFullStreamAreRefusedWithoutACopyOverAndOver) {
  server_.set_reading(false);
  const std::string read = PatternedBytes(kSendSize, 'f');
  uint64_t taken = 0;
  // Ten megabytes of cache and the window through a sanitizer build on a loaded machine: a bound well past the
  // default wait.
  ASSERT_TRUE(RunUntil(
      [&] {
        kut::StreamBase* stream = kelto::testing::KutTransportPeer::Outgoing(transport_);
        if (stream != nullptr && stream->GetAvailableSendBuffer() < read.size() && FullForGood(*stream, taken)) {
          return true;
        }
        const int status = transport_->SendBuffer(read.data(), read.size());
        EXPECT_TRUE(status == kut::kSendTaken || status == kut::kSendNoRoom) << status;
        if (status == kut::kSendTaken) taken += read.size();
        return false;
      },
      60000));
  {
    // Counts the pages of each copy a send would make (a refused page falls back to the heap).
    ScopedRoomRefusal copies({false, sizeof(memory::MemBuf) + kSendSize});
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(kut::kSendNoRoom, transport_->SendBuffer(read.data(), read.size())) << "send " << i;
      RunUntil([] { return false; }, 1);
    }
    EXPECT_EQ(0u, copies.refused());
  }
  server_.set_reading(true);
  ASSERT_TRUE(RunUntil([&] {
    server_.Drain();
    return transport_->SendBuffer("tail", 4) == kut::kSendTaken;
  }));
}

}  // namespace
}  // namespace transport
}  // namespace kelto

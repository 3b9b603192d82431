// A send whose bytes the kut transport cannot hold in pages of their own: they go into the heap and arrive whole, and
// when the heap cannot hold them either the send fails and the stream carries on with the next bytes; and reads sent
// behind a backlog, packed into shared blocks. The nested transport's cases are in zeb_transport_test.cc.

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

// Reads sent behind a backlog of 64 KiB are packed three to a block of the paged room's size (refused here, so the
// blocks are heap room of that size), and echo whole and in order.
TEST_F(KutSendMemoryTest, ReadsSentBehindABacklogArePackedIntoSharedBlocksAndEchoWholeInOrder) {
  ScopedRoomRefusal packed_blocks({false, sizeof(memory::MemBuf) + memory::kPagedRoomMax});
  std::string sent;
  for (int i = 0; i < 16; ++i) {
    const std::string read = PatternedBytes(20 * 1024, static_cast<char>('a' + i));
    ASSERT_EQ(kut::kSendTaken, transport_->SendBuffer(read.data(), read.size()));
    sent += read;
  }
  EXPECT_EQ(4u, packed_blocks.refused()) << "the first four reads are no backlog yet";
  ASSERT_TRUE(RunUntil([&] { return observer_.received.size() >= sent.size(); }));
  EXPECT_TRUE(observer_.received == sent) << observer_.received.size() << " bytes came back";
}

}  // namespace
}  // namespace transport
}  // namespace kelto

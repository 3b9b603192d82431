#include "engine/kut/stream/flow_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kut/protocol/control_frame.h"
#include "engine/kut/protocol/frame_header.h"
#include "engine/kut/stream/stream_base.h"
#include "tests/engine/kut_stream/session_test_support.h"

namespace kelto::kut {
namespace {

using Delta = time::Time::Delta;

constexpr uint32_t kFrameBytes = 1350;
// The auto-tuned window of a stream made when the link's RTT was 130 ms: (130 - 100) x 6258688 / 400 + 32768.
constexpr uint64_t kTunedAt130Ms = 502169;

// A sender whose window was tuned on a 130 ms round trip, and a receiver with the smallest window that does not tune
// it (as a peer need not). The sender's frames arrive at once; the reader takes up to `read` bytes every 100 ms for
// 3 s, then every millisecond, each read counted in one step; every window update reaches the sender at once. Each
// update advertises what was read plus the window, and the sender gets every byte across.
TEST(FlowControlTest, AWindowUpdateAdvertisesWhatWasReadPlusTheWindowHoweverMuchEachReadTakes) {
  // One frame at a time is how the streams count; a read larger than the window left once made the update fall
  // behind what was read, until the sender stopped for good just below its own tuned offset.
  for (uint32_t read : {kFrameBytes, 50000u, 100000u}) {
    SCOPED_TRACE(read);
    testing::SimScheduler sim;
    testing::SimPlatform platform(&sim);
    RecordingStreamVisitor sender_side(&platform);
    RecordingStreamVisitor receiver_side(&platform);
    sender_side.rtt = Delta::FromMilliseconds(130);
    FlowController sender(&sender_side, &sim, 2, false, 32768, 32768, 16777216, true);
    FlowController receiver(&receiver_side, &sim, 2, false, 32768, 32768, 16777216, false);
    ASSERT_EQ(kTunedAt130Ms, sender.send_window_offset());

    const uint64_t total = 4 * 1024 * 1024;
    uint64_t sent = 0;
    uint64_t unread = 0;
    size_t updates_seen = 0;
    int short_updates = 0;
    for (int ms = 0; ms < 60000 && receiver.bytes_consumed() < total; ++ms) {
      while (sent < total && !sender.IsBlocked(kFrameBytes)) {
        const uint32_t frame = static_cast<uint32_t>(std::min<uint64_t>(kFrameBytes, total - sent));
        sender.AddBytesSent(frame);
        sent += frame;
        unread += frame;
        receiver.UpdateHighestReceivedOffset(sent);
      }
      sim.AdvanceBy(Delta::FromMilliseconds(1));
      if (ms < 3000 && ms % 100 != 0) continue;
      const uint32_t taken = static_cast<uint32_t>(std::min<uint64_t>(read, unread));
      if (taken == 0) continue;
      unread -= taken;
      receiver.AddBytesConsumed(taken);
      for (; updates_seen < receiver_side.window_updates.size(); ++updates_seen) {
        const uint64_t offset = receiver_side.window_updates[updates_seen].second;
        if (offset != receiver.bytes_consumed() + 32768) ++short_updates;
        sender.OnWindowUpdateFrame(offset);
      }
    }
    EXPECT_EQ(0, short_updates);
    EXPECT_EQ(total, sent);
    EXPECT_EQ(total, receiver.bytes_consumed());
  }
}

// The highest offset a datagram's WindowUpdate frames advertise for `stream`, 0 without one.
uint64_t AdvertisedOffset(const std::string& datagram, uint16_t stream) {
  uint64_t offset = 0;
  for (const std::string& bytes : ClearFrames(datagram)) {
    uint16_t header = 0;
    std::memcpy(&header, bytes.data(), 2);
    if (FrameHeaderType(header) != kControlFrameType) continue;
    memory::MemBuf* block = memory::MemBuf::Create(static_cast<uint32_t>(bytes.size()));
    std::memcpy(block->data(), bytes.data(), bytes.size());
    memory::MemSlice slice(block);
    slice.SetRelativeEndPointer(static_cast<uint32_t>(bytes.size()));
    ControlFrame frame;
    if (!frame.SerializeFrom(slice) || frame.type() != kWindowUpdate || frame.stream_id() != stream) continue;
    offset = std::max(offset, frame.byte_offset());
  }
  return offset;
}

// Two ends whose windows differ: the client opens its stream while it still measures the slow path it met first
// (RTT above 100 ms, so its send window is tuned far beyond 32 KiB); the server, which measured the faster path since,
// receives it with the smallest window. The reader takes 4 KiB every 100 ms for 3 s, then all it can every millisecond.
// Over a lossy path, every byte arrives in order, and no wait for new bytes while reading fast comes near the 30 s
// bound. What it guards: while the sender, blocked by flow control, has nothing in flight, the receiver's window
// updates are the only frames that can lose, so a lost one must be found lost on the receiver's side and sent again;
// without that resend the sender stays blocked for good once the first of them is lost. What an update advertises is
// the test above's: the stream counts what is read one frame at a time, so its updates reach what was read plus the
// window whether or not they are counted from what was read.
TEST(FlowControlTest, TwoEndsWithDifferentWindowsKeepGoingOverALossyPathForAReaderThatReadsSlowlyThenFast) {
  struct Case {
    const char* name;
    testing::ImpairmentProfile path;
    // How many of the server's datagrams that would let the blocked client go on are dropped, the first ones.
    int lost_updates;
  };
  testing::ImpairmentProfile loss;
  loss.loss = 0.05;
  testing::ImpairmentProfile bursts;
  bursts.good_to_bad = 0.02;
  bursts.bad_to_good = 0.2;
  const Case cases[] = {{"5 % loss", loss, 0}, {"loss in bursts", bursts, 0}, {"window updates lost", {}, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives the pair, whose end still writes through the filter.
    int lost_updates = 0;
    SimSessionPair pair(KutConfig(), nullptr, 65000);
    pair.server_visitor.hold_incoming = true;
    const NetworkAddress client_address = testing::SimNetwork::Address("10.0.0.1", 5000);
    const NetworkAddress server_address = testing::SimNetwork::Address("10.0.0.2", 6000);
    // Both ends first measure 130 ms; then the path gets faster and only the server sends enough to see it.
    pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0)->SendStreamData(Bytes("w"), 0, 4, 0);
    pair.Run(Delta::FromSeconds(2));
    testing::ImpairmentProfile fast;
    fast.delay_us = 5000;
    pair.network().SetProfile(client_address, server_address, fast);
    pair.network().SetProfile(server_address, client_address, fast);
    StreamInterface* back = pair.server()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    for (int i = 0; i < 8; ++i) {
      back->SendStreamData(Bytes(std::string(500, 'b')), 0, 4, 0);
      pair.Run(Delta::FromMilliseconds(50));
    }
    ASSERT_GT(pair.client()->LinkRtt(), Delta::FromMilliseconds(100));
    ASSERT_LE(pair.server()->LinkRtt(), Delta::FromMilliseconds(100));
    testing::ImpairmentProfile path = c.path;
    path.delay_us = 30000;
    pair.network().SetProfile(client_address, server_address, path);
    pair.network().SetProfile(server_address, client_address, path);

    StreamInterface* sent = pair.client()->CreateOutgoingStream(DefaultStreamFactory::kReliable, {}, 0);
    ASSERT_NE(nullptr, sent);
    const uint16_t id = sent->stream_id();
    const FlowController* sender = static_cast<StreamBase*>(sent)->flow_controller();
    ASSERT_GT(sender->send_window_offset(), 200000u);
    // Off before `sender` goes: the pair's end still writes through the filter.
    struct FilterOff {
      SimSessionPair* pair;
      ~FilterOff() { pair->set_server_filter(nullptr); }
    } filter_off{&pair};
    pair.set_server_filter([&](std::string datagram) -> std::vector<std::string> {
      if (lost_updates < c.lost_updates && sender->SendWindowSize() < kFrameBytes &&
          AdvertisedOffset(datagram, id) > sender->send_window_offset()) {
        ++lost_updates;
        return {};
      }
      return {datagram};
    });

    const size_t total = 2 * 1024 * 1024;
    std::string expected;
    for (size_t i = 0; expected.size() < total; ++i) expected += std::string(65536, static_cast<char>('a' + i % 26));
    size_t queued = 0;
    std::string received;
    int last_new = 0;
    int longest_wait = 0;
    bool seen = false;
    for (int ms = 0; ms < 60000 && received.size() < total; ++ms) {
      while (queued < total &&
             SendStatusOf(sent->SendStreamData(Bytes(expected.substr(queued, 65536)), 0, 4, 0)) == kSendTaken) {
        queued += 65536;
      }
      pair.Run(Delta::FromMilliseconds(1));
      StreamInterface* read = pair.server()->GetStream(id);
      if (read == nullptr) continue;
      if (!seen) {
        seen = true;
        ASSERT_EQ(32768u, static_cast<StreamBase*>(read)->flow_controller()->receive_window_size());
      }
      const bool slow = ms < 3000;
      if (slow && ms % 100 != 0) continue;
      std::vector<memory::MemSlice> out;
      read->ReadStreamData(&out, slow ? 4096 : total);
      for (const memory::MemSlice& slice : out) received += Text(slice);
      if (slow || !out.empty()) {
        if (!slow) longest_wait = std::max(longest_wait, ms - last_new);
        last_new = ms;
      }
    }
    EXPECT_EQ(c.lost_updates, lost_updates);
    EXPECT_EQ(total, received.size());
    EXPECT_TRUE(received == expected);
    EXPECT_LT(longest_wait, 2000);
  }
}

}  // namespace
}  // namespace kelto::kut

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/release_gate.h"
#include "tests/engine/zeb_proxy/zeb_proxy_edge_fixture.h"

namespace kelto {
namespace zeb {
namespace {

// Bytes a socket of this process holds: received and unread (SIOCINQ), or written and not yet acknowledged by its peer
// (SIOCOUTQ).
size_t Queued(int fd, unsigned long which) {
  int bytes = 0;
  return fd >= 0 && ioctl(fd, which, &bytes) == 0 && bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

class ZebProxyPumpTest : public ZebProxyEdgeTest {};

// Two relays share the major worker: a busy one whose client has put two and a half relay buffers into the proxy's
// socket, and a quiet one whose client has sent one byte, both while the worker was stopped. Then the worker takes one
// turn of what became ready and stops again (a timer due at once runs after the ready sockets' callbacks of that turn,
// before the loop looks at them again). In that turn the busy relay moved exactly one buffer and the quiet one its
// byte: the busy one's backlog waits for later turns instead of holding the thread. Then every byte of both comes back
// whole from the origin's echo, through either proxy.
TEST_F(ZebProxyPumpTest, ABusyRelayMovesOneBufferATurnSoARelayBesideItIsServedBeforeItsBacklog) {
  constexpr size_t kBuffer = AbstractZebProxyConnection::kRelayBufferSize;
  constexpr size_t kBacklog = 2 * kBuffer + kBuffer / 2;
  // Room for the whole backlog in the proxy's socket, where each read of the relay finds a full buffer.
  constexpr int kSocketRoom = 4 * static_cast<int>(kBuffer);
  const std::string backlog = PatternedBytes(kBacklog);
  ZebChainInfo chain = ChainTo("127.0.0.1", echo_.port(), kChain, false);
  service_->SetOrUpdateHttpProxyChainConfig({&chain, 1, false});
  std::shared_ptr<base::BaseWorker> worker = utils::major_worker();
  ASSERT_NE(worker, nullptr);
  for (const ProxyRoad& road : kProxyRoads) {
    SCOPED_TRACE(road.name);
    const uint16_t proxy_port = ProxyPort(road, chain);
    std::unique_ptr<LoopbackClient> busy = ConnectThrough(road, chain);
    std::unique_ptr<LoopbackClient> quiet = ConnectThrough(road, chain);
    ASSERT_NE(busy, nullptr);
    ASSERT_NE(quiet, nullptr);
    // Both relays up, each with its client's read armed.
    for (LoopbackClient* client : {busy.get(), quiet.get()}) {
      ASSERT_EQ(client->Send("up"), 2u);
      ASSERT_EQ(client->Read(2), "up");
    }
    const int busy_fd = FindLoopbackSocket(busy->local_port(), proxy_port);
    const int busy_proxy_fd = FindLoopbackSocket(proxy_port, busy->local_port());
    const int quiet_proxy_fd = FindLoopbackSocket(proxy_port, quiet->local_port());
    ASSERT_GE(busy_fd, 0);
    ASSERT_GE(busy_proxy_fd, 0);
    ASSERT_GE(quiet_proxy_fd, 0);
    setsockopt(busy_fd, SOL_SOCKET, SO_SNDBUF, &kSocketRoom, sizeof(kSocketRoom));
    setsockopt(busy_proxy_fd, SOL_SOCKET, SO_RCVBUF, &kSocketRoom, sizeof(kSocketRoom));

    // Points the major worker, the thread every relay shares, stops at until the test lets it go.
    quorvix::test::ReleaseGate stopped{std::chrono::seconds(kRealWorkSeconds)};
    quorvix::test::ReleaseGate after_one_turn{std::chrono::seconds(kRealWorkSeconds)};
    std::unique_ptr<commons::timer_base> turn_over;
    ASSERT_EQ(worker->async_call(KL_FROM_HERE,
                                 [&] {
                                   turn_over = worker->createTimer([&] { after_one_turn.wait(); }, 0, false);
                                   stopped.wait();
                                 }),
              0);
    ASSERT_TRUE(stopped.reached());
    ASSERT_EQ(busy->Send(backlog), kBacklog);
    ASSERT_EQ(quiet->Send("q"), 1u);
    // Everything is in the proxy's sockets: nothing more arrives while the worker turns.
    EXPECT_TRUE(Eventually([&] {
      return Queued(busy_proxy_fd, SIOCINQ) == kBacklog && Queued(busy_fd, SIOCOUTQ) == 0 &&
             Queued(quiet_proxy_fd, SIOCINQ) == 1;
    })) << Queued(busy_proxy_fd, SIOCINQ) << " of the backlog in the proxy's socket";
    stopped.release();
    ASSERT_TRUE(after_one_turn.reached());
    EXPECT_EQ(Queued(busy_proxy_fd, SIOCINQ), kBacklog - kBuffer);
    EXPECT_EQ(Queued(quiet_proxy_fd, SIOCINQ), 0u);
    after_one_turn.release();

    EXPECT_EQ(quiet->Read(1), "q");
    EXPECT_TRUE(busy->Read(kBacklog) == backlog);
    worker->sync_call(KL_FROM_HERE, [&] {
      turn_over.reset();
      return 0;
    });
  }
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

// The loopback message-sync peer itself, seen from a raw socket.
#include "testing/msync_test_server.h"
#include "testing/manual_clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvix {
namespace test {
namespace {

// Returns a connected blocking socket that the caller must close, or -1 after closing the
// descriptor itself, so a refused connection leaves nothing to clean up.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until n bytes came, the peer closed, or a second passed.
std::string readSome(int fd, size_t n) {
  std::string out;
  char buf[256];
  // TCP may deliver one reply in several pieces, hence the loop. Each recv takes up to 256 bytes
  // whatever n is, so the result can be longer than n and surplus bytes would show up in an
  // equality check.
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The second bounds each wait for data and starts again after every piece.
    if (poll(&p, 1, 1000) <= 0) break;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST(MSyncTestServerTest, AnswersARawLoginAndPingWithTheWireBytes) {
  MSyncTestServer peer;
  ASSERT_TRUE(peer.start());
  int fd = dial(peer.port());
  ASSERT_GE(fd, 0);
  // PROVISION with an empty record, then an empty UNREAD query.
  const std::string login("\x00\x00\x00\x08\x08\x00\x40\x03\x4a\x00\x58\x00", 12);
  // The explicit 12 keeps the embedded zero bytes, which would otherwise end the string at once.
  // The first four bytes are a big-endian length that excludes itself: 8 + 4 = 12. Only the eighth
  // byte, the command, differs from login.
  const std::string ping("\x00\x00\x00\x08\x08\x00\x40\x01\x4a\x00\x58\x00", 12);
  ASSERT_EQ(send(fd, login.data(), login.size(), 0), 12);
  // OK status and resource "r1".
  EXPECT_EQ(readSome(fd, 18),
            std::string("\x00\x00\x00\x0e\x08\x00\x40\x03\x4a\x08\x42\x02\x08\x00\x6a\x02\x72\x31", 18));
  ASSERT_EQ(send(fd, ping.data(), ping.size(), 0), 12);
  // Prefix 0x0a announces 10 bytes, so 14 arrive in total.
  EXPECT_EQ(readSome(fd, 14), std::string("\x00\x00\x00\x0a\x08\x00\x40\x01\x4a\x04\x0a\x02\x08\x00", 14));
  close(fd);

  const auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 2u);
  // raw includes the four-byte length prefix, since it equals everything sent.
  EXPECT_EQ(frames[0].raw, login);
  EXPECT_EQ(frames[0].command(), pb::MSync::PROVISION);
  EXPECT_EQ(frames[1].command(), pb::MSync::UNREAD);
  EXPECT_TRUE(frames[1].payloadOk);
}

TEST(MSyncTestServerTest, ClosesALinkThatAnnouncesAFramePastTheCap) {
  MSyncTestServer::Options options;
  options.frameCap = 1024;
  MSyncTestServer peer(options);
  ASSERT_TRUE(peer.start());
  int fd = dial(peer.port());
  ASSERT_GE(fd, 0);
  // 0x0401 is one more than the cap of 1024. No body follows, so the announced length alone has to
  // trigger the close.
  const std::string header("\x00\x00\x04\x01", 4);  // 1025 bytes
  ASSERT_EQ(send(fd, header.data(), header.size(), 0), 4);
  EXPECT_EQ(readSome(fd, 1), "");  // closed, nothing said
  EXPECT_EQ(peer.frameCount(), 0u);
  close(fd);
}

TEST(MSyncTestServerTest, StopsByItselfAfterItsLifetime) {
  MSyncTestServer::Options options;
  options.lifetime = std::chrono::milliseconds(100);
  MSyncTestServer peer(options);
  ASSERT_TRUE(peer.start());
  // Saved while the peer is up, for the dial after it has stopped.
  const int port = peer.port();
  EXPECT_TRUE(quorvix::test::eventually([&] { return !peer.running(); }));
  EXPECT_EQ(dial(port), -1);
}

}  // namespace
}  // namespace test
}  // namespace quorvix

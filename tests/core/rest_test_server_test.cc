#include "testing/rest_test_server.h"
#include "testing/returns_within.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace quorvix {
namespace testing {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

// True when a connect to the port on 127.0.0.1 is refused: nothing listens there any more.
bool refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool isRefused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return isRefused;
}

// However far the peer got, stop() or its destructor ends it: its listening socket is closed and its
// thread joined, also when that thread begins only after start() gave up on it (a stalled host), so
// a test binary fails instead of hanging on its peer.
TEST(RestTestServerTest, StopAndTheDestructorEndTheServerWhateverStateItReached) {
  struct Case {
    const char* name;
    bool held;  // the listening thread begins only once stop() is asked, past start()'s bound
    bool stop;  // ended by stop() before the destructor, else by the destructor alone
  };
  const Case cases[] = {
      {"began after start gave up, stopped", true, true},
      {"began after start gave up, destroyed", true, false},
      {"running, stopped", false, true},
      {"running, destroyed", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<RestTestServer>();
    if (c.held) server->holdListeningThreadUntilStop();
    EXPECT_EQ(!c.held, server->start(c.held ? std::chrono::milliseconds(50) : RestTestServer::kStartBound));
    const int port = server->port();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(refused(port));  // the socket listens from the start; connections wait in its backlog
    RestTestServer* raw = server.release();
    bool ended = returnsWithin([raw, c] {
      if (c.stop) {
        raw->stop();
      } else {
        delete raw;
      }
    }, kBound);
    if (!ended) FAIL() << (c.stop ? "stop()" : "the destructor") << " did not return";
    EXPECT_TRUE(refused(port));
    if (c.stop) {
      ended = returnsWithin([raw] { delete raw; }, kBound);
      if (!ended) FAIL() << "the destructor of a stopped server did not return";
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace quorvix

/*
 * Runs a TCP client connection against real loopback peers, first in plain text, then through a
 * local proxy, then over TLS. A test scripts the server side in a LoopbackPeer callback, builds a
 * client with make(), connects, and reads results from the recording handler and log. Received
 * data reaches the handler when the test calls recv or receive, while sync_recv returns its reply
 * directly. Peers, notifiers and some readers run on other threads, so the recorders lock their
 * data and tests poll with waitUntil for what happens on the far side.
 */
#include "protocol/connectiontcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/connectionfactory.h"
#include "protocol/connectionlistener.h"
#include "protocol/logsink.h"
#include "protocol/qxzebmanagerinterface.h"
#include "testing/loopback_peer.h"
#include "testing/manual_clock.h"
#include "testing/tcp_relay.h"
#include "testing/test_certs.h"

namespace quorvix::protocol {
namespace {

using quorvix::test::LoopbackPeer;
using quorvix::test::PeerLink;

// The predicate may have side effects: several tests call recv inside it, so the polling itself
// drives the reading. It must therefore tolerate being run many times.
template <typename Pred>
bool waitUntil(Pred pred, int millis = 5000) {
  return quorvix::test::eventually(pred, std::chrono::milliseconds(millis));
}

// Collects what the connection reports. One mutex guards the strings and lists because callbacks
// can come from a reader thread while the test looks at them; connects is atomic because it is
// counted without that lock.
class RecordingHandler : public ConnectionDataHandler {
 public:
  void handleReceivedData(const ConnectionBase*, const std::string& bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    received += bytes;
    ++chunks;
  }
  void handleConnect(const ConnectionBase*) override { ++connects; }
  void handleDisconnect(const ConnectionBase*, ConnectionError reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    disconnects.push_back(reason);
  }
  bool handleVerifyServerCert(const std::vector<std::string>& der) override {
    // The lock stays held while verify runs, and std::mutex is not recursive, so a verify function
    // must not call data() or codes().
    std::lock_guard<std::mutex> lock(mutex);
    offered = der;
    // Without a verify function the answer is false, so a test that sets none refuses the
    // certificate.
    return verify ? verify(der) : false;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  std::vector<ConnectionError> codes() {
    std::lock_guard<std::mutex> lock(mutex);
    return disconnects;
  }

  std::mutex mutex;
  std::string received;
  int chunks = 0;
  std::atomic<int> connects{0};
  std::vector<ConnectionError> disconnects;
  std::vector<std::string> offered;
  std::function<bool(const std::vector<std::string>&)> verify;
};

class RecordingLog : public LogHandler {
 public:
  void handleLog(LogLevel level, LogArea area, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back({level, area, message});
  }
  // Matches the whole message, so it suits fixed texts. Messages carrying numbers such as a
  // descriptor or errno are found with containsPrefix.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const Line& l) { return l.message == text; }));
  }
  // Stops at the first match and writes level only then, so on false the caller's value is
  // unchanged.
  bool containsPrefix(const std::string& prefix, LogLevel* level = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Line& l : lines) {
      if (l.message.compare(0, prefix.size(), prefix) == 0) {
        if (level) *level = l.level;
        return true;
      }
    }
    return false;
  }
  struct Line {
    LogLevel level;
    LogArea area;
    std::string message;
  };
  std::mutex mutex;
  std::vector<Line> lines;
};

// A port on 127.0.0.1 where nothing listens.
int refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  // The port stays zero from the memset, so bind lets the kernel pick a free one and getsockname
  // reads it back. Closing the socket without listening leaves a port that refuses connections.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Builds the four-byte length that goes before a framed message, high byte first: 11 becomes 00 00
// 00 0b.
std::string bigEndian(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { sink.registerLogHandler(kLogDebug, 0xffffff, &log); }
  // The manager is set through a free function, not through the fixture, so it would carry over
  // into the next test if it were not cleared here.
  void TearDown() override { setZebManager(nullptr); }

  // The connection keeps pointers to the fixture's handler and sink, so it must be gone before the
  // fixture is. Tests hold it in a local, which ends with the test body.
  std::unique_ptr<ConnectionTCPClient> make(const std::string& host, int port) {
    auto c = std::make_unique<ConnectionTCPClient>(&handler, host, port);
    c->setLogInstance(&sink);
    return c;
  }

  RecordingHandler handler;
  RecordingLog log;
  // Declared after log, so it is destroyed first and does not outlive the handler registered with
  // it.
  LogSink sink;
};

// Keeps the link open until the client goes away.
void holdOpen(PeerLink& link) { link.waitClosed(5000); }

// The fallback happens inside one connect call. The refusal by the primary is logged but not
// reported: the handler sees one connect and no disconnect code.
TEST_F(ConnectionTest, RefusedPrimaryFallsBackToBackupOnce) {
  LoopbackPeer backup(holdOpen);
  ASSERT_TRUE(backup.start());
  auto c = make("127.0.0.1", refusedPort());
  c->setBackupServer("127.0.0.1", backup.port());
  EXPECT_EQ(c->connect(5, false, false), kConnNoError);
  EXPECT_EQ(log.count("connect(): first channel fail, use backup server"), 1);
  EXPECT_EQ(log.count("connect(): backup server is empty"), 0);
  EXPECT_EQ(handler.connects.load(), 1);
  EXPECT_TRUE(handler.codes().empty());
  EXPECT_EQ(c->state(), kStateConnected);
  EXPECT_TRUE(waitUntil([&] { return backup.accepted() == 1; }));
  // Already connected: nothing new happens.
  EXPECT_EQ(c->connect(5, false, false), kConnNoError);
  EXPECT_EQ(handler.connects.load(), 1);
}

TEST_F(ConnectionTest, MissingBackupIsLoggedEvenOnSuccess) {
  LoopbackPeer peer(holdOpen);
  ASSERT_TRUE(peer.start());
  auto c = make("127.0.0.1", peer.port());
  EXPECT_EQ(c->connect(5, false, false), kConnNoError);
  EXPECT_EQ(log.count("connect(): backup server is empty"), 1);
  // Starts at a level other than the expected one, so the check below can pass only if the search
  // wrote the level it found.
  LogLevel level = kLogDebug;
  ASSERT_TRUE(log.containsPrefix("connectSocket() OK: fd: ", &level));
  EXPECT_EQ(level, kLogError);
  EXPECT_EQ(handler.connects.load(), 1);
}

TEST_F(ConnectionTest, ConnectFailuresGiveTheirCodesOnce) {
  // The first host has an empty label between its dots, so it cannot be resolved. The last two
  // rows differ only in quiet, which silences the handler but changes neither the returned code
  // nor the log line.
  struct Case {
    std::string host;
    int port;
    bool quiet;
    ConnectionError code;
    const char* line;
  } cases[] = {
      {"unknown..invalid", 5222, false, kConnHostNotFound, "connect(): host not found"},
      {"", -1, false, kConnHostNotFound, "connect(): host not found"},
      {"127.0.0.1", refusedPort(), false, kConnRefused, "connect(): connection refused"},
      {"127.0.0.1", refusedPort(), true, kConnRefused, "connect(): connection refused"},
  };
  for (const Case& k : cases) {
    // Fresh recorders for each row, so the counts of one do not run into the next.
    RecordingHandler h;
    RecordingLog l;
    LogSink s;
    s.registerLogHandler(kLogDebug, 0xffffff, &l);
    ConnectionTCPClient c(&h, k.host, k.port);
    c.setLogInstance(&s);
    EXPECT_EQ(c.connect(2, k.quiet, false), k.code) << k.host;
    EXPECT_EQ(l.count(k.line), 1) << k.host;
    EXPECT_EQ(h.codes(), k.quiet ? std::vector<ConnectionError>{} : std::vector<ConnectionError>{k.code})
        << k.host;
    EXPECT_EQ(c.state(), kStateConnecting);  // stays until a cleanup
    c.cleanup();
    EXPECT_EQ(c.state(), kStateDisconnected);
  }
  // Without a handler only a quiet connect is allowed.
  ConnectionTCPClient orphan("127.0.0.1", refusedPort());
  // The port refuses connections, yet the code is not kConnRefused: the missing handler decides
  // the result.
  EXPECT_EQ(orphan.connect(2, false, false), kConnNotConnected);
}

TEST_F(ConnectionTest, HostWithoutPortGoesToPort433AndFailsAsRefused) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(433);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ports below 1024 often need extra rights. If the bind fails, the success half is left out, the
  // refusal half still runs, and the test is marked as skipped at the end.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  if (bound) {
    auto c = make("127.0.0.1", -1);
    EXPECT_EQ(c->connect(2, false, false), kConnNoError);
    // The client is already connected and waits in the listen backlog, so accept has a link to
    // take at once.
    int accepted = ::accept(fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) ::close(accepted);
    c->cleanup();
  }
  ::close(fd);
  // Nothing on 433 now: the host-only form reports any failure as refused.
  auto c = make("127.0.0.1", -1);
  EXPECT_EQ(c->connect(2, false, false), kConnRefused);
  if (!bound) GTEST_SKIP() << "cannot listen on 127.0.0.1:433 here";
}

TEST_F(ConnectionTest, SendPrefixesLengthAndRecvHandsOverExactBytes) {
  std::string seen;
  LoopbackPeer peer([&](PeerLink& link) {
    // Twelve bytes are due: the length prefix and "hello" from the framed send, then "abc" without
    // a prefix. The peer replies after reading them, so seen is complete once the reply has
    // arrived.
    link.readExact(seen, 4 + 5 + 3, 3000);
    link.write(std::string("\x00\x01\xffreply", 8));
    link.waitClosed(3000);
  });
  ASSERT_TRUE(peer.start());
  auto c = make("127.0.0.1", peer.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  EXPECT_TRUE(c->send("hello", true));
  EXPECT_TRUE(c->send("abc", false));
  // An empty message is turned down even while the link is up.
  EXPECT_FALSE(c->send("", false));
  // A single recv may time out or bring part of the reply, so it is repeated until all eight bytes
  // are in.
  ASSERT_TRUE(waitUntil([&] {
    c->recv(100000);
    return handler.data().size() >= 8;
  }));
  // The explicit length is needed because the text starts with a zero byte, which would otherwise
  // end it.
  EXPECT_EQ(handler.data(), std::string("\x00\x01\xffreply", 8));
  EXPECT_EQ(seen, std::string("\x00\x00\x00\x05hello" "abc", 12));
  long received = 0, sent = 0;
  c->getStatistics(received, sent);
  EXPECT_EQ(received, 8);
  EXPECT_EQ(sent, 8);  // data only, not the prefix
  c->cleanup();
  c->getStatistics(received, sent);
  EXPECT_EQ(received + sent, 0);
  EXPECT_FALSE(c->send("late", false));
  EXPECT_EQ(c->recv(1000), kConnNotConnected);
  EXPECT_EQ(c->receive(), kConnNotConnected);
}

TEST_F(ConnectionTest, PeerCloseIsCode3ReportedOnce) {
  // The link closes when the peer callback returns, so an empty body is an immediate hang-up.
  LoopbackPeer peer([](PeerLink&) {});  // closes at once
  ASSERT_TRUE(peer.start());
  auto c = make("127.0.0.1", peer.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  // The first read after the close gives kConnStreamClosed and later ones kConnNotConnected. Only
  // the first reaches the handler, so a caller that keeps reading does not cause repeated reports.
  EXPECT_EQ(c->receive(), kConnStreamClosed);
  EXPECT_EQ(c->recv(1000), kConnNotConnected);
  EXPECT_EQ(c->receive(), kConnNotConnected);
  EXPECT_EQ(handler.codes(), std::vector<ConnectionError>{kConnStreamClosed});
}

TEST_F(ConnectionTest, RecvTimesOutWithNothingAndDisconnectStopsReading) {
  LoopbackPeer peer(holdOpen);
  ASSERT_TRUE(peer.start());
  auto c = make("127.0.0.1", peer.port());
  EXPECT_EQ(c->recv(1000), kConnNotConnected);  // before connecting
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  // A wait that runs out returns kConnNoError, the same code as a read that brought data. The
  // handler is what tells the two apart.
  EXPECT_EQ(c->recv(20000), kConnNoError);
  c->disconnect();
  EXPECT_EQ(c->recv(20000), kConnNotConnected);
  EXPECT_EQ(c->state(), kStateConnected);  // the socket stays until cleanup
  EXPECT_TRUE(handler.codes().empty());
}

// The peer holds the link open for 5 s only, so a wait that no wake ends fails as a closed stream.
TEST_F(ConnectionTest, WakeEndsAnUnlimitedReceiveWaitAndIsKeptWhenEarly) {
  LoopbackPeer peer(holdOpen);
  ASSERT_TRUE(peer.start());
  auto c = make("127.0.0.1", peer.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);

  // A wake with nobody waiting is remembered, so the next unlimited wait ends at once. Without
  // that, a wake sent just before the reader starts to wait would be lost.
  c->wakeReceive();
  EXPECT_EQ(c->recv(-1), kConnNoError);  // woken before it waited

  // The wake may come before or during the wait on the other thread. Both orders must end it, so
  // the test needs no sleep to line them up.
  auto waiting = std::async(std::launch::async, [&] { return c->recv(-1); });
  c->wakeReceive();
  EXPECT_EQ(waiting.get(), kConnNoError);

  waiting = std::async(std::launch::async, [&] { return c->recv(-1); });
  c->disconnect();  // wakes the reader it would otherwise wait behind; either may take the lock first
  const ConnectionError stopped = waiting.get();
  EXPECT_TRUE(stopped == kConnNoError || stopped == kConnNotConnected) << stopped;
  // After disconnect even an unlimited wait returns at once.
  EXPECT_EQ(c->recv(-1), kConnNotConnected);
  EXPECT_EQ(handler.data(), "");
  EXPECT_TRUE(handler.codes().empty());
}

TEST_F(ConnectionTest, WritingToAVanishedPeerFailsWithoutSignal) {
  LoopbackPeer peer([](PeerLink& link) { ::shutdown(link.fd(), SHUT_RDWR); });
  ASSERT_TRUE(peer.start());
  auto c = make("127.0.0.1", peer.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  ASSERT_TRUE(waitUntil([&] { return c->recv(1000) != kConnNoError; }));  // sees the close
  // Drops the close that recv has just reported, so the comparison below sees the code of the
  // failed write alone.
  handler.disconnects.clear();
  std::string chunk(1 << 20, 'x');
  bool ok = true;
  // The kernel can accept the first chunk before the reset from the peer comes back, so one send
  // proves nothing. Up to eight are tried until one fails.
  for (int i = 0; i < 8 && ok; ++i) ok = c->send(chunk, false);
  EXPECT_FALSE(ok);  // and the process is still here
  EXPECT_EQ(handler.codes(), std::vector<ConnectionError>{kConnIoError});
  EXPECT_EQ(c->state(), kStateDisconnected);
  EXPECT_TRUE(log.containsPrefix("send(): send() failed. errno: "));
}

TEST_F(ConnectionTest, StalledPeerCannotHoldAWriterForever) {
  // A peer that never reads: the kernel buffers fill and the send time-out ends the write.
  LoopbackPeer mute([](PeerLink& link) {
    // Waits for the client to hang up without reading. A read here would drain the buffers and let
    // the client's write go on.
    struct pollfd hangup = {link.fd(), POLLRDHUP, 0};
    ::poll(&hangup, 1, 20000);
  });
  ASSERT_TRUE(mute.start());
  auto c = make("127.0.0.1", mute.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  // 64 MiB is meant to exceed what both socket buffers take, so the write has to block. After the
  // time-out the connection reports kConnIoError and closes itself, with no cleanup call.
  EXPECT_FALSE(c->send(std::string(64 << 20, 'y'), false));
  EXPECT_EQ(handler.codes(), std::vector<ConnectionError>{kConnIoError});
  EXPECT_EQ(c->state(), kStateDisconnected);
}

TEST_F(ConnectionTest, SyncRecvReadsWholeReplyAcrossReadsWithinCap) {
  struct Case {
    std::function<void(PeerLink&)> script;
    ConnectionError code;
    std::string out;
  };
  std::string large(20000, 'L');
  // Set just before sync_recv and cleared after it. The first script waits for it, so the second
  // half of its reply is not sent before the client is about to read.
  std::atomic<bool> receiving{false};
  Case cases[] = {
      {[&](PeerLink& l) {
         // The length 11 covers "split" and " reply" together, so the client has to go on reading
         // after the first five bytes.
         l.write(bigEndian(11) + "split");
         // The rest goes out once the client is reading, so the reply spans two reads.
         waitUntil([&] { return receiving.load(); });
         l.write(" reply");
       },
       kConnNoError, "split reply"},
      {[&](PeerLink& l) { l.write(bigEndian(20000) + large); }, kConnNoError, large},
      {[](PeerLink& l) { l.write(bigEndian(7) + std::string("abc\0def", 7)); }, kConnNoError, "abc"},
      {[](PeerLink& l) { l.write(bigEndian(0)); }, kConnStreamClosed, ""},
      {[](PeerLink& l) { l.write(bigEndian((1u << 20) + 1)); }, kConnNotConnected, ""},
      {[](PeerLink& l) { l.write(bigEndian(10) + "short"); }, kConnNotConnected, ""},  // then closes
      {[](PeerLink& l) { l.write("\x00\x00"); }, kConnNotConnected, ""},
      {[](PeerLink& l) { l.waitClosed(3000); }, kConnNoError, ""},  // silent: nothing yet
  };
  // Outcomes of the rows: a length of zero gives kConnStreamClosed, a length of 1048577 or a body
  // cut short gives kConnNotConnected, and silence gives kConnNoError with no text. A body with a
  // zero byte is handed over up to that byte, so seven bytes arrive as "abc".
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    LoopbackPeer peer([&](PeerLink& l) {
      std::string request;
      // The request, four prefix bytes and seven of text, is read before the script answers.
      // Closing a socket with unread data can send a reset, which could cost the client the reply.
      l.readExact(request, 4 + 7, 3000);
      cases[i].script(l);
    });
    ASSERT_TRUE(peer.start());
    RecordingHandler h;
    ConnectionTCPClient c(&h, "127.0.0.1", peer.port());
    ASSERT_EQ(c.connect(5, false, false), kConnNoError);
    ASSERT_TRUE(c.send("request", true));
    std::string out = "untouched";
    receiving = true;
    EXPECT_EQ(c.sync_recv(out, 500000), cases[i].code) << i;
    receiving = false;
    // The text is compared only where a reply is expected. For the failing and silent rows nothing
    // is promised about out.
    if (cases[i].code == kConnNoError && !cases[i].out.empty()) {
      EXPECT_EQ(out, cases[i].out) << i;
    }
    EXPECT_EQ(h.chunks, 0) << i;  // never through the handler
    c.cleanup();
  }
}

TEST_F(ConnectionTest, FactoryMakesTcpConnectionsOnly) {
  // The factory returns a raw pointer that the caller owns, as does newInstance below, so both go
  // straight into a unique_ptr.
  std::unique_ptr<ConnectionBase> c(ConnectionFactory::getConnection(kConnectionTCP));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->port(), 5222);
  EXPECT_EQ(c->state(), kStateDisconnected);
  EXPECT_EQ(ConnectionFactory::getConnection(1), nullptr);
  c->setHandler(&handler);
  c->setServer("127.0.0.1", 4);
  std::unique_ptr<ConnectionBase> copy(c->newInstance());
  // The new instance takes over handler, host and port, but the two objects are separate and each
  // is deleted on its own.
  EXPECT_EQ(copy->handler(), &handler);
  EXPECT_EQ(copy->host(), "127.0.0.1");
  EXPECT_EQ(copy->port(), 4);
}

TEST_F(ConnectionTest, HighDescriptorNumbersAreWaitedOnSafely) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A process may raise its soft limit up to the hard one. 1200 leaves room for the 1100 fillers
  // and for the sockets of the test itself.
  if (limit.rlim_cur < 1200) {
    if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = limit;
    raised.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::vector<int> filler;
  for (int i = 0; i < 1100; ++i) {
    // The system hands out the lowest free number, so keeping these open pushes the client's
    // socket above 1024, the usual FD_SETSIZE on Linux. A wait built on select could not represent
    // it.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  LoopbackPeer peer([](PeerLink& l) {
    l.write("ping");
    l.waitClosed(3000);
  });
  ASSERT_TRUE(peer.start());
  auto c = make("127.0.0.1", peer.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  // With the fillers open the socket number has four digits and begins with 1.
  EXPECT_TRUE(log.containsPrefix("connectSocket() OK: fd: 1"));  // well past FD_SETSIZE
  ASSERT_TRUE(waitUntil([&] {
    c->recv(100000);
    return handler.data() == "ping";
  }));
  c->cleanup();
  for (int fd : filler) ::close(fd);
}

TEST_F(ConnectionTest, Ipv6PeerIsNamedByItsFamily) {
  LoopbackPeer peer(holdOpen);
  if (!peer.start(true)) GTEST_SKIP() << "no IPv6 loopback";
  auto c = make("::1", peer.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  std::string line;
  // Keeps the last matching line. Both address forms are checked with their colons in place, since
  // an IPv6 socket read as IPv4 would print something else.
  for (const auto& l : log.lines)
    if (l.message.rfind("connectSocket() OK:", 0) == 0) line = l.message;
  EXPECT_NE(line.find(" Server: ::1:" + std::to_string(peer.port())), std::string::npos) << line;
  EXPECT_NE(line.find(" Client:::1:"), std::string::npos) << line;
}

// ---- acceleration proxy -----------------------------------------------------------------

class ProxyTest : public ConnectionTest {
 protected:
  // The manager has to be in place before a connection is made, because a connection registers
  // with it on creation, not on connect.
  void SetUp() override {
    ConnectionTest::SetUp();
    manager = std::make_shared<quorvix::test::TestZebManager>();
    setZebManager(manager);
  }
  std::shared_ptr<quorvix::test::TestZebManager> manager;
};

TEST_F(ProxyTest, ConnectionRegistersWithTheManagerForItsLifetime) {
  {
    // Port 1 is not dialled. Creating and destroying the object is enough to register and
    // unregister it.
    auto c = make("127.0.0.1", 1);
    EXPECT_EQ(manager->listenerCount(), 1u);
    EXPECT_TRUE(c->useProxy());
  }
  EXPECT_EQ(manager->listenerCount(), 0u);
  setZebManager(nullptr);
  auto c = make("127.0.0.1", 1);
  EXPECT_FALSE(c->useProxy());
}

TEST_F(ProxyTest, ZeroPortConnectsDirectlyAndNonZeroGoesThroughTheRelay) {
  LoopbackPeer peer(holdOpen);
  ASSERT_TRUE(peer.start());
  quorvix::test::TcpRelay relay("127.0.0.1", peer.port());
  ASSERT_TRUE(relay.start());

  auto direct = make("127.0.0.1", peer.port());
  ASSERT_EQ(direct->connect(5, false, false), kConnNoError);
  // No proxy port has been set on the manager yet, so its answer is zero, which means a direct
  // link.
  EXPECT_EQ(direct->proxyPort(), 0);
  EXPECT_TRUE(waitUntil([&] { return peer.accepted() == 1; }));
  EXPECT_EQ(relay.acceptedCount(), 0);
  direct->cleanup();

  // The value is reduced to 16 bits: for port 40000 this passes 498752, and the connection must
  // still dial 40000.
  manager->setTcpProxyPort(relay.port() | 0x70000);  // only the low 16 bits count
  auto proxied = make("127.0.0.1", peer.port());
  ASSERT_EQ(proxied->connect(5, false, false), kConnNoError);
  EXPECT_EQ(proxied->proxyPort(), relay.port());
  EXPECT_TRUE(waitUntil([&] { return relay.acceptedCount() == 1 && peer.accepted() == 2; }));
  EXPECT_EQ(log.count("connectSocket(): use zeb proxy port:" + std::to_string(relay.port())), 1);
  auto asked = manager->requests();
  ASSERT_EQ(asked.size(), 2u);
  // The manager is asked about the server the client wants, not about the relay, once per connect.
  EXPECT_EQ(asked[1], std::make_pair(std::string("127.0.0.1"), peer.port()));
}

TEST_F(ProxyTest, ProxyFailureReconnectsDirectlyAndNeverAsksAgain) {
  LoopbackPeer peer(holdOpen);
  ASSERT_TRUE(peer.start());
  quorvix::test::TcpRelay relay("127.0.0.1", peer.port());
  ASSERT_TRUE(relay.start());
  manager->setTcpProxyPort(relay.port());
  auto c = make("127.0.0.1", peer.port());
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  ASSERT_TRUE(waitUntil([&] { return relay.acceptedCount() == 1 && peer.accepted() == 1; }));

  manager->reportProxyFailed(relay.port() + 1);  // another chain's port: logged only
  EXPECT_TRUE(c->useProxy());
  EXPECT_EQ(handler.connects.load(), 1);

  // Reports from a thread other than the reader, then joins it, so the checks that follow see the
  // notice fully handled.
  std::thread reporter([&] { manager->reportProxyFailed(relay.port()); });
  reporter.join();
  EXPECT_FALSE(c->useProxy());
  EXPECT_EQ(handler.connects.load(), 1);  // the manager's thread does not redial
  EXPECT_EQ(c->recv(0), kConnNoError);    // the reader does, directly
  // The redial happens inside recv and counts as a second connect for the handler, although the
  // caller did not call connect again.
  EXPECT_EQ(handler.connects.load(), 2);
  EXPECT_EQ(c->state(), kStateConnected);
  EXPECT_TRUE(waitUntil([&] { return peer.accepted() == 2; }));
  EXPECT_EQ(relay.acceptedCount(), 1);
  // The direct redial does not ask the manager. The same count after cleanup and a new connect
  // below shows that giving up on the proxy lasts as long as the object.
  EXPECT_EQ(manager->proxyPortRequests(), 1);

  c->cleanup();
  ASSERT_EQ(c->connect(5, false, false), kConnNoError);
  EXPECT_EQ(manager->proxyPortRequests(), 1);
  EXPECT_EQ(relay.acceptedCount(), 1);
  EXPECT_EQ(log.count("onTcpProxyConnectedFailed port:" + std::to_string(relay.port())), 1);
}

// A manager that calls its listeners while holding its own lock, as the real one does. Its
// lock is taken with a bound, so a connection that asks it while a notification waits on the
// connection shows up as `stalled` instead of hanging the test.
class LockingZebManager : public QXZebManagerInterface {
 public:
  LockingZebManager(std::string proxiedHost, int proxiedPort, int proxyPort)
      : m_proxiedHost(std::move(proxiedHost)), m_proxiedPort(proxiedPort), m_proxyPort(proxyPort) {}

  void setAppId(const std::string&) override {}
  void enable(bool) override {}
  bool isEnabled() override { return true; }
  void clear() override {}
  void setRestChain(const std::string&, int, int) override {}
  void setIMChain(const std::string&, int, int) override {}
  uint16_t getTcpProxyPort(const std::string& host, int port) override {
    // A system-clock deadline takes the lock through pthread_mutex_timedlock, which the thread
    // sanitizer follows; the steady-clock form goes through a call it does not see.
    std::unique_lock<std::recursive_timed_mutex> lock(m_mutex, std::chrono::system_clock::now() + std::chrono::seconds(2));
    // Records that the lock was not free in time and answers with no proxy, so the test ends with
    // a failed check and not a deadlock.
    if (!lock.owns_lock()) {
      stalled = true;
      return 0;
    }
    // Only one host and port pair gets the proxy. A dial to the backup gets zero and goes direct.
    return host == m_proxiedHost && port == m_proxiedPort ? static_cast<uint16_t>(m_proxyPort) : 0;
  }
  uint16_t getHttpProxyPort(const std::string&) override { return 0; }
  void start() override {}
  void addListener(QXZebManagerListener* listener) override {
    std::lock_guard<std::recursive_timed_mutex> lock(m_mutex);
    m_listeners.push_back(listener);
  }
  void removeListener(QXZebManagerListener* listener) override {
    std::lock_guard<std::recursive_timed_mutex> lock(m_mutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
  }
  // Keeps the lock during the callbacks, which is the condition under test: a listener that waits
  // for its connection here would also block getTcpProxyPort on the connecting thread.
  void reportFailed(int port) {
    std::lock_guard<std::recursive_timed_mutex> lock(m_mutex);
    for (QXZebManagerListener* l : m_listeners) l->onTcpProxyConnectedFailed(port);
  }

  std::atomic<bool> stalled{false};

 private:
  // Recursive, so a listener may ask the manager something from within a notification on the same
  // thread; timed, so other threads can give up waiting.
  std::recursive_timed_mutex m_mutex;
  std::string m_proxiedHost;
  int m_proxiedPort;
  int m_proxyPort;
  std::vector<QXZebManagerListener*> m_listeners;
};

// ---- TLS --------------------------------------------------------------------------------

class TlsTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    context = quorvix::test::makeServerContext(certs());
    ASSERT_NE(context, nullptr);
  }
  void TearDown() override {
    // Peers that use the context are locals of the test body and are gone by now. SSL_CTX_free
    // accepts null, so this also holds when SetUp failed to create it.
    SSL_CTX_free(context);
    ConnectionTest::TearDown();
  }
  static const quorvix::test::TestCertificates& certs() {
    return quorvix::test::sharedTestCertificates();
  }
  // Installs the check that lets a handshake succeed. The host is copied into the lambda because
  // the lambda outlives the argument.
  void trust(const std::string& host) {
    handler.verify = [host](const std::vector<std::string>& der) {
      return quorvix::test::verifyDerChain(der, certs(), host);
    };
  }
  SSL_CTX* context = nullptr;
};

TEST_F(TlsTest, ProxyFailureNoticeDuringAConnectNeitherWaitsForTheConnectNorStallsIt) {
  LoopbackPeer primary(holdOpen, context);
  LoopbackPeer backup(holdOpen, context);
  ASSERT_TRUE(primary.start());
  ASSERT_TRUE(backup.start());
  std::shared_ptr<LockingZebManager> manager;
  // The port is known only after the proxy has started, while its callback is written before that,
  // so the number passes through this variable.
  std::atomic<int> proxyPort{0};
  std::thread notifier;
  std::promise<void> noticeDone;
  std::atomic<bool> noticeReturnedDuringConnect{false};
  // The proxy takes the link but never answers the TLS hello: while the connect waits for it, the
  // manager's thread reports this proxy failed, under the manager's lock. Then the proxy hangs up
  // and the connect falls over to the backup.
  LoopbackPeer proxy([&](PeerLink&) {
    // A promise gives out its future once, so this callback can serve a single link. The check on
    // proxy.accepted() confirms there was just one.
    std::future<void> finished = noticeDone.get_future();
    notifier = std::thread([&] {
      manager->reportFailed(proxyPort.load());
      noticeDone.set_value();
    });
    // Waits while the client is still inside its handshake. If the notice needed the connect to
    // finish first, the two seconds would run out and the flag would stay false.
    noticeReturnedDuringConnect = finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  ASSERT_TRUE(proxy.start());
  proxyPort = proxy.port();
  // The pair given here is that of the primary, so the first dial goes to the proxy and the backup
  // is reached directly.
  manager = std::make_shared<LockingZebManager>("localhost", primary.port(), proxy.port());
  setZebManager(manager);
  trust("localhost");
  auto c = make("localhost", primary.port());
  c->setBackupServer("localhost", backup.port());

  EXPECT_EQ(c->connect(5, false, true), kConnNoError);
  // The proxy callback started this thread before the client could fail over, so it can be joined
  // once connect has returned.
  notifier.join();
  EXPECT_TRUE(noticeReturnedDuringConnect.load());
  EXPECT_FALSE(manager->stalled.load());
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_TRUE(waitUntil([&] { return backup.handshakesDone() == 1; }));  // the server side finishes after the client
  EXPECT_FALSE(c->useProxy());
  EXPECT_EQ(c->proxyPort(), 0);

  // The link already runs directly to the backup, so the failed proxy asks for no redial.
  EXPECT_EQ(c->recv(0), kConnNoError);
  EXPECT_EQ(handler.connects.load(), 1);
  // The primary is not tried directly after its proxy fails: the same connect goes on to the
  // backup.
  EXPECT_EQ(primary.accepted(), 0);
  c->cleanup();
}

TEST_F(TlsTest, TrustingListenerGetsTheLinkUpWithTheServerChain) {
  std::string got;
  LoopbackPeer peer(
      [&](PeerLink& l) {
        // The peer answers after it has read all five bytes, so got can be checked once "pong!"
        // has arrived.
        l.readExact(got, 5, 3000);
        l.write("pong!");
        l.waitClosed(3000);
      },
      context);
  ASSERT_TRUE(peer.start());
  trust("localhost");
  auto c = make("localhost", peer.port());
  ASSERT_EQ(c->connect(5, false, true), kConnNoError);
  EXPECT_TRUE(c->useTls());
  // The listener receives the chain in DER form with the server's own certificate first and its
  // issuer after it.
  EXPECT_EQ(handler.offered, (std::vector<std::string>{certs().serverCertDer, certs().caCertDer}));
  EXPECT_TRUE(log.containsPrefix("sslConnect success, millistimeout : "));
  EXPECT_TRUE(c->send("ping!", false));
  ASSERT_TRUE(waitUntil([&] {
    c->recv(100000);
    return handler.data() == "pong!";
  }));
  EXPECT_EQ(got, "ping!");
  EXPECT_EQ(peer.lastServerName(), "localhost");
}

TEST_F(TlsTest, NoServerNameForAnAddressLiteral) {
  LoopbackPeer peer(holdOpen, context);
  ASSERT_TRUE(peer.start());
  trust("127.0.0.1");
  auto c = make("127.0.0.1", peer.port());
  ASSERT_EQ(c->connect(5, false, true), kConnNoError);
  // The server side can finish its handshake after the client has returned, so the name is looked
  // at only when the peer counts it as done.
  ASSERT_TRUE(waitUntil([&] { return peer.handshakesDone() == 1; }));
  EXPECT_EQ(peer.lastServerName(), "");
}

TEST_F(TlsTest, HandshakeFailsClosedWithoutATrustingListener) {
  // A second, independent set of certificates. The server does not use it, so checking the
  // server's chain against it must fail.
  quorvix::test::TestCertificates other;
  ASSERT_TRUE(quorvix::test::makeTestCertificates(other));
  struct Case {
    std::function<bool(const std::vector<std::string>&)> verify;
    const char* what;
  } cases[] = {
      {nullptr, "no listener"},
      {[&](const std::vector<std::string>& der) {
         return quorvix::test::verifyDerChain(der, other, "localhost");
       },
       "another CA"},
      {[](const std::vector<std::string>& der) {
         return quorvix::test::verifyDerChain(der, certs(), "example.org");
       },
       "another host"},
  };
  for (const Case& k : cases) {
    LoopbackPeer peer(holdOpen, context);
    ASSERT_TRUE(peer.start());
    RecordingHandler h;
    h.verify = k.verify;
    ConnectionTCPClient c(&h, "localhost", peer.port());
    // A failed handshake gives the same code as a refused TCP connection, so a caller cannot tell
    // them apart by code.
    EXPECT_EQ(c.connect(5, false, true), kConnRefused) << k.what;
    EXPECT_EQ(h.codes(), std::vector<ConnectionError>{kConnRefused}) << k.what;
    EXPECT_EQ(c.state(), kStateConnecting) << k.what;
  }
}

TEST_F(TlsTest, ZeroTimeoutAllowsExactlyOneHandshakeStep) {
  // A peer that takes the connection and never answers the hello: only the first step can ever run, however fast
  // the machine is.
  LoopbackPeer silent(holdOpen);
  ASSERT_TRUE(silent.start());
  trust("localhost");
  auto c = make("localhost", silent.port());
  // A timeout of zero must neither skip the handshake nor loop in it: one step runs, finds no
  // answer, and the connect fails.
  EXPECT_EQ(c->connect(0, false, true), kConnRefused);
  EXPECT_EQ(log.count("sslConnect: after do while, handshakeErrorCode : -1"), 1);
  EXPECT_EQ(log.count("sslConnect fail, millistimeout : 0"), 1);
  EXPECT_TRUE(handler.offered.empty());  // never got as far as the certificate
  c->cleanup();
  // With one second a TLS peer lets it through.
  LoopbackPeer peer(holdOpen, context);
  ASSERT_TRUE(peer.start());
  auto d = make("localhost", peer.port());
  ASSERT_EQ(d->connect(1, false, true), kConnNoError);
}

TEST_F(TlsTest, GarbageInsteadOfTlsFailsTheConnect) {
  LoopbackPeer peer([](PeerLink& l) {
    // Takes the client's hello first, so the reply arrives while the handshake is waiting for the
    // server.
    l.readSome(2000);
    l.write(std::string(64, '\x17') + "not tls at all");
    l.waitClosed(3000);
  });
  ASSERT_TRUE(peer.start());
  trust("localhost");
  auto c = make("localhost", peer.port());
  EXPECT_EQ(c->connect(5, false, true), kConnRefused);
  EXPECT_EQ(handler.codes(), std::vector<ConnectionError>{kConnRefused});
}

TEST_F(TlsTest, BytesBufferedInTheTlsLayerAreReadWithoutNewTraffic) {
  // One TLS record of 16000 bytes is more than one read of 8192 takes.
  std::string record(16000, '\0');
  // The alphabet repeats through the record, so lost or repeated bytes show up. Position 8192
  // holds 'c'; a second read that began again at the start would put 'a' there.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>('a' + i % 26);
  LoopbackPeer peer(
      [&](PeerLink& l) {
        l.write(record);
        l.waitClosed(5000);
      },
      context);
  ASSERT_TRUE(peer.start());
  trust("localhost");
  auto c = make("localhost", peer.port());
  ASSERT_EQ(c->connect(5, false, true), kConnNoError);
  // The first read takes up to 8192 bytes and leaves 7808 behind in the TLS layer. A recv that
  // waited on the socket alone would time out with those bytes still unread.
  ASSERT_TRUE(waitUntil([&] {
    c->recv(100000);
    return !handler.data().empty();
  }));
  // The rest is already inside the TLS layer; the socket stays quiet from here on.
  for (int i = 0; i < 3 && handler.data().size() < record.size(); ++i) EXPECT_EQ(c->recv(1000), kConnNoError);
  EXPECT_EQ(handler.data(), record);
}

TEST_F(TlsTest, ConcurrentWritersAndReaderShareTheSession) {
  LoopbackPeer peer(
      [](PeerLink& l) {
        // Echoes until a read brings nothing or a write fails, which ends the callback when the
        // client leaves.
        for (;;) {
          std::string chunk = l.readSome(3000);
          if (chunk.empty() || !l.write(chunk)) return;
        }
      },
      context);
  ASSERT_TRUE(peer.start());
  trust("localhost");
  auto c = make("localhost", peer.port());
  ASSERT_EQ(c->connect(5, false, true), kConnNoError);
  std::atomic<bool> done{false};
  // Reads with a short wait so that it notices done soon after it is set.
  std::thread reader([&] {
    while (!done) c->recv(10000);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Each writer uses its own letter: 50 messages of 300 give 15000 of it, and four writers
      // give 60000 bytes to be echoed.
      for (int i = 0; i < 50; ++i) c->send(std::string(300, static_cast<char>('A' + w)), false);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(waitUntil([&] { return handler.data().size() == 4u * 50 * 300; }));
  done = true;
  // The reader uses the connection, so it has to be finished before the connection is destroyed at
  // the end of the test.
  reader.join();
  std::string data = handler.data();
  // Counts the letters and not their order, since messages from different writers may mix.
  for (char ch = 'A'; ch < 'E'; ++ch) EXPECT_EQ(std::count(data.begin(), data.end(), ch), 50 * 300);
  EXPECT_TRUE(handler.codes().empty());
}

TEST_F(TlsTest, TlsWriteToAVanishedPeerFailsWithoutSignal) {
  // Shuts the socket down underneath the TLS session, so the client gets no orderly end of the
  // session.
  LoopbackPeer peer([](PeerLink& l) { ::shutdown(l.fd(), SHUT_RDWR); }, context);
  ASSERT_TRUE(peer.start());
  trust("localhost");
  auto c = make("localhost", peer.port());
  ASSERT_EQ(c->connect(5, false, true), kConnNoError);
  std::string chunk(1 << 20, 'z');
  bool ok = true;
  for (int i = 0; i < 8 && ok; ++i) ok = c->send(chunk, false);
  EXPECT_FALSE(ok);
  // No recv runs here, so the failed write is the first thing to notice the loss and its code is
  // the only one reported.
  EXPECT_EQ(handler.codes(), std::vector<ConnectionError>{kConnIoError});
}

}  // namespace
}  // namespace quorvix::protocol

#pragma once
// A started proxy service over the real core on loopback: data and log files in a temporary directory, host names
// answered from a table, an observer that records each callback with its thread, and blocking loopback clients with
// bounded waits.

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/rtc_core/callback_thread.h"
#include "engine/rtc_core/kelto_zeb_service.h"
#include "engine/rtc_core/zeb_proxy_types.h"
#include "engine/utils/lock/events.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "testing/engine/dns_resolver_drain.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/zeb_proxy_service_peer.h"
#include "testing/engine/zeb_timers_peer.h"

namespace kelto {
namespace zeb {

constexpr char kAppId32[] = "0123456789abcdef0123456789abcdef";
// The bound of a wait for real work (a proxied connection over kut to the loopback edge, under the sanitizers): it
// holds on a busy two-core machine.
constexpr int kRealWorkSeconds = 30;

// The pause between two looks at what another thread does. A look often runs on that thread (the engine's worker, a
// peer's loop): looking again at once would take the processor from the work it waits for, which on a loaded machine
// is what makes that work late.
constexpr auto kLookPause = std::chrono::milliseconds(1);

// Waits at most `bound` for the condition, pausing between looks.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::steady_clock::duration bound = std::chrono::seconds(kRealWorkSeconds)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kLookPause);
  }
  return true;
}

// Returns once the callback thread has run every observer call queued before this one (waits at most
// kRealWorkSeconds).
inline void RunQueuedObserverCalls() {
  auto drained = std::make_shared<kelto::utils::ManualResetEvent>();
  if (kelto::zeb::GetCallbackThread().PostTask([drained] { drained->Set(); }) == 0) {
    drained->Wait(kRealWorkSeconds * 1000);
  }
}

// OpenSSL stays up until the process ends: an engine worker may still run a handshake step while static destructors
// run at exit.
inline const int kOpenSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// A new folder under /tmp named after `prefix`, made the engine's data and log folder (XDG_CACHE_HOME, also for the
// processes this one starts) and removed with what it holds at the end of the scope.
class ScopedCacheHome {
 public:
  explicit ScopedCacheHome(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    setenv("XDG_CACHE_HOME", path_.c_str(), 1);
  }
  ~ScopedCacheHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScopedCacheHome(const ScopedCacheHome&) = delete;
  ScopedCacheHome& operator=(const ScopedCacheHome&) = delete;

 private:
  std::string path_;
};

struct ObservedCall {
  std::string kind;
  int reason = 0;
  ZebProxyConnectionInfo info{};
  std::thread::id thread;
};

class RecordingProxyObserver : public IKeltoZebProxyServiceObserver {
 public:
  void onAccelerationSuccess(const ZebProxyConnectionInfo& info) override { Add("success", 0, info); }
  void onConnected(const ZebProxyConnectionInfo& info) override { Add("connected", 0, info); }
  void onDisconnectedAndFallback(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) override {
    Add("fallback", reason, info);
  }
  void onConnectionFailed(const ZebProxyConnectionInfo& info, ZEB_FAILED_REASON_CODE reason) override {
    Add("failed", reason, info);
  }
  // Waits at most kRealWorkSeconds for `count` calls; returns what arrived.
  std::vector<ObservedCall> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(kRealWorkSeconds), [&] { return calls_.size() >= count; });
    return calls_;
  }
  std::vector<ObservedCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(const char* kind, int reason, const ZebProxyConnectionInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({kind, reason, info, std::this_thread::get_id()});
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ObservedCall> calls_;
};

using testing::ChainTo;
using testing::ServiceConfig;

// Points every built-in and predefined access point and reporting edge at one silent loopback port (a UDP socket that never reads;
// TCP finds nothing there), so a started core sends nothing off this host and hears no answer. Restores the settings.
class ScopedSilentDeployment {
 public:
  ScopedSilentDeployment() : saved_(DeploymentSettings::Get()) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    DeploymentSettings& settings = DeploymentSettings::Get();
    settings.embedded_ips = {"127.0.0.1"};
    settings.embedded_tls_ips = {"127.0.0.1"};
    settings.ap_host_names = {"127.0.0.1"};
    settings.plain_ports = {port};
    settings.kut_port = port;
    settings.tls_port = port;
    settings.report_kut_port = port;
    settings.report_tcp_port = port;
    for (auto& kind : settings.predefined_ips) {
      for (auto& area : kind.second) area.second = {"127.0.0.1"};
    }
    settings.predefined_ipv6.clear();
    for (auto& kind : settings.predefined_domains) {
      for (auto& area : kind.second) area.second = {"127.0.0.1"};
    }
    settings.zeb_ap_plain_ports = {port};
  }
  ~ScopedSilentDeployment() {
    DeploymentSettings::Get() = saved_;
    close(fd_);
  }

 private:
  DeploymentSettings saved_;
  int fd_ = -1;
};

// Whether `origin` sees `count` clients end, waiting as long as their bytes keep coming.
inline bool OriginEnds(const kelto::testing::TcpEchoPeer& origin, int count) {
  size_t seen = origin.received().size();
  while (!origin.wait_ended(count)) {
    const size_t now = origin.received().size();
    if (now == seen) return false;
    seen = now;
  }
  return true;
}

// A blocking client socket to 127.0.0.1:port whose reads give up after kRealWorkSeconds. A receive buffer size other
// than 0 keeps the kernel from taking in much more than the test reads. The connect gives up after `connect_wait`.
class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port, int receive_buffer = 0,
                          std::chrono::milliseconds connect_wait = std::chrono::seconds(kRealWorkSeconds))
      : LoopbackClient(Unconnected{}, receive_buffer) {
    Connect(port, connect_wait);
  }
  // Only the socket, connected later by Connect, which needs no descriptor.
  struct Unconnected {};
  explicit LoopbackClient(Unconnected, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{kRealWorkSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (receive_buffer != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
      // Segments of an Ethernet's size. Over loopback the sender's segment is half the largest window it saw, which a
      // window this small can fall below: the sender then waits for its 200 ms persist timer before each segment.
      const int segment = 1460;
      setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
    }
  }
  bool Connect(uint16_t port, std::chrono::milliseconds connect_wait = std::chrono::seconds(kRealWorkSeconds)) {
    const timeval connecting{static_cast<time_t>(connect_wait.count() / 1000),
                             static_cast<suseconds_t>(connect_wait.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &connecting, sizeof(connecting));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    refused_ = !connected_ && errno == ECONNREFUSED;
    const timeval timeout{kRealWorkSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return connected_;
  }
  ~LoopbackClient() { close(fd_); }
  bool connected() const { return connected_; }
  // Nothing listened on the port: a full listener's queue drops a connect rather than refusing it.
  bool refused() const { return refused_; }
  // The bytes the kernel took, all of them unless the connection failed.
  size_t Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    return off;
  }
  uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void HalfClose() { shutdown(fd_, SHUT_WR); }
  // Reads until `count` bytes, end of stream or the time-out.
  std::string Read(size_t count) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
      ssize_t n = Receive(buffer, std::min(sizeof(buffer), count - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `count` bytes arrived or `wait` passed, appending them to `bytes`; false once the stream has ended
  // (end of stream or an error).
  bool ReadFor(size_t count, std::chrono::milliseconds wait, std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[65536];
    for (size_t got = 0; got < count;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return true;
      pollfd ready{fd_, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(left));
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
      if (polled < 0) return false;
      const ssize_t n = Receive(buffer, std::min(sizeof(buffer), count - got), MSG_DONTWAIT);
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
      }
    }
    return true;
  }
  // True when the peer closed (end of stream or reset) within the time-out.
  bool ClosedByPeer() {
    char c;
    ssize_t n = Receive(&c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // How a stream ended.
  enum class End { kFin, kReset, kTimeOut };
  // Reads until the stream ends, or for at most kRealWorkSeconds without a byte; the bytes arrive in `bytes`. An end
  // an earlier read met is the end told.
  End ReadToEnd(std::string& bytes) {
    char buffer[65536];
    for (;;) {
      ssize_t n = Receive(buffer, sizeof(buffer), 0);
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (ended_) return *ended_;
      return End::kTimeOut;
    }
  }

 private:
  // recv, noting how the stream ended the first time a read meets its end: once a reset has been read, the kernel
  // answers later reads with a plain end of stream.
  ssize_t Receive(char* buffer, size_t size, int flags) {
    const ssize_t n = recv(fd_, buffer, size, flags);
    if (!ended_ && (n == 0 || (n < 0 && errno == ECONNRESET))) ended_ = n == 0 ? End::kFin : End::kReset;
    return n;
  }

  std::optional<End> ended_;
  int fd_ = -1;
  bool connected_ = false;
  bool refused_ = false;
};

// Bytes with no short period, so a piece relayed twice, dropped or out of place shows.
inline std::string PatternedBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Sends `payload` in pieces of varying size (1 byte up to several relay buffers) back to back, while another thread
// reads the echo; then half-closes. Returns the bytes read, at most the payload's size.
inline std::string EchoInPieces(LoopbackClient& client, const std::string& payload) {
  std::string echoed;
  std::thread reader([&] { echoed = client.Read(payload.size()); });
  static const size_t kPieces[] = {1, 1024, 3, 65536, 1500, 200000, 17, 65535, 4096, 65537};
  size_t offset = 0;
  for (size_t i = 0; offset < payload.size(); ++i) {
    const size_t piece = std::min(kPieces[i % (sizeof(kPieces) / sizeof(kPieces[0]))], payload.size() - offset);
    if (client.Send(payload.substr(offset, piece)) != piece) break;
    offset += piece;
  }
  client.HalfClose();
  reader.join();
  return echoed;
}

// The descriptor of this process's TCP socket from local_port to peer_port on 127.0.0.1, or -1.
inline int FindLoopbackSocket(uint16_t local_port, uint16_t peer_port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == peer_port) return fd;
  }
  return -1;
}

// Aborts the client's connection: its socket closes with a reset.
inline void ResetClient(std::unique_ptr<LoopbackClient>& client, uint16_t proxy_port) {
  const int fd = FindLoopbackSocket(client->local_port(), proxy_port);
  const linger reset{1, 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  client.reset();
}

// Whether this process's socket from local_port to peer_port on 127.0.0.1 holds at least `count` unread bytes, waiting
// at most kRealWorkSeconds.
inline bool UnreadBecomes(uint16_t local_port, uint16_t peer_port, int count) {
  // A listener's side is there once the proxy accepted it.
  return Eventually([&] {
    const int fd = FindLoopbackSocket(local_port, peer_port);
    int unread = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread >= count;
  });
}

// This process's end of a TCP connection on 127.0.0.1 from local_port to peer_port, found while it is connected, which
// tells when it is closed. Its peer address cannot: a socket that half-closed and then got the peer's end reads as not
// connected while it is still open. The descriptor is looked at through /proc, not used, as another thread owns it.
class LoopbackSocketWatch {
 public:
  LoopbackSocketWatch(uint16_t local_port, uint16_t peer_port)
      : fd_(FindLoopbackSocket(local_port, peer_port)), file_(FileOf(fd_)) {}
  bool found() const { return !file_.empty(); }
  // Its descriptor is free, or names another file.
  bool closed() const { return FileOf(fd_) != file_; }

 private:
  // What the descriptor names ("socket:[inode]"); empty when it names nothing.
  static std::string FileOf(int fd) {
    if (fd < 0) return std::string();
    char name[64];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof(name));
    return length > 0 ? std::string(name, static_cast<size_t>(length)) : std::string();
  }

  int fd_ = -1;
  std::string file_;
};

// TCP_NODELAY of a socket: 1 set, 0 clear, -1 no such socket.
inline int NoDelayOf(int fd) {
  if (fd < 0) return -1;
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
  return value != 0 ? 1 : 0;
}

// The facade started over the real core, with the observer registered and "origin.test" naming 127.0.0.1.
class ZebProxyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
      if (host != "origin.test") return false;
      *out = {"127.0.0.1"};
      return true;
    });
    service_ = GetKeltoZebProxyService();
    ZebProxyServiceConfig config = ServiceConfig(kAppId32);
    ASSERT_EQ(service_->Start(config), 0);
    service_->SetObserver(&observer_);
  }
  void TearDown() override {
    if (service_ == nullptr) return;  // a subclass's set-up failed before the service started
    service_->Stop();
    ZebChainInfo none = ChainTo("none", 1, 1, true);
    service_->SetOrUpdateHttpProxyChainConfig({&none, 1, true});
    kelto::testing::DrainDnsResolver();
    commons::PlatformDnsResolver::Shared().SetLookup(nullptr);
  }
  void SetHttpChains(std::vector<ZebChainInfo> chains, bool fallback) {
    service_->SetOrUpdateHttpProxyChainConfig({chains.data(), static_cast<int32_t>(chains.size()), fallback});
  }
  uint16_t HttpPort() {
    uint16_t port = 0;
    EXPECT_EQ(service_->GetHttpProxyPort(port), 0);
    return port;
  }
  // Waits at most `bound` until the listeners hold `count` connections; returns the count seen last.
  size_t ConnectionsBecome(size_t count,
                           std::chrono::steady_clock::duration bound = std::chrono::seconds(kRealWorkSeconds)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    size_t held = testing::KeltoZebServicePeer::Connections(*service_);
    while (held != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kLookPause);
      held = testing::KeltoZebServicePeer::Connections(*service_);
    }
    return held;
  }

  // Starts the stopped service again with the recording observer and fires the connect timers of the two connections
  // of an edge that never answers, which the stop kept: that observer hears both fail, and both clients are closed.
  void StartAndFailTheTwoKeptConnections(LoopbackClient& first, LoopbackClient& second) {
    ASSERT_EQ(service_->Start(ServiceConfig(kAppId32)), 0);
    service_->SetObserver(&observer_);
    EXPECT_EQ(testing::ZebTimersPeer::Fire(10000), 2);
    std::vector<ObservedCall> calls = observer_.WaitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "failed");
    EXPECT_EQ(calls[0].reason, ZEB_FAILED_REASON_CONNECT_TIMEOUT);
    EXPECT_EQ(calls[1].kind, "failed");
    EXPECT_TRUE(first.ClosedByPeer());
    EXPECT_TRUE(second.ClosedByPeer());
  }

  // The proxies' bounds (the connect timer, the request head's, the relays' end bounds) move only when a test moves
  // them, never by the machine's clock: however slowly a test runs, none passes before the test looks.
  kelto::testing::ZebTimersPeer::Hold held_timers_;
  ScopedCacheHome home_{"zeb_proxy"};
  ScopedSilentDeployment deployment_;
  service::KeltoZebService* service_ = nullptr;
  RecordingProxyObserver observer_;
};

}  // namespace zeb
}  // namespace kelto

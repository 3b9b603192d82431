// Memory of a proxy host around bursts of relayed connections, with a reference measured in the same run.
//   BM_DirectDownloadBurst  reference: 200 clients at once each read a 1 MiB download directly from the origin.
//   BM_EdgeDownloadBurst    the same burst read through the transparent proxy of the proxy service (no fallback), each
//                           connection carried over P-EDGE to the origin; five runs of one burst, then three bursts
//                           in one run.
//   BM_LiveRelayAlone       reference: a live relay, a 1 KiB request and its 1 KiB answer every millisecond through
//                           the transparent proxy of a third chain (over P-EDGE, to an echo origin), for 20 s (about
//                           as long as the next benchmark) with nothing else running.
//   BM_LiveRelayBesideBurst the same live relay while the download burst of BM_EdgeDownloadBurst runs, while the host
//                           lets it go and for 8 s after; five runs.
//   BM_LiveRelayBesideStalledUploads/http:P/clients:N  the same live relay while N clients at once (5 or 50) each
//                           upload 16 MiB through the transparent (P 0) or the HTTP proxy (P 1) to an origin of a
//                           second chain whose relays P-EDGE holds (it reads nothing of them, while it reads the live
//                           relay's chain at once): each client sends until every upload has stood still for a
//                           second; then P-EDGE reads again, and each client sends the rest and ends; three runs each.
// The host is this process: the proxy service and the clients. P-EDGE, the origins, P-AP and P-RE run in a child
// process (this program started again), so the host's RSS holds only what the host holds; with --edge_in_process
// they run on threads of the host, as in the proxy tests, and the host's figures hold theirs too.
// Counters (MB): rss_start before the first burst of the run, rss_peak the highest RSS sampled while its bursts ran,
// rss_stalled when the uploads stood still, rss_after once the proxy and its edge client let every connection go and a
// further 8 s passed, retained = rss_after - rss_start, rss_host_start once the host had started, before any burst of
// any run; heap_start and heap_after the bytes malloc counts in use, heap_free_after the free bytes on its lists (pages
// handed back stay listed, so this says what the allocator could hold, not what it holds); relay buffers and large data
// blocks live in pages of their own, outside these counts. edge_rss_peak and edge_rss_after the same of the edge
// process, edge_held the connections P-EDGE still holds. whole: the fewest clients of a burst that ended as they should
// (the whole download, or an upload that reached its origin whole); stalled: the fewest uploads that stood still after
// at least 64 KiB and short of their end. The live relay's round trips (ms): rtt_worst_burst and rtt_p99_burst while
// the burst ran and was let go (rtt_worst_stalled and rtt_p99_stalled of them from its start until the edge read the
// uploads again), rtt_worst_after and rtt_p99_after from then until "after" is read, while what the burst held goes
// back (rtt_worst_after_at_s: when the worst of those ended, in seconds after the let-go); the reference's rtt_worst
// and rtt_p99 over its whole run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/rtc_core/kelto_zeb_service.h"
#include "engine/rtc_core/zeb_client.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/edge_peer.h"
#include "testing/engine/report_edge_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_trust.h"
#include "testing/engine/udp_socket.h"
#include "testing/engine/zeb_proxy_service_peer.h"

namespace {

constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
constexpr int kDownloadChain = 7;
constexpr int kUploadChain = 8;
constexpr int kLiveChain = 9;
constexpr size_t kLiveMessage = 1024;
constexpr auto kLivePause = std::chrono::milliseconds(1);
constexpr int kDownloadClients = 200;
constexpr size_t kDownload = 1 << 20;
constexpr size_t kUpload = 16 << 20;
// The uploads stand still once nothing of any of them moved for this long; each counts as stalled when it had sent at
// least kLeastStalledUpload and not all of it.
constexpr auto kStall = std::chrono::seconds(1);
// Once read again, the uploads count as done once every one arrived whole, or when nothing of them moved (from the
// clients or into P-EDGE) and none arrived for this long.
constexpr auto kDrainStall = std::chrono::seconds(20);
constexpr size_t kLeastStalledUpload = 64 * 1024;
constexpr size_t kEdgeReleaseStep = 64 * 1024;
// How long a burst, or the host's letting go of it, may take before it counts as failed.
constexpr auto kBurstBound = std::chrono::seconds(300);
// How long the host is left after the last connection was let go before "after" is read: well past the close wait
// (2 s) of the burst's kut sessions.
constexpr auto kSettle = std::chrono::seconds(8);
constexpr char kEdgeProcessFlag[] = "--edge-process";
constexpr char kEdgeInProcessFlag[] = "--edge_in_process";

double Mb(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The resident bytes of the process `pid` (0: this one).
size_t RssBytes(pid_t pid) {
  std::ifstream statm(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Samples the RSS of this process and of `other` (none when 0) every few milliseconds while it runs.
class RssSampler {
 public:
  explicit RssSampler(pid_t other) : other_(other), thread_([this] { Run(); }) {}
  ~RssSampler() { Stop(); }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  size_t peak() const { return peak_; }
  size_t other_peak() const { return other_peak_; }

 private:
  void Run() {
    do {
      peak_ = std::max(peak_, RssBytes(0));
      if (other_ != 0) other_peak_ = std::max(other_peak_, RssBytes(other_));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (running_);
  }
  const pid_t other_;
  std::atomic<bool> running_{true};
  size_t peak_ = 0;
  size_t other_peak_ = 0;
  std::thread thread_;
};

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct EdgePorts {
  uint16_t download_origin = 0;
  uint16_t upload_origin = 0;
  uint16_t echo_origin = 0;
  uint16_t ap = 0;
  uint16_t report_edge = 0;
};

// P-EDGE, whose chain kDownloadChain leads to an origin that sends each client kDownload bytes and ends and whose
// chain kUploadChain leads to one that greets, ends its side and reads to the client's end (counting what it reads),
// and whose chain kLiveChain leads to an echo origin; P-AP naming P-EDGE and P-RE; P-RE.
struct EdgePeers {
  EdgePeers() {
    download_origin.set_download_size(kDownload);
    upload_origin.set_recording(false);
    // Letting go of the held uploads takes a piece of each a turn, as an edge serving many connections would, so the
    // let-go does not hold up the live relay's chain at the edge.
    edge.set_release_step(kEdgeReleaseStep);
    edge.set_chain(kDownloadChain, "127.0.0.1", download_origin.port());
    edge.set_chain(kUploadChain, "127.0.0.1", upload_origin.port());
    edge.set_chain(kLiveChain, "127.0.0.1", echo_origin.port());
    ap.set_edge_list(kelto::zeb::ZebClient::kEdgeServiceId,
                     {kelto::testing::AccessPointPeer::LoopbackEdge(edge.port())});
    report_edge.serve_kut();
    ap.set_report_edge(report_edge.port(), "77");
  }
  EdgePorts ports() const {
    return {download_origin.port(), upload_origin.port(), echo_origin.port(), ap.port(), report_edge.port()};
  }
  // Uploads that reached the upload origin whole and ended normally.
  uint32_t WholeUploads() const {
    const std::vector<size_t> sizes = upload_origin.ended_sizes();
    return static_cast<uint32_t>(std::count(sizes.begin(), sizes.end(), kUpload));
  }

  kelto::testing::TcpEchoPeer download_origin{kelto::testing::TcpEchoPeer::Mode::kDownload};
  kelto::testing::TcpEchoPeer upload_origin{kelto::testing::TcpEchoPeer::Mode::kGreetThenHalfClose};
  kelto::testing::TcpEchoPeer echo_origin{kelto::testing::TcpEchoPeer::Mode::kEcho};
  kelto::testing::EdgePeer edge;
  kelto::testing::ReportEdgePeer report_edge{kelto::testing::ReportEdgePeer::Tcp::kPlain, false};
  kelto::testing::AccessPointPeer ap;
};

// Where the peers run, as the host sees them.
class EdgeSide {
 public:
  virtual ~EdgeSide() = default;
  virtual bool ok() const = 0;
  virtual EdgePorts ports() const = 0;
  // The certificate of the authority P-EDGE's proof chains to.
  virtual std::string authority_pem() const = 0;
  // The edge process, 0 when the peers run in this one.
  virtual pid_t pid() const = 0;
  // Connections P-EDGE holds; -1 when it did not answer.
  virtual int HeldConnections() = 0;
  // Holds or lets go P-EDGE's reads of the upload chain's relays.
  virtual void HoldUploads(bool hold) = 0;
  // Uploads that reached the upload origin whole so far; -1 when it did not answer.
  virtual int WholeUploads() = 0;
  // The upload bytes that P-EDGE's connections received so far: it moves while the uploads cross.
  virtual uint64_t UploadProgress() = 0;
};

uint64_t UploadBytes(kelto::testing::EdgePeer& edge) {
  std::vector<kelto::testing::EdgePeer::UploadState> states;
  uint64_t bytes = 0;
  if (!edge.uploads(&states)) return 0;
  for (const auto& state : states) bytes += state.received;
  return bytes;
}

class EdgeThreads : public EdgeSide {
 public:
  bool ok() const override { return peers_.edge.ok(); }
  EdgePorts ports() const override { return peers_.ports(); }
  std::string authority_pem() const override { return kelto::testing::TestCa::Shared().cert_pem(); }
  pid_t pid() const override { return 0; }
  int HeldConnections() override { return static_cast<int>(peers_.edge.live_connections()); }
  void HoldUploads(bool hold) override { peers_.edge.hold_chain_reads(kUploadChain, hold); }
  int WholeUploads() override { return static_cast<int>(peers_.WholeUploads()); }
  uint64_t UploadProgress() override { return UploadBytes(peers_.edge); }

 private:
  EdgePeers peers_;
};

// The edge process's side of its pipes: it writes its ports and the authority's certificate, then answers each request
// byte: 'c' with the number of connections P-EDGE holds (u32), 'w' with the number of whole uploads (u32), 'b' with
// the upload bytes P-EDGE's connections received (u64), 'h' and 'r' by holding and letting go of P-EDGE's reads of the
// upload chain (one byte back), 'q' or the pipe's end by ending.
int RunEdgeProcess(int requests, int answers) {
  EdgePeers peers;
  const EdgePorts ports = peers.ports();
  const std::string& pem = kelto::testing::TestCa::Shared().cert_pem();
  const uint32_t pem_size = static_cast<uint32_t>(pem.size());
  if (!WriteAll(answers, &ports, sizeof(ports)) || !WriteAll(answers, &pem_size, sizeof(pem_size)) ||
      !WriteAll(answers, pem.data(), pem.size()))
    return 1;
  char request = 0;
  while (ReadAll(requests, &request, 1) && request != 'q') {
    if (request == 'c' || request == 'w') {
      const uint32_t count =
          request == 'c' ? static_cast<uint32_t>(peers.edge.live_connections()) : peers.WholeUploads();
      if (!WriteAll(answers, &count, sizeof(count))) break;
    } else if (request == 'b') {
      const uint64_t bytes = UploadBytes(peers.edge);
      if (!WriteAll(answers, &bytes, sizeof(bytes))) break;
    } else {
      peers.edge.hold_chain_reads(kUploadChain, request == 'h');
      if (!WriteAll(answers, &request, 1)) break;
    }
  }
  return 0;
}

// The peers in a process of their own: this program started again with kEdgeProcessFlag, without preloaded
// libraries (a heap profiler's), so a profile of the host holds the host alone.
class EdgeProcess : public EdgeSide {
 public:
  explicit EdgeProcess(const char* program) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      unsetenv("LD_PRELOAD");
      const std::string requests = std::to_string(to_child[0]);
      const std::string answers = std::to_string(from_child[1]);
      execl("/proc/self/exe", program, kEdgeProcessFlag, requests.c_str(), answers.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    requests_ = to_child[1];
    answers_ = from_child[0];
    uint32_t pem_size = 0;
    if (pid_ < 0 || !ReadAll(answers_, &ports_, sizeof(ports_)) || !ReadAll(answers_, &pem_size, sizeof(pem_size))) {
      ports_ = EdgePorts{};
      return;
    }
    authority_pem_.resize(pem_size);
    if (!ReadAll(answers_, &authority_pem_[0], pem_size)) ports_ = EdgePorts{};
  }
  ~EdgeProcess() override {
    if (pid_ <= 0) return;
    WriteAll(requests_, "q", 1);
    close(requests_);
    close(answers_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  bool ok() const override { return ports_.download_origin != 0; }
  EdgePorts ports() const override { return ports_; }
  std::string authority_pem() const override { return authority_pem_; }
  pid_t pid() const override { return pid_; }
  int HeldConnections() override { return Count("c"); }
  int WholeUploads() override { return Count("w"); }
  uint64_t UploadProgress() override {
    uint64_t bytes = 0;
    if (!WriteAll(requests_, "b", 1) || !ReadAll(answers_, &bytes, sizeof(bytes))) return 0;
    return bytes;
  }
  void HoldUploads(bool hold) override {
    char answer = 0;
    if (WriteAll(requests_, hold ? "h" : "r", 1)) ReadAll(answers_, &answer, 1);
  }

 private:
  int Count(const char* request) {
    uint32_t count = 0;
    if (!WriteAll(requests_, request, 1) || !ReadAll(answers_, &count, sizeof(count))) return -1;
    return static_cast<int>(count);
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
  EdgePorts ports_;
  std::string authority_pem_;
};

EdgeSide* edge_side = nullptr;

int DownloadBurst(uint16_t port, int clients);

// The proxy service over the edge side's P-AP and P-EDGE, with a transparent proxy without fallback for each chain,
// so every byte crosses the edge.
struct Host {
  Host() {
    uint16_t silent_port = 0;
    silent_fd = kelto::testing::OpenLoopbackUdpSocket(&silent_port, 0);
    kelto::access_point::testsupport::TrustAuthority(edge_side->authority_pem());
    const EdgePorts ports = edge_side->ports();
    kelto::DeploymentSettings& settings = kelto::DeploymentSettings::Get();
    kelto::testing::PointDeploymentAtLoopback(settings, ports.ap, silent_port);
    settings.report_kut_port = ports.report_edge;
    char pattern[] = "/tmp/relay_memory_XXXXXX";
    setenv("XDG_CACHE_HOME", mkdtemp(pattern), 1);
    service = GetKeltoZebProxyService();
    service->Start(kelto::testing::ServiceConfig(kAppId));
    // A burst opens more connections in a second than the controller admits by default.
    service->SetParameters(("{\"zeb.ap_addresses\":[\"127.0.0.1\"],\"zeb.ap_port\":" + std::to_string(ports.ap) +
                            ",\"zeb.connection_frequency\":1000}")
                               .c_str());
    download_port = ProxyPort(kDownloadChain, ports.download_origin);
    upload_port = ProxyPort(kUploadChain, ports.upload_origin);
    live_port = ProxyPort(kLiveChain, ports.echo_origin);
    upload_chain = kelto::testing::ChainTo("127.0.0.1", ports.upload_origin, kUploadChain, false);
    service->SetOrUpdateHttpProxyChainConfig({&upload_chain, 1, false});
    service->GetHttpProxyPort(http_port);
    // One download first, so the bursts find the client link to the edge joined.
    warm = DownloadBurst(download_port, 1) == 1;
    rss_started = RssBytes(0);
  }

  uint16_t ProxyPort(int chain_id, uint16_t origin) {
    uint16_t port = 0;
    service->GetTransparentProxyPort(port, kelto::testing::ChainTo("127.0.0.1", origin, chain_id, false));
    return port;
  }

  // True once the proxy and its edge client hold no connection but the `kept` ones, waiting at most kBurstBound.
  bool AllLetGo(size_t kept) {
    const auto deadline = std::chrono::steady_clock::now() + kBurstBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (kelto::testing::KeltoZebServicePeer::Connections(*service) == kept &&
          kelto::testing::KeltoZebServicePeer::EdgeClientConnections(*service) == kept)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int silent_fd = -1;
  kelto::zeb::service::KeltoZebService* service = nullptr;
  uint16_t download_port = 0;
  uint16_t upload_port = 0;
  uint16_t live_port = 0;
  // The HTTP proxy, whose one chain is the upload chain.
  uint16_t http_port = 0;
  ZebChainInfo upload_chain{};
  bool warm = false;
  // The RSS once the host had started and joined the edge, before any burst.
  size_t rss_started = 0;
};

Host* started_host = nullptr;

Host& TheHost() {
  if (started_host == nullptr) started_host = new Host();
  return *started_host;
}

// Connects `fd` to 127.0.0.1:port; connect's result.
int ConnectToLoopback(int fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
}

int DialNonBlocking(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (ConnectToLoopback(fd, port) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// `clients` connections to `port` at once, each read to its end; the number that got the whole download.
int DownloadBurst(uint16_t port, int clients) {
  std::vector<pollfd> fds;
  std::vector<size_t> got(clients, 0);
  for (int i = 0; i < clients; ++i) fds.push_back({DialNonBlocking(port), POLLIN, 0});
  int whole = 0;
  int open = 0;
  for (const pollfd& p : fds) open += p.fd >= 0;
  std::vector<char> buffer(1 << 16);
  const auto deadline = std::chrono::steady_clock::now() + kBurstBound;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        got[i] += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n == 0 && got[i] == kDownload) ++whole;
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  return whole;
}

// What a burst of uploads came to.
struct UploadBurst {
  // Uploads that stood still after at least kLeastStalledUpload and short of their end.
  int stalled = 0;
  // Uploads that then reached the origin whole.
  int whole = 0;
  // The host's RSS once every upload stood still.
  size_t stood_still_rss = 0;
  // When the edge read the uploads again.
  std::chrono::steady_clock::time_point read_again;
};

// A blocking connection to 127.0.0.1:port whose reads give up after 30 s, so a relay that stopped for good ends its
// client's loop instead of holding the benchmark; -1 when it failed.
int DialLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const timeval bound{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  if (ConnectToLoopback(fd, port) == 0) return fd;
  close(fd);
  return -1;
}

// A connection to the upload origin through the transparent proxy's `port`, or through the HTTP proxy's once its
// CONNECT was answered, made non-blocking; -1 when it failed.
int DialUpload(uint16_t port, bool http, uint16_t origin_port) {
  const int fd = DialLoopback(port);
  bool ok = fd >= 0;
  if (ok && http) {
    const std::string target = "127.0.0.1:" + std::to_string(origin_port);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    static const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    std::string answer(kEstablished.size(), '\0');
    ok = WriteAll(fd, request.data(), request.size()) && ReadAll(fd, &answer[0], answer.size()) &&
         answer == kEstablished;
  }
  if (!ok) {
    if (fd >= 0) close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// `clients` uploads of kUpload bytes at once through the transparent proxy's `port` or the HTTP proxy's, while P-EDGE
// holds their reads: each client sends until every upload stood still for kStall. Then P-EDGE reads again, each client
// sends the rest and half-closes, and the burst ends once the origin has every upload whole or nothing moved for
// kDrainStall.
UploadBurst StalledUploadBurst(uint16_t port, bool http, int clients) {
  using Clock = std::chrono::steady_clock;
  UploadBurst burst;
  const int whole_before = edge_side->WholeUploads();
  edge_side->HoldUploads(true);
  std::vector<int> fds;
  std::vector<size_t> sent(clients, 0);
  for (int i = 0; i < clients; ++i) fds.push_back(DialUpload(port, http, edge_side->ports().upload_origin));
  const std::vector<char> piece(1 << 16, 'u');
  std::vector<char> greeting(64);
  // One round over the clients: each reads the origin's greeting and end, and sends what its socket takes; true when
  // any sent something.
  auto round = [&](bool end_when_sent) {
    bool moved = false;
    for (int i = 0; i < clients; ++i) {
      if (fds[i] < 0 || sent[i] == kUpload) continue;
      while (recv(fds[i], greeting.data(), greeting.size(), MSG_DONTWAIT) > 0) {
      }
      const ssize_t n = send(fds[i], piece.data(), std::min(piece.size(), kUpload - sent[i]), MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        moved = true;
        if (end_when_sent && sent[i] == kUpload) shutdown(fds[i], SHUT_WR);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    return moved;
  };
  const auto deadline = Clock::now() + kBurstBound;
  auto moved = Clock::now();
  while (Clock::now() - moved < kStall && Clock::now() < deadline) {
    if (round(false)) moved = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  burst.stood_still_rss = RssBytes(0);
  for (int i = 0; i < clients; ++i) {
    burst.stalled += fds[i] >= 0 && sent[i] >= kLeastStalledUpload && sent[i] < kUpload;
    if (fds[i] >= 0 && sent[i] == kUpload) shutdown(fds[i], SHUT_WR);
  }
  edge_side->HoldUploads(false);
  burst.read_again = Clock::now();
  moved = Clock::now();
  uint64_t progress = edge_side->UploadProgress();
  auto progress_seen = Clock::now();
  while (Clock::now() - moved < kDrainStall && Clock::now() < deadline) {
    if (round(true)) moved = Clock::now();
    if (Clock::now() - progress_seen >= std::chrono::milliseconds(100)) {
      const uint64_t now_at = edge_side->UploadProgress();
      if (now_at != progress) moved = Clock::now();
      progress = now_at;
      progress_seen = Clock::now();
    }
    const int whole = edge_side->WholeUploads() - whole_before;
    if (whole != burst.whole) moved = Clock::now();
    burst.whole = whole;
    if (whole == clients) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return burst;
}

// A client of the live chain that sends kLiveMessage bytes, reads their echo and pauses kLivePause, over and over on a
// thread of its own, recording when each round trip ended and how long it took. The first round trip, which joins
// the edge, is made before recording starts.
class LiveRelay {
 public:
  using Clock = std::chrono::steady_clock;
  struct Figures {
    double worst_ms = 0;
    // When the worst ended, in seconds after `from`.
    double worst_at_s = 0;
    double p99_ms = 0;
    size_t count = 0;
  };

  explicit LiveRelay(uint16_t port) : fd_(DialLoopback(port)) {
    const int on = 1;
    if (fd_ < 0 || setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 || !RoundTrip()) return;
    ok_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~LiveRelay() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // False when a round trip failed.
  bool ok() const { return ok_; }

  // The round trips that ended in [from, to).
  Figures Between(Clock::time_point from, Clock::time_point to) const {
    std::vector<double> ms;
    Figures figures;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Trip& trip : trips_) {
        if (trip.end < from || trip.end >= to) continue;
        ms.push_back(trip.ms);
        if (trip.ms < figures.worst_ms) continue;
        figures.worst_ms = trip.ms;
        figures.worst_at_s = std::chrono::duration<double>(trip.end - from).count();
      }
    }
    if (ms.empty()) return figures;
    std::sort(ms.begin(), ms.end());
    figures.p99_ms = ms[ms.size() * 99 / 100];
    figures.count = ms.size();
    return figures;
  }

 private:
  struct Trip {
    Clock::time_point end;
    double ms;
  };
  bool RoundTrip() {
    const std::vector<char> request(kLiveMessage, 'q');
    std::vector<char> answer(kLiveMessage);
    return WriteAll(fd_, request.data(), request.size()) && ReadAll(fd_, answer.data(), answer.size()) &&
           answer == request;
  }
  void Run() {
    while (running_) {
      const Clock::time_point sent = Clock::now();
      if (!RoundTrip()) {
        ok_ = false;
        return;
      }
      const Clock::time_point end = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        trips_.push_back({end, std::chrono::duration<double, std::milli>(end - sent).count()});
      }
      std::this_thread::sleep_for(kLivePause);
    }
  }

  const int fd_;
  std::atomic<bool> ok_{false};
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<Trip> trips_;
  std::thread thread_;
};

enum class Road { kDirect, kEdge };
enum class Load { kDownloads, kStalledUploads };

// The bursts of `load`, with the round trips of `live` (none when null) beside them; `clients` uploads at once through
// the HTTP proxy when `http`, else through the transparent one.
void RunBursts(benchmark::State& state, Road road, Load load, LiveRelay* live = nullptr, bool http = false,
               int clients = 0) {
  if (edge_side == nullptr || !edge_side->ok()) return state.SkipWithError("the edge side did not start");
  Host& host = TheHost();
  if (!host.warm) return state.SkipWithError("the first download did not cross the edge");
  const EdgePorts ports = edge_side->ports();
  const LiveRelay::Clock::time_point burst_start = LiveRelay::Clock::now();
  const size_t start = RssBytes(0);
  const struct mallinfo2 heap_at_start = mallinfo2();
  const size_t heap_start = heap_at_start.uordblks + heap_at_start.hblkhd;
  size_t peak = start;
  size_t edge_peak = 0;
  int fewest_whole = load == Load::kDownloads ? kDownloadClients : clients;
  int fewest_stalled = clients;
  size_t stood_still_rss = 0;
  LiveRelay::Figures stalled_trips;
  for (auto _ : state) {
    RssSampler sampler(edge_side->pid());
    if (load == Load::kDownloads) {
      fewest_whole =
          std::min(fewest_whole,
                   DownloadBurst(road == Road::kEdge ? host.download_port : ports.download_origin, kDownloadClients));
    } else {
      const UploadBurst burst = StalledUploadBurst(http ? host.http_port : host.upload_port, http, clients);
      fewest_whole = std::min(fewest_whole, burst.whole);
      fewest_stalled = std::min(fewest_stalled, burst.stalled);
      stood_still_rss = burst.stood_still_rss;
      if (live != nullptr) stalled_trips = live->Between(burst_start, burst.read_again);
    }
    const bool let_go = host.AllLetGo(live != nullptr ? 1 : 0);
    sampler.Stop();
    peak = std::max(peak, sampler.peak());
    edge_peak = std::max(edge_peak, sampler.other_peak());
    if (!let_go) {
      state.SkipWithError("connections were not let go");
      break;
    }
  }
  const LiveRelay::Clock::time_point burst_end = LiveRelay::Clock::now();
  std::this_thread::sleep_for(kSettle);
  const size_t after = RssBytes(0);
  if (live != nullptr) {
    const LiveRelay::Figures during = live->Between(burst_start, burst_end);
    const LiveRelay::Figures later = live->Between(burst_end, LiveRelay::Clock::now());
    if (!live->ok()) state.SkipWithError("a round trip of the live relay failed");
    state.counters["rtt_worst_burst_ms"] = during.worst_ms;
    state.counters["rtt_p99_burst_ms"] = during.p99_ms;
    if (load == Load::kStalledUploads) {
      state.counters["rtt_worst_stalled_ms"] = stalled_trips.worst_ms;
      state.counters["rtt_p99_stalled_ms"] = stalled_trips.p99_ms;
    }
    state.counters["rtt_worst_after_ms"] = later.worst_ms;
    state.counters["rtt_worst_after_at_s"] = later.worst_at_s;
    state.counters["rtt_p99_after_ms"] = later.p99_ms;
  }
  const struct mallinfo2 heap = mallinfo2();
  state.counters["whole"] = fewest_whole;
  if (load == Load::kStalledUploads) {
    state.counters["stalled"] = fewest_stalled;
    state.counters["rss_stalled_mb"] = Mb(stood_still_rss);
  }
  state.counters["rss_start_mb"] = Mb(start);
  state.counters["rss_peak_mb"] = Mb(peak);
  state.counters["rss_after_mb"] = Mb(after);
  state.counters["retained_mb"] = Mb(after) - Mb(start);
  state.counters["rss_host_start_mb"] = Mb(host.rss_started);
  state.counters["heap_start_mb"] = Mb(heap_start);
  state.counters["heap_after_mb"] = Mb(heap.uordblks + heap.hblkhd);
  state.counters["heap_free_after_mb"] = Mb(heap.fordblks);
  if (edge_side->pid() != 0) {
    state.counters["edge_rss_peak_mb"] = Mb(edge_peak);
    state.counters["edge_rss_after_mb"] = Mb(RssBytes(edge_side->pid()));
  }
  state.counters["edge_held"] = edge_side->HeldConnections();
}

void BM_DirectDownloadBurst(benchmark::State& state) { RunBursts(state, Road::kDirect, Load::kDownloads); }
void BM_EdgeDownloadBurst(benchmark::State& state) { RunBursts(state, Road::kEdge, Load::kDownloads); }

// How long the reference runs: as long as the burst's run, whose let-go takes a few seconds besides kSettle.
constexpr auto kLiveAloneRun = std::chrono::seconds(20);

void BM_LiveRelayAlone(benchmark::State& state) {
  if (edge_side == nullptr || !edge_side->ok()) return state.SkipWithError("the edge side did not start");
  Host& host = TheHost();
  LiveRelay live(host.live_port);
  if (!live.ok()) return state.SkipWithError("the live relay did not start");
  const LiveRelay::Clock::time_point start = LiveRelay::Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(kLiveAloneRun);
  live.Stop();
  if (!live.ok()) return state.SkipWithError("a round trip of the live relay failed");
  const LiveRelay::Figures figures = live.Between(start, LiveRelay::Clock::now());
  state.counters["rtt_worst_ms"] = figures.worst_ms;
  state.counters["rtt_p99_ms"] = figures.p99_ms;
  state.counters["round_trips"] = static_cast<double>(figures.count);
}

void RunBesideLiveRelay(benchmark::State& state, Load load, bool http = false, int clients = 0) {
  if (edge_side == nullptr || !edge_side->ok()) return state.SkipWithError("the edge side did not start");
  LiveRelay live(TheHost().live_port);
  if (!live.ok()) return state.SkipWithError("the live relay did not start");
  RunBursts(state, Road::kEdge, load, &live, http, clients);
}

void BM_LiveRelayBesideBurst(benchmark::State& state) { RunBesideLiveRelay(state, Load::kDownloads); }
void BM_LiveRelayBesideStalledUploads(benchmark::State& state) {
  RunBesideLiveRelay(state, Load::kStalledUploads, state.range(0) != 0, static_cast<int>(state.range(1)));
}

// Each burst kind runs kRuns times, one burst a run, so each run's start, peak and after stand on their own.
constexpr int kRuns = 5;
constexpr int kUploadRuns = 3;

BENCHMARK(BM_DirectDownloadBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EdgeDownloadBurst)->Iterations(1)->Repetitions(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EdgeDownloadBurst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LiveRelayAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LiveRelayBesideBurst)->Iterations(1)->Repetitions(kRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LiveRelayBesideStalledUploads)
    ->ArgsProduct({{0, 1}, {5, 50}})
    ->ArgNames({"http", "clients"})
    ->Iterations(1)
    ->Repetitions(kUploadRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], kEdgeProcessFlag) == 0) return RunEdgeProcess(atoi(argv[2]), atoi(argv[3]));
  bool in_process = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], kEdgeInProcessFlag) != 0) continue;
    in_process = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (in_process) {
    edge_side = new EdgeThreads();
  } else {
    edge_side = new EdgeProcess(argv[0]);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine stops before the peers it talks to.
  if (started_host != nullptr) started_host->service->Stop();
  delete edge_side;
  return 0;
}

#pragma once
// A loopback server for the engine's framed protocols (u16 little-endian total length first): TCP, plain or TLS
// (leaf of the test authority), and UDP on the same 127.0.0.1 port, either plain datagrams or kut. One thread serves
// every TCP connection and datagram, a facility loop thread of its own serves kut; a subclass sees each frame and
// answers through reply(). Writes from the test thread are queued and flushed by the serving thread.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace testing {

class FramedLoopbackServer {
 public:
  enum class Tcp { kNone, kPlain, kTls };
  enum class Kind { kUdp, kTcp, kTls, kKut };
  // Where a frame came from: a TCP connection id, a kut session and the stream its answers go on, or a UDP sender.
  struct Origin {
    Kind kind = Kind::kUdp;
    int connection = -1;
    sockaddr_in from{};
    const void* session = nullptr;
  };

  // The serving thread starts in start(), which the subclass calls last in its constructor: the
  // thread calls on_frame(), so the subclass must be whole first.
  FramedLoopbackServer(Tcp tcp, bool udp);
  virtual ~FramedLoopbackServer();
  FramedLoopbackServer(const FramedLoopbackServer&) = delete;
  FramedLoopbackServer& operator=(const FramedLoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Serves kut (the test authority's proof) on UDP of this port number; the server must have no plain UDP side.
  // False when that cannot start.
  bool serve_kut();
  // Writes bytes to every open connection (UDP: to the last sender; kut: on the last stream that carried a frame).
  void send_all(const std::string& bytes);
  // Closes every TCP connection and kut session.
  void close_all();
  // TCP bytes leave in writes of exactly `bytes` (one write per connection per serving turn; a shorter tail waits
  // for more), cutting the stream anywhere; 0 writes whatever is queued at once.
  void set_tcp_write_size(size_t bytes);
  // While false, TCP connections are not read: their senders' bytes pile up in the kernel, then in the sender.
  void set_tcp_reading(bool reading);

 protected:
  // Called on the server thread for each whole frame.
  virtual void on_frame(const Origin& origin, const std::string& frame) = 0;
  // Starts the serving thread; called once, at the end of the subclass's constructor.
  void start();
  // Queues bytes back to the origin; usable from any thread.
  void reply(const Origin& origin, const std::string& bytes);
  // Subclasses call this first in their destructor, so on_frame never runs on a half-destroyed object.
  void stop();

 private:
  struct Connection;
  class KutSide;
  void run();
  // Listens on a fresh TCP port whose UDP number is free too; the serving thread pauses meanwhile.
  bool move_listener();
  void serve_readable(Connection& c);
  void flush(Connection& c);

  Tcp tcp_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::vector<std::pair<sockaddr_in, std::string>> udp_out_;
  sockaddr_in last_udp_from_{};
  bool close_requested_ = false;
  size_t tcp_write_size_ = 0;
  bool tcp_reading_ = true;
  int next_id_ = 1;
  std::shared_ptr<void> ssl_ctx_;
  std::thread thread_;
  // Guards kut_: reply() also runs on the kut side's own loop thread, from on_frame().
  std::mutex kut_mutex_;
  std::unique_ptr<KutSide> kut_;
};

}  // namespace testing
}  // namespace kelto

#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <deque>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "testing/engine/impairment.h"
#include "testing/engine/udp_socket.h"

struct event;
struct event_base;

namespace kelto::testing {

// An in-process UDP relay that stands in for a lossy network between a client and a server on
// 127.0.0.1. The client sends to `port()`; the relay forwards to the server from a second ephemeral
// socket and carries the replies back, each direction through its own seeded impairment profile.
// It can rebind its server-facing socket at a given time, as a NAT does. It runs on its own thread
// and libevent base, records every datagram it saw, and stops in its destructor.
class LossyRelay {
 public:
  enum class Direction { kClientToServer, kServerToClient };

  struct Record {
    int64_t arrival_us;  // since start()
    Direction direction;
    std::string bytes;  // empty unless the options keep the bytes
    Fate fate;
    std::vector<int64_t> deliver_at_us;
    size_t size = 0;  // of the datagram
  };

  struct Options {
    ImpairmentProfile up;    // client to server
    ImpairmentProfile down;  // server to client
    uint64_t seed = 1;
    // When non-negative, client traffic leaves from a new source port from this time on; replies to
    // the old port are no longer carried.
    int64_t rebind_at_us = -1;
    // Receive and send buffer asked for the relay's sockets; 0 keeps the kernel's default.
    int socket_buffer_bytes = kDefaultUdpSocketBufferBytes;
    // Records keep each datagram's bytes; a transfer that only counts drops turns this off.
    bool record_bytes = true;
    // False keeps only what delivered() and dropped() count, no record per datagram, so that a long
    // transfer's memory stays flat; records() is then empty.
    bool keep_records = true;
    // When set, the relay's time in µs (arrivals, deliveries, the rebinding) is this simulated clock instead of the
    // steady clock since Start(): nothing waits for real time, and the test calls Tick() after moving it on.
    std::function<int64_t()> now_us;
  };

  LossyRelay(uint16_t server_port, Options options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Binds both sockets and starts the thread; false when a socket cannot be opened.
  bool Start();
  void Stop();
  // With a simulated clock: sends on, on the relay's thread, whatever is due by now. It returns at once.
  void Tick();

  // The port the client sends to.
  uint16_t port() const { return port_; }
  // The port the server currently sees the client traffic coming from.
  uint16_t server_facing_port() const { return server_facing_port_.load(); }

  std::vector<Record> records() const;
  std::vector<Record> records(Direction direction) const;
  // Waits, at most `timeout_ms`, until `count` records of a direction are kept; true if they are.
  bool WaitForRecords(Direction direction, size_t count, int timeout_ms) const;
  size_t delivered(Direction direction) const;
  // Datagrams of at least `min_bytes` the impairment took in a direction (every fate that delivers no copy).
  size_t dropped(Direction direction, size_t min_bytes = 0) const;
  // Datagrams the relay let through but could not send on (send queue full or another send error).
  size_t send_failures(Direction direction) const;
  // Datagrams the kernel dropped at the relay's receive queues: losses beside the impairment's own.
  uint64_t socket_drops() const;

 private:
  struct Pending {
    int64_t deliver_at_us;
    uint64_t sequence;
    Direction direction;
    std::string bytes;
    bool operator>(const Pending& other) const {
      return deliver_at_us != other.deliver_at_us ? deliver_at_us > other.deliver_at_us : sequence > other.sequence;
    }
  };

  static void OnClientReadable(int fd, short what, void* self);
  static void OnServerReadable(int fd, short what, void* self);
  static void OnDeliveryTimer(int fd, short what, void* self);
  void Receive(int fd, Direction direction);
  void Accept(Direction direction, std::string bytes);
  void DeliverDue();
  void SendRun(int fd, sockaddr_in to, const std::vector<Pending>& run, std::atomic<size_t>* failures);
  void ArmDeliveryTimer();
  void MaybeRebind();
  int64_t NowUs() const;

  uint16_t server_port_;
  Options options_;
  ImpairmentModel up_;
  ImpairmentModel down_;
  int client_fd_ = -1;
  int server_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint16_t> server_facing_port_{0};
  bool rebound_ = false;
  sockaddr_in client_addr_{};
  bool client_known_ = false;
  event_base* base_ = nullptr;
  event* client_event_ = nullptr;
  event* server_event_ = nullptr;
  event* timer_event_ = nullptr;
  int64_t start_ns_ = 0;
  uint64_t sequence_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::deque<Record> records_;  // a deque: no copying of every record as it grows
  // Without records: copies delivered and the sizes of the datagrams dropped, per direction.
  size_t delivered_counts_[2] = {0, 0};
  std::vector<size_t> dropped_sizes_[2];
  std::atomic<size_t> send_failures_up_{0};
  std::atomic<size_t> send_failures_down_{0};
  std::thread thread_;
};

}  // namespace kelto::testing

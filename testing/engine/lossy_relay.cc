#include "testing/engine/lossy_relay.h"

#include "testing/engine/udp_socket.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kelto::testing {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

LossyRelay::LossyRelay(uint16_t server_port, Options options)
    : server_port_(server_port),
      options_(std::move(options)),
      up_(options_.up, options_.seed),
      down_(options_.down, options_.seed * 2654435761u + 1) {}

LossyRelay::~LossyRelay() { Stop(); }

int64_t LossyRelay::NowUs() const {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  return (ns - start_ns_) / 1000;
}

bool LossyRelay::Start() {
  // Lets Stop() break the loop from the test's thread.
  evthread_use_pthreads();
  uint16_t server_facing = 0;
  client_fd_ = OpenLoopbackUdpSocket(&port_, options_.socket_buffer_bytes);
  server_fd_ = OpenLoopbackUdpSocket(&server_facing, options_.socket_buffer_bytes);
  if (client_fd_ < 0 || server_fd_ < 0) {
    Stop();
    return false;
  }
  server_facing_port_ = server_facing;
  base_ = event_base_new();
  client_event_ = event_new(base_, client_fd_, EV_READ | EV_PERSIST, &LossyRelay::OnClientReadable, this);
  server_event_ = event_new(base_, server_fd_, EV_READ | EV_PERSIST, &LossyRelay::OnServerReadable, this);
  timer_event_ = evtimer_new(base_, &LossyRelay::OnDeliveryTimer, this);
  event_add(client_event_, nullptr);
  event_add(server_event_, nullptr);
  start_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
  return true;
}

void LossyRelay::Stop() {
  if (base_ != nullptr) event_base_loopbreak(base_);
  if (thread_.joinable()) thread_.join();
  for (event** ev : {&client_event_, &server_event_, &timer_event_}) {
    if (*ev != nullptr) event_free(*ev);
    *ev = nullptr;
  }
  if (base_ != nullptr) event_base_free(base_);
  base_ = nullptr;
  for (int* fd : {&client_fd_, &server_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void LossyRelay::OnClientReadable(int fd, short, void* self) {
  static_cast<LossyRelay*>(self)->Receive(fd, Direction::kClientToServer);
}

void LossyRelay::OnServerReadable(int fd, short, void* self) {
  static_cast<LossyRelay*>(self)->Receive(fd, Direction::kServerToClient);
}

void LossyRelay::OnDeliveryTimer(int, short, void* self) { static_cast<LossyRelay*>(self)->DeliverDue(); }

void LossyRelay::Receive(int fd, Direction direction) {
  char buffer[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (direction == Direction::kClientToServer) {
      client_addr_ = from;
      client_known_ = true;
    } else if (from.sin_port != htons(server_port_)) {
      continue;  // only the server's replies are carried back
    }
    Accept(direction, std::string(buffer, static_cast<size_t>(n)));
  }
}

void LossyRelay::Accept(Direction direction, std::string bytes) {
  int64_t now = NowUs();
  ImpairmentModel& model = direction == Direction::kClientToServer ? up_ : down_;
  Verdict verdict = model.Process(now, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  for (int64_t at : verdict.deliver_at_us) pending_.push(Pending{at, sequence_++, direction, bytes});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.keep_records) {
      records_.push_back(Record{now, direction, std::move(bytes), verdict.fate, verdict.deliver_at_us});
    } else if (verdict.deliver_at_us.empty()) {
      dropped_sizes_[static_cast<int>(direction)].push_back(bytes.size());
    } else {
      delivered_counts_[static_cast<int>(direction)] += verdict.deliver_at_us.size();
    }
  }
  DeliverDue();
}

void LossyRelay::MaybeRebind() {
  if (rebound_ || options_.rebind_at_us < 0 || NowUs() < options_.rebind_at_us) return;
  uint16_t port = 0;
  int fd = OpenLoopbackUdpSocket(&port, options_.socket_buffer_bytes);
  if (fd < 0) return;
  rebound_ = true;
  event_del(server_event_);
  event_free(server_event_);
  close(server_fd_);
  server_fd_ = fd;
  server_facing_port_ = port;
  server_event_ = event_new(base_, server_fd_, EV_READ | EV_PERSIST, &LossyRelay::OnServerReadable, this);
  event_add(server_event_, nullptr);
}

void LossyRelay::DeliverDue() {
  int64_t now = NowUs();
  while (!pending_.empty() && pending_.top().deliver_at_us <= now) {
    const Pending& next = pending_.top();
    if (next.direction == Direction::kClientToServer) {
      MaybeRebind();
      sockaddr_in to = Loopback(server_port_);
      if (sendto(server_fd_, next.bytes.data(), next.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) != static_cast<ssize_t>(next.bytes.size())) {
        ++send_failures_up_;
      }
    } else if (client_known_) {
      if (sendto(client_fd_, next.bytes.data(), next.bytes.size(), 0, reinterpret_cast<sockaddr*>(&client_addr_),
                 sizeof(client_addr_)) != static_cast<ssize_t>(next.bytes.size())) {
        ++send_failures_down_;
      }
    }
    pending_.pop();
  }
  ArmDeliveryTimer();
}

void LossyRelay::ArmDeliveryTimer() {
  if (pending_.empty()) return;
  int64_t wait = pending_.top().deliver_at_us - NowUs();
  if (wait < 0) wait = 0;
  timeval tv{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
  evtimer_add(timer_event_, &tv);
}

std::vector<LossyRelay::Record> LossyRelay::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<LossyRelay::Record> LossyRelay::records(Direction direction) const {
  std::vector<Record> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Record& record : records_) {
    if (record.direction == direction) out.push_back(record);
  }
  return out;
}

size_t LossyRelay::delivered(Direction direction) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = delivered_counts_[static_cast<int>(direction)];
  for (const Record& record : records_) {
    if (record.direction == direction) count += record.deliver_at_us.size();
  }
  return count;
}

size_t LossyRelay::dropped(Direction direction, size_t min_bytes) const {
  size_t count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Record& record : records_) {
    if (record.direction == direction && record.deliver_at_us.empty() && record.bytes.size() >= min_bytes) ++count;
  }
  for (size_t size : dropped_sizes_[static_cast<int>(direction)]) count += size >= min_bytes ? 1 : 0;
  return count;
}

size_t LossyRelay::send_failures(Direction direction) const {
  return direction == Direction::kClientToServer ? send_failures_up_.load() : send_failures_down_.load();
}

uint64_t LossyRelay::socket_drops() const {
  return SocketReceiveDrops(port_) + SocketReceiveDrops(server_facing_port_.load());
}

}  // namespace kelto::testing

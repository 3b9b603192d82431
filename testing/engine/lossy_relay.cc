/*
 * Carries datagrams both ways between a client and a server, delaying, dropping or duplicating
 * them as an impairment model decides. A readable socket leads to Receive, then Accept, which asks
 * the model for delivery times and queues one entry per copy; DeliverDue sends what is due and
 * arms a timer for the next entry. The queue, sockets and client address belong to the loop thread
 * while it runs. The records and counters that tests read are shared under a mutex, and the
 * failure counts and server-facing port are atomics.
 */
#include "testing/engine/lossy_relay.h"

#include "testing/engine/udp_socket.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The models read options_, not the moved-from argument, which works because options_ is declared
// before them. Each direction gets its own seed: with seed 1, up_ has 1 and down_ has 2654435762,
// so the two do not follow the same sequence.
LossyRelay::LossyRelay(uint16_t server_port, Options options)
    : server_port_(server_port),
      options_(std::move(options)),
      up_(options_.up, options_.seed),
      down_(options_.down, options_.seed * 2654435761u + 1) {}

LossyRelay::~LossyRelay() { Stop(); }

int64_t LossyRelay::NowUs() const {
  // A simulated clock is used as it stands; start_ns_ plays no part in it.
  if (options_.now_us) return options_.now_us();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  return (ns - start_ns_) / 1000;
}

// Threading support must be enabled before event_base_new, since a base gets its locks when it is
// created.
bool LossyRelay::Start() {
  // Lets Stop() break the loop from the test's thread.
  evthread_use_pthreads();
  uint16_t server_facing = 0;
  client_fd_ = OpenLoopbackUdpSocket(&port_, options_.socket_buffer_bytes);
  server_fd_ = OpenLoopbackUdpSocket(&server_facing, options_.socket_buffer_bytes);
  if (client_fd_ < 0 || server_fd_ < 0) {
    // One of the two sockets may have opened; Stop closes it and copes with the base and thread
    // that do not exist yet.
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
  // Set before the thread starts, so no callback can read an unset start time.
  start_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
  return true;
}

// The order matters: the loop is broken and joined first, so no callback is running when its
// events, then the base, then the descriptors go. Each field is reset, so a second call, such as
// the destructor's, does nothing.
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

void LossyRelay::Tick() {
  // Only queues the timer's callback on the loop, so the pending queue is still touched by the
  // relay's thread alone.
  if (timer_event_ != nullptr) event_active(timer_event_, EV_TIMEOUT, 0);
}

void LossyRelay::OnClientReadable(int fd, short, void* self) {
  static_cast<LossyRelay*>(self)->Receive(fd, Direction::kClientToServer);
}

void LossyRelay::OnServerReadable(int fd, short, void* self) {
  static_cast<LossyRelay*>(self)->Receive(fd, Direction::kServerToClient);
}

void LossyRelay::OnDeliveryTimer(int, short, void* self) { static_cast<LossyRelay*>(self)->DeliverDue(); }

void LossyRelay::Receive(int fd, Direction direction) {
  // A burst per receive call; each datagram is judged on its own in arrival order.
  constexpr size_t kBatch = 16;
  constexpr size_t kSlot = 65536;
  // These buffers take 1 MiB (16 slots of 65536 bytes), too much to put on a thread's stack
  // lightly.
  static thread_local char buffers[kBatch][kSlot];
  char* pointers[kBatch];
  for (size_t i = 0; i < kBatch; ++i) pointers[i] = buffers[i];
  sockaddr_in from[kBatch];
  iovec slots[kBatch];
  mmsghdr messages[kBatch];
  for (;;) {
    PrepareBurst(messages, slots, from, pointers, kSlot, kBatch);
    const int count = recvmmsg(fd, messages, kBatch, 0, nullptr);
    if (count <= 0) return;
    for (int i = 0; i < count; ++i) {
      if (direction == Direction::kClientToServer) {
        // The latest sender becomes the target of replies, so a client that changes its port is
        // followed.
        client_addr_ = from[i];
        client_known_ = true;
      } else if (from[i].sin_port != htons(server_port_)) {
        continue;  // only the server's replies are carried back
      }
      Accept(direction, std::string(buffers[i], messages[i].msg_len));
    }
    // Sent on after every burst, so datagrams without delay do not wait for the timer, and the
    // timer is re-armed for new entries.
    DeliverDue();
    // A short burst means the queue was emptied. The event is level-triggered, so anything that
    // arrives later wakes the loop again.
    if (static_cast<size_t>(count) < kBatch) return;
  }
}

void LossyRelay::Accept(Direction direction, std::string bytes) {
  int64_t now = NowUs();
  ImpairmentModel& model = direction == Direction::kClientToServer ? up_ : down_;
  Verdict verdict = model.Process(now, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Taken now because the loop below may move the bytes away.
  const size_t size = bytes.size();
  // No delivery time means a drop, two mean a duplicate. Times {900, 400} queue two entries, and
  // the one for 400 leaves first. Only the last copy may take the string itself, and only when the
  // record does not need it.
  for (size_t i = 0; i < verdict.deliver_at_us.size(); ++i) {
    const bool last = i + 1 == verdict.deliver_at_us.size();
    pending_.push(Pending{verdict.deliver_at_us[i], sequence_++, direction,
                          last && !options_.record_bytes ? std::move(bytes) : bytes});
  }
  if (!options_.record_bytes) bytes = std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.keep_records) {
      records_.push_back(Record{now, direction, std::move(bytes), verdict.fate, verdict.deliver_at_us, size});
      recorded_.notify_all();
    } else if (verdict.deliver_at_us.empty()) {
      // Sizes are kept rather than a count because dropped() is given its minimum size later.
      dropped_sizes_[static_cast<int>(direction)].push_back(size);
    } else {
      delivered_counts_[static_cast<int>(direction)] += verdict.deliver_at_us.size();
    }
  }
}

// Checked only just before client traffic is sent, so with rebind_at_us 500000 the port changes at
// the first such send from then on, not at the instant itself.
void LossyRelay::MaybeRebind() {
  if (rebound_ || options_.rebind_at_us < 0 || NowUs() < options_.rebind_at_us) return;
  uint16_t port = 0;
  int fd = OpenLoopbackUdpSocket(&port, options_.socket_buffer_bytes);
  // rebound_ is still false here, so the next run to the server tries again.
  if (fd < 0) return;
  rebound_ = true;
  event_del(server_event_);
  event_free(server_event_);
  // The new socket was bound while the old one was open, so the two ports differ. The event is
  // freed before its descriptor is closed, so libevent does not watch a dead one.
  close(server_fd_);
  server_fd_ = fd;
  server_facing_port_ = port;
  server_event_ = event_new(base_, server_fd_, EV_READ | EV_PERSIST, &LossyRelay::OnServerReadable, this);
  event_add(server_event_, nullptr);
}

void LossyRelay::DeliverDue() {
  // Due datagrams leave in order; a run going the same way leaves in one send call.
  constexpr size_t kBatch = 16;
  std::vector<Pending> run;
  // Read once, so entries that fall due during sending wait for the next call and this loop ends.
  int64_t now = NowUs();
  while (!pending_.empty() && pending_.top().deliver_at_us <= now) {
    Direction direction = pending_.top().direction;
    run.clear();
    // A run stops where the direction changes, to keep the overall order: due entries up, up,
    // down, up leave as runs of 2, 1 and 1.
    while (run.size() < kBatch && !pending_.empty() && pending_.top().deliver_at_us <= now &&
           pending_.top().direction == direction) {
      // top() is const, hence the cast. Moving empties only the string; the time and sequence that
      // order the heap stay intact for pop().
      run.push_back(std::move(const_cast<Pending&>(pending_.top())));
      pending_.pop();
    }
    if (direction == Direction::kClientToServer) {
      MaybeRebind();
      SendRun(server_fd_, Loopback(server_port_), run, &send_failures_up_);
    } else if (client_known_) {
      SendRun(client_fd_, client_addr_, run, &send_failures_down_);
    }
  }
  ArmDeliveryTimer();
}

// Takes at most 16 datagrams, the size of its arrays and of the caller's batch.
void LossyRelay::SendRun(int fd, sockaddr_in to, const std::vector<Pending>& run, std::atomic<size_t>* failures) {
  iovec parts[16];
  mmsghdr messages[16];
  const size_t count = std::min<size_t>(run.size(), 16);
  for (size_t i = 0; i < count; ++i) {
    parts[i] = {const_cast<char*>(run[i].bytes.data()), run[i].bytes.size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof(to);
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t sent = 0; sent < count;) {
    // sendmmsg reports an error only when the first message fails. If the fifth of 16 is refused,
    // the calls give 4, then -1, then 11: sent goes 4, 5, 16 and one failure is counted.
    const int n = sendmmsg(fd, messages + sent, static_cast<unsigned>(count - sent), 0);
    if (n <= 0) {
      ++*failures;  // this one is refused; the rest are tried again
      ++sent;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (messages[sent + i].msg_len != run[sent + i].bytes.size()) ++*failures;
    }
    sent += static_cast<size_t>(n);
  }
}

void LossyRelay::ArmDeliveryTimer() {
  // Under a simulated clock only Tick() moves time on.
  if (pending_.empty() || options_.now_us) return;
  int64_t wait = pending_.top().deliver_at_us - NowUs();
  // Time goes on after DeliverDue read its clock, so the next entry may already be due; zero makes
  // the timer fire on the next pass.
  if (wait < 0) wait = 0;
  timeval tv{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
  // Adding a pending timer again replaces its timeout, so one timer serves the whole queue, set
  // for the earliest entry.
  evtimer_add(timer_event_, &tv);
}

std::vector<LossyRelay::Record> LossyRelay::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Record>(records_.begin(), records_.end());
}

bool LossyRelay::WaitForRecords(Direction direction, size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The lock is released while waiting, so Accept can add records; each notification counts again.
  // With keep_records off nothing is added, and a count above 0 runs into the timeout.
  return recorded_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                             [&](const Record& r) { return r.direction == direction; })) >= count;
  });
}

std::vector<LossyRelay::Record> LossyRelay::records(Direction direction) const {
  std::vector<Record> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Record& record : records_) {
    if (record.direction == direction) out.push_back(record);
  }
  return out;
}

// Counts copies when they are scheduled, so a duplicate adds 2 and a copy still queued or later
// refused by the socket is included. Only one of the two sources is filled, depending on
// keep_records.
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
    if (record.direction == direction && record.deliver_at_us.empty() && record.size >= min_bytes) ++count;
  }
  // Without records the sizes stand in for them: drops of 40, 1200 and 1300 bytes with min_bytes
  // 1200 give 2.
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

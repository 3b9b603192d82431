/*
 * Drives kut code on a libevent loop with real loopback UDP sockets; given a scheduler, the clock,
 * alarms and timers move to virtual time while the sockets stay real. RunUntil turns the loop,
 * which reads arriving datagrams in bursts and hands them to the network's callback. Sends collect
 * in a batch that leaves when it is full, when the loop reaches the flush event, or when the
 * network is destroyed. Alarms, timers and networks must be destroyed before the platform, because
 * their events belong to its base.
 */
#include "testing/engine/kut/test_platform.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "engine/runtime/commons/ip.h"
#include "testing/engine/udp_socket.h"

namespace kelto::testing {
namespace {

timeval ToTimeval(int64_t us) {
  // A deadline already past becomes a zero wait, so it fires as soon as the loop runs; 1500000 us
  // gives 1 s and 500000 us.
  if (us < 0) us = 0;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

class LibeventAlarm : public base::Alarm {
 public:
  LibeventAlarm(TestPlatform* platform, Visitor* visitor)
      : Alarm(visitor),
        platform_(platform), event_(evtimer_new(platform->base(), &LibeventAlarm::OnTimer, this)) {}
  ~LibeventAlarm() override { event_free(event_); }

 protected:
  void SetImpl() override {
    // Now drops the fraction of a millisecond, so the wait can come out up to 1 ms long: at 1000.7
    // ms a deadline of 1005 waits 5 ms.
    timeval tv = ToTimeval((deadline() - platform_->Now()).ToMicroseconds());
    evtimer_add(event_, &tv);
  }
  void CancelImpl() override { evtimer_del(event_); }

 private:
  static void OnTimer(int, short, void* self) { static_cast<LibeventAlarm*>(self)->Fire(); }

  TestPlatform* platform_;
  event* event_;
};

class LibeventTimer : public base::Timer {
 public:
  explicit LibeventTimer(TestPlatform* platform)
      : event_(event_new(platform->base(), -1, EV_PERSIST, &LibeventTimer::OnTimer, this)) {}
  ~LibeventTimer() override { event_free(event_); }

  bool Empty() const override { return !running_; }
  void Clear() override {
    running_ = false;
    evtimer_del(event_);
  }
  void UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) override {
    fn_ = std::move(fn);
    running_ = true;
    // Widened before multiplying, because a 32-bit product would wrap from 4294968 ms, a little
    // over 71 minutes.
    timeval tv = ToTimeval(static_cast<int64_t>(interval_ms) * 1000);
    evtimer_del(event_);
    evtimer_add(event_, &tv);
  }

 private:
  static void OnTimer(int, short, void* self) {
    // The callback may destroy the timer; it runs from a copy.
    std::function<void()> fn = static_cast<LibeventTimer*>(self)->fn_;
    fn();
  }

  event* event_;
  std::function<void()> fn_;
  bool running_ = false;
};

}  // namespace

TestPlatform::TestPlatform(SimScheduler* scheduler)
    : base_(event_base_new()), random_(new kut::SimpleRandom(1)), scheduler_(scheduler) {}

TestPlatform::~TestPlatform() { event_base_free(base_); }

base::Alarm* TestPlatform::CreateAlarm(base::Alarm::Visitor* visitor) {
  if (scheduler_ != nullptr) return new SimAlarm(scheduler_, visitor);
  return new LibeventAlarm(this, visitor);
}

base::Timer* TestPlatform::CreateTimer() {
  if (scheduler_ != nullptr) return new SimTimer(scheduler_);
  return new LibeventTimer(this);
}

Time TestPlatform::Now() const {
  if (scheduler_ != nullptr) return scheduler_->Now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  return Time::FromMilliseconds(ms);
}

// The timeout is real time even with a scheduler, which this loop does not advance.
bool TestPlatform::RunUntil(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Wakes the loop at least every 10 ms so that the predicate and the deadline are checked.
  event* tick = event_new(base_, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
  timeval tv = ToTimeval(10000);
  evtimer_add(tick, &tv);
  bool result = false;
  for (;;) {
    // Tested before the deadline, so a condition that comes true in the last turn still counts,
    // and a zero timeout still checks once.
    if (done()) {
      result = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    event_base_loop(base_, EVLOOP_ONCE);
  }
  event_free(tick);
  return result;
}

kut::NetworkAddress UdpNetwork::Loopback(uint16_t port) {
  return kut::NetworkAddress(network::GeneralSocketAddress(commons::ip::to_address("127.0.0.1", port)));
}

UdpNetwork::UdpNetwork(TestPlatform* platform, int buffer_bytes)
    : burst_(new char[kBurstDatagrams * kBurstSlotBytes]) {
  fd_ = OpenLoopbackUdpSocket(&port_, buffer_bytes);
  // Without a socket no events exist; Send, Flush and the destructor check for that.
  if (fd_ < 0) return;
  address_ = Loopback(port_);
  read_event_ = event_new(platform->base(), fd_, EV_READ | EV_PERSIST, &UdpNetwork::OnReadable, this);
  event_add(read_event_, nullptr);
  // It has no descriptor and no timeout, so it runs only when Send activates it.
  flush_event_ = event_new(platform->base(), -1, 0, &UdpNetwork::OnFlush, this);
}

UdpNetwork::~UdpNetwork() {
  // Tells a receive loop further up the stack to stop, as its buffers and this object are about to
  // go.
  if (destroyed_ != nullptr) *destroyed_ = true;
  // Queued datagrams were already reported as sent, so they go out before the socket closes.
  Flush();
  if (flush_event_ != nullptr) event_free(flush_event_);
  if (read_event_ != nullptr) event_free(read_event_);
  if (fd_ >= 0) close(fd_);
}

void UdpNetwork::OnReadable(int fd, short, void* self) {
  auto* network = static_cast<UdpNetwork*>(self);
  // A burst per receive call, each slot as large as any datagram.
  constexpr size_t kBatch = kBurstDatagrams;
  constexpr size_t kSlot = kBurstSlotBytes;
  char* buffers[kBatch];
  for (size_t i = 0; i < kBatch; ++i) buffers[i] = network->burst_.get() + i * kSlot;
  commons::ip::sockaddr_t from[kBatch];
  iovec slots[kBatch];
  mmsghdr messages[kBatch];
  for (;;) {
    // Prepared anew each round, since recvmmsg overwrites the lengths in the headers.
    PrepareBurst(messages, slots, from, buffers, kSlot, kBatch);
    const int count = recvmmsg(fd, messages, kBatch, 0, nullptr);
    if (count <= 0) return;
    // A receiver may destroy the network; the rest of the burst is then dropped with its socket.
    bool destroyed = false;
    network->destroyed_ = &destroyed;
    for (int i = 0; i < count; ++i) {
      // Checked per datagram because a receiver may unregister midway; the rest are read and
      // dropped.
      if (network->callback_ == nullptr) continue;
      memory::MemSliceSpan datagram(buffers[i], messages[i].msg_len);
      network->callback_->OnPacketReceived(network, network->address_,
                                           kut::NetworkAddress(network::GeneralSocketAddress(from[i])), datagram);
      if (destroyed) return;
    }
    // The flag lives on this stack frame, so the pointer must not outlast the burst.
    network->destroyed_ = nullptr;
    // A short burst means the queue was drained; a full one may have left more.
    if (static_cast<size_t>(count) < kBatch) return;
  }
}

bool UdpNetwork::Send(const kut::NetworkAddress& peer, const memory::MemSliceSpan& data) {
  if (fd_ < 0 || !peer.IsSocketAddress()) return false;
  // The slices are joined into the batch's own slot, so the caller's buffers are free at once.
  constexpr size_t kMaxSlices = 16;
  iovec parts[kMaxSlices];
  size_t count = 0;
  for (auto it = data.begin(); it != data.end(); ++it) ++count;
  std::string joined;
  // Up to 16 slices go by reference; 17 or more are first copied into one string, which must live
  // until the send below.
  if (count > kMaxSlices) {
    for (const memory::MemSlice& slice : data) {
      joined.append(reinterpret_cast<const char*>(slice.data()), slice.length());
    }
    parts[0] = {joined.data(), joined.size()};
    count = 1;
  } else {
    count = 0;
    for (const memory::MemSlice& slice : data) parts[count++] = {slice.data(), slice.length()};
  }
  if (recorder_ != nullptr) {
    std::string& bytes = recorder_->emplace_back();
    for (size_t i = 0; i < count; ++i) bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  }
  const commons::ip::sockaddr_t& to = peer.socket_address().address();
  if (batch_.full()) Flush();
  bool sent = batch_.Queue(to, parts, count);
  if (sent) {
    // The first datagram in an empty batch requests the flush; later ones share it.
    if (batch_.size() == 1) event_active(flush_event_, EV_WRITE, 0);
    if (batch_.full()) Flush();
  } else {
    // Larger than a batch slot: it goes alone, after what is queued.
    Flush();
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += parts[i].iov_len;
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(&to.sa);
    message.msg_namelen = commons::ip::length_from_address(to);
    message.msg_iov = parts;
    message.msg_iovlen = count;
    sent = sendmsg(fd_, &message, 0) == static_cast<ssize_t>(bytes);
    if (!sent) ++send_failures_;
  }
  // Sent here means queued or handed to the kernel: a queued datagram that fails later shows only
  // in send_failures_.
  if (sent && callback_ != nullptr) callback_->OnPacketSent(this, address_, peer, data);
  return sent;
}

void UdpNetwork::OnFlush(int, short, void* self) { static_cast<UdpNetwork*>(self)->Flush(); }

void UdpNetwork::Flush() {
  if (fd_ < 0 || batch_.empty()) return;
  send_failures_ += batch_.Flush(fd_).failed;
}

}  // namespace kelto::testing

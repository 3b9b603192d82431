#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/crypto/random.h"
#include "engine/kut/network/network_interface.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/transport/shim/udp_send_batch.h"
#include "testing/engine/kut/sim_clock.h"
#include "testing/engine/udp_socket.h"

struct event;
struct event_base;

namespace kelto::testing {

using time::Time;

// The kut platform on a libevent loop owned by the test: a monotonic millisecond clock (times 1000),
// alarms and timers as loop timers. The test drives the loop with RunUntil, which is bounded. Given a scheduler,
// the clock, alarms and timers are its virtual time instead, moved only by the test; the sockets stay on the loop.
class TestPlatform : public kut::PlatformInterface, public kut::Clock {
 public:
  explicit TestPlatform(SimScheduler* scheduler = nullptr);
  ~TestPlatform() override;

  const kut::Clock* GetClock() const override { return this; }
  kut::Random* GetRandom() const override { return random_.get(); }
  base::Alarm* CreateAlarm(base::Alarm::Visitor* visitor) override;
  base::Timer* CreateTimer() override;
  bool IsCryptoReady() const override { return true; }

  Time Now() const override;
  Time::Delta MaxDeviation() const override { return Time::Delta::FromMilliseconds(1); }

  // Runs the loop until `done` holds or `timeout_ms` of wall time pass; true when done.
  bool RunUntil(const std::function<bool()>& done, int timeout_ms);
  event_base* base() const { return base_; }

 private:
  event_base* base_;
  std::unique_ptr<kut::Random> random_;
  SimScheduler* scheduler_;
};

// A datagram network interface on one UDP socket bound to 127.0.0.1 (ephemeral port), read on the
// platform's loop. Its buffers are asked to be `buffer_bytes` each (0: the kernel's default). Sends are queued and
// leave together before the loop waits again (or when the batch is full), in the order they were made.
class UdpNetwork : public kut::NetworkInterface {
 public:
  explicit UdpNetwork(TestPlatform* platform, int buffer_bytes = kDefaultUdpSocketBufferBytes);
  ~UdpNetwork() override;

  bool ok() const { return fd_ >= 0; }
  const kut::NetworkAddress& address() const { return address_; }
  uint16_t port() const { return port_; }
  UdpSocketBuffers buffers() const { return GrantedBuffers(fd_); }
  // Datagrams the kernel dropped at this socket's receive queue, and sends it refused.
  uint64_t receive_drops() const { return SocketReceiveDrops(port_); }
  uint64_t send_failures() const { return send_failures_; }
  const shim::UdpSendBatch& send_batch() const { return batch_; }
  // Appends the bytes of every datagram handed to this network for sending, in order; null stops.
  void set_send_recorder(std::vector<std::string>* out) { recorder_ = out; }
  // Sends what is queued now.
  void Flush();

  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  bool SendBuffer(const kut::NetworkAddress&, const kut::NetworkAddress& peer, memory::MemSliceSpan&& data) override {
    return Send(peer, data);
  }
  bool SendBuffer(const kut::NetworkAddress& peer, memory::MemSliceSpan&& data) override { return Send(peer, data); }
  bool SendBufferWithOpt(const kut::NetworkAddress&, const kut::NetworkAddress& peer, memory::MemSliceSpan&& data,
                         kut::PacketOptions) override {
    return Send(peer, data);
  }
  bool SendBufferWithOpt(const kut::NetworkAddress& peer, memory::MemSliceSpan&& data, kut::PacketOptions) override {
    return Send(peer, data);
  }

  static kut::NetworkAddress Loopback(uint16_t port);

 private:
  static void OnReadable(int fd, short what, void* self);
  static void OnFlush(int fd, short what, void* self);
  bool Send(const kut::NetworkAddress& peer, const memory::MemSliceSpan& data);

  int fd_ = -1;
  uint16_t port_ = 0;
  kut::NetworkAddress address_;
  event* read_event_ = nullptr;
  event* flush_event_ = nullptr;
  shim::UdpSendBatch batch_;
  std::vector<std::string>* recorder_ = nullptr;
  EventCallback* callback_ = nullptr;
  uint64_t send_failures_ = 0;
  bool* destroyed_ = nullptr;  // raised by the destructor while a burst is being delivered
  static constexpr size_t kBurstDatagrams = 16;
  static constexpr size_t kBurstSlotBytes = 65536;
  std::unique_ptr<char[]> burst_;  // receive slots, one per datagram of a burst
};

}  // namespace kelto::testing

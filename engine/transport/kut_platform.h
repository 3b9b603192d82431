#pragma once

#include <cstdint>
#include <memory>

#include "engine/kut/network/handshake/connection_builder_interface.h"
#include "engine/kut/network/network_interface.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/kut/network/session/session_builder_impl.h"
#include "engine/kut/stream/stream_interface.h"
#include "engine/transport/transport_delegate.h"

namespace kelto {
namespace kut {
class Random;
class StreamFactoryInterface;
}  // namespace kut

namespace transport {

// Monotonic milliseconds. kut's clock and alarm deadlines use it, so a step of the system time moves nothing; no peer
// ever sees these absolute values.
int64_t KutTickMs();

// kut's clock: the monotonic millisecond tick in microseconds.
class KutClock : public kut::Clock {
 public:
  time::Time Now() const override;
  time::Time::Delta MaxDeviation() const override { return time::Time::Delta::FromMilliseconds(1); }
};

// A kut alarm carried by one delegate timer while armed.
class KutAlarm : public base::Alarm {
 public:
  KutAlarm(std::shared_ptr<TransportDelegateInterface> delegate, Visitor* visitor);
  ~KutAlarm() override;

 protected:
  void SetImpl() override;
  void CancelImpl() override { timer_.reset(); }
  // Re-arming replaces the timer; no cancel-then-set.
  void UpdateImpl() override { SetImpl(); }

 private:
  void OnTimer();

  std::shared_ptr<TransportDelegateInterface> delegate_;
  std::unique_ptr<TimerInterface> timer_;
};

// A kut periodic timer carried by one repeating delegate timer.
class KutTimer : public base::Timer {
 public:
  explicit KutTimer(std::shared_ptr<TransportDelegateInterface> delegate) : delegate_(std::move(delegate)) {}
  bool Empty() const override { return !timer_; }
  void Clear() override { timer_.reset(); }
  void UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) override;

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  std::unique_ptr<TimerInterface> timer_;
};

// kut's platform over the host facilities: clock, random source, alarms and timers on the run-loop thread.
class KutPlatform : public kut::PlatformInterface {
 public:
  explicit KutPlatform(std::shared_ptr<TransportDelegateInterface> delegate);
  ~KutPlatform() override;

  const kut::Clock* GetClock() const override { return &clock_; }
  kut::Random* GetRandom() const override { return random_.get(); }
  base::Alarm* CreateAlarm(base::Alarm::Visitor* visitor) override { return new KutAlarm(delegate_, visitor); }
  base::Timer* CreateTimer() override { return new KutTimer(delegate_); }
  bool IsCryptoReady() const override;

 private:
  std::shared_ptr<TransportDelegateInterface> delegate_;
  KutClock clock_;
  std::unique_ptr<kut::Random> random_;
};

// A kut network that sends every datagram to its one peer: the self address and the packet options are not used, so
// every send form ends in SendBuffer(to, data).
class KutPeerNetwork : public kut::NetworkInterface {
 public:
  bool SendBuffer(const kut::NetworkAddress&, const kut::NetworkAddress& to, memory::MemSliceSpan&& data) override {
    return SendBuffer(to, std::move(data));
  }
  bool SendBufferWithOpt(const kut::NetworkAddress&, const kut::NetworkAddress& to, memory::MemSliceSpan&& data,
                         kut::PacketOptions) override {
    return SendBuffer(to, std::move(data));
  }
  bool SendBufferWithOpt(const kut::NetworkAddress& to, memory::MemSliceSpan&& data, kut::PacketOptions) override {
    return SendBuffer(to, std::move(data));
  }
  using kut::NetworkInterface::SendBuffer;
};

// The owner a kut network reports to.
class SdkNetworkVisitor {
 public:
  virtual ~SdkNetworkVisitor() = default;
  virtual void OnConnect(bool connected) = 0;
  virtual void OnSocketError() = 0;
};

// Makes the session builder (acceptor mode) of both reliable-UDP transports, on a KutPlatform.
class KutSessionBuilderFactory {
 public:
  // Null when kut refuses (for example a null factory); what it did not take is destroyed.
  static kut::SessionBuilderInterface::Ptr Create(std::shared_ptr<TransportDelegateInterface> delegate,
                                                  std::unique_ptr<kut::NetworkInterface> network,
                                                  kut::StreamFactoryInterface* factory,
                                                  kut::SessionBuilderCallback* callback, const kut::KutConfig* config);
};

}  // namespace transport
}  // namespace kelto

namespace kelto {
namespace transport {

// What a relayed stream takes from its owner. While it holds kIntakeBytes it has not sent (the network or the peer's
// flow control window holds them back) it takes nothing more, and an owner waiting for it hears of room once fewer than
// kIntakeLowBytes are left. So a destination that stops reading holds its source back through this small window, as
// a direct connection would, instead of through the stream's whole send buffer; and a steady sender never leaves the
// stream idle between two of its sends.
constexpr size_t kIntakeBytes = 256 * 1024;
constexpr size_t kIntakeLowBytes = 128 * 1024;
// Whether the stream holds its intake's worth of bytes it has not sent.
inline bool IntakeFull(const kut::StreamInterface& stream) { return stream.unsent_send_bytes() >= kIntakeBytes; }
// Makes the stream's writable notice wait until fewer than kIntakeLowBytes are unsent and its send buffer has more
// room than that.
inline void WatchIntake(kut::StreamInterface* stream) {
  stream->SetOutgoingStreamVisitorUnsentMark(kIntakeLowBytes);
  stream->SetOutgoingStreamVisitorWatermark(kIntakeLowBytes);
}

// A copy of the bytes as one span of slices of at most 4 MiB each, in order, so a long buffer is never cut short;
// all of them or, when they cannot be held, an empty span.
memory::MemSliceSpan CopyIntoSlices(const char* data, size_t len);

}  // namespace transport
}  // namespace kelto

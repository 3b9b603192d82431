#pragma once

#include <cstdint>
#include <memory>

#include "engine/kut/network/handshake/connection_builder_interface.h"
#include "engine/kut/network/network_interface.h"
#include "engine/kut/network/platform_interface.h"
#include "engine/kut/network/session/session_builder_impl.h"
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

// A copy of the bytes as one span of slices of at most 4 MiB each, in order, so a long buffer is never cut short;
// all of them or, when they cannot be held, an empty span.
memory::MemSliceSpan CopyIntoSlices(const char* data, size_t len);

// Copies the sends of one stream. While the stream holds a backlog (a relayed upload waiting on the network), reads
// smaller than a paged block are packed one after another into shared paged blocks: thousands of such reads held by
// a burst of stalled uploads then go back to the system as they drain, where in heap blocks of their own their room
// stays resident between blocks still in use. Without a backlog each send is copied on its own, as CopyIntoSlices
// does, and no block is held for the next. A slice shares its block only with the sends next to it; once they are
// gone the block is the slice's alone, so the room in front of it that the stream's framing may take is nobody's.
class SendPacker {
 public:
  // A backlog from this many bytes on, one packed block's worth.
  static constexpr uint64_t kBacklogBytes = memory::kPagedRoomMax;

  SendPacker() = default;
  SendPacker(SendPacker&& other) noexcept : block_(other.block_), used_(other.used_) { other.block_ = nullptr; }
  SendPacker& operator=(SendPacker&& other) noexcept {
    if (this != &other) {
      Drop();
      block_ = other.block_;
      used_ = other.used_;
      other.block_ = nullptr;
    }
    return *this;
  }
  ~SendPacker() { Drop(); }

  // A copy of the bytes, every one of them or, when they cannot be held, an empty span. `backlog`: the bytes the
  // stream holds unacknowledged.
  memory::MemSliceSpan Copy(const char* data, size_t len, uint64_t backlog);
  // Lets go of the block being filled.
  void Drop();

 private:
  memory::MemBuf* block_ = nullptr;  // the block being filled, with a reference of its own
  uint32_t used_ = 0;
};

}  // namespace transport
}  // namespace kelto

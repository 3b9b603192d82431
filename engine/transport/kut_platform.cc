#include "engine/transport/kut_platform.h"

#include <algorithm>

#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/crypto/random.h"
#include "engine/runtime/rte_platform.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto {
namespace transport {

int64_t KutTickMs() { return static_cast<int64_t>(rte_monotonic_ns() / 1000000u); }

time::Time KutClock::Now() const { return time::Time::FromMicroseconds(KutTickMs() * 1000); }

KutAlarm::KutAlarm(std::shared_ptr<TransportDelegateInterface> delegate, Visitor* visitor)
    : base::Alarm(visitor), delegate_(std::move(delegate)) {}

KutAlarm::~KutAlarm() {
  timer_.reset();
  delegate_.reset();
}

void KutAlarm::SetImpl() {
  // Rounded up: the clock reads whole milliseconds, so a deadline inside one is reached only at the next; cut down,
  // the alarm would fire before its deadline, find nothing due and be armed again at once.
  int64_t delay = (deadline().ToMicroseconds() + 999) / 1000 - KutTickMs();
  if (delay < 0) delay = 0;
  // Storing the new timer destroys the one of an earlier deadline.
  timer_ = delegate_->CreateTimer([this] { OnTimer(); }, static_cast<uint32_t>(delay), true);
}

void KutAlarm::OnTimer() {
  // Gone before Fire(), so the repeating timer never fires twice.
  timer_.reset();
  Fire();
}

void KutTimer::UpdateInternal(unsigned int interval_ms, std::function<void()>&& fn) {
  std::unique_ptr<TimerInterface> previous = std::move(timer_);
  timer_ = delegate_->CreateTimer(std::move(fn), interval_ms, true);
  previous.reset();
}

KutPlatform::KutPlatform(std::shared_ptr<TransportDelegateInterface> delegate)
    : delegate_(std::move(delegate)), random_(kut::Random::Create()) {}

KutPlatform::~KutPlatform() = default;

bool KutPlatform::IsCryptoReady() const { return rte_crypto_enabled() != 0; }

kut::SessionBuilderInterface::Ptr KutSessionBuilderFactory::Create(std::shared_ptr<TransportDelegateInterface> delegate,
                                                                   std::unique_ptr<kut::NetworkInterface> network,
                                                                   kut::StreamFactoryInterface* factory,
                                                                   kut::SessionBuilderCallback* callback,
                                                                   const kut::KutConfig* config) {
  auto platform = std::make_unique<KutPlatform>(std::move(delegate));
  return kut::SessionBuilderInterface::Create(std::move(platform), std::move(network), factory, callback, config,
                                              nullptr, kut::CertHolder::SharedInstance(), nullptr, nullptr,
                                              kut::kMultiConnectionMode);
}

}  // namespace transport
}  // namespace kelto

namespace kelto {
namespace transport {

memory::MemSliceSpan CopyIntoSlices(const char* data, size_t len) {
  memory::MemSliceSpan span;
  for (size_t offset = 0; offset < len; offset += memory::kMaxSliceLength) {
    size_t part = std::min<size_t>(memory::kMaxSliceLength, len - offset);
    memory::MemBuf* block = memory::MemBuf::Create(data + offset, static_cast<uint32_t>(part));
    if (block == nullptr) return memory::MemSliceSpan();
    span.EmplaceBack(memory::MemSlice(block));
  }
  return span;
}

}  // namespace transport
}  // namespace kelto

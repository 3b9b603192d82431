/*
 * Turns the flags of a reachability source into a network status and tells observers when the
 * network changes. Status queries read the flags afresh each time. Changes arrive either through
 * the source's callback, which hops to the main queue, or through timerFired, which compares flags
 * with the last ones kept; both end in the same notification. One recursive mutex guards the key,
 * the kept flags and the notifier state, and these methods release it before posting, so observers
 * run without it.
 */
#include "api/qxreachability.h"

#include "platform/device.h"
#include "platform/event_center.h"
#include "platform/serial_queue.h"

namespace qxsdk {
namespace {

// Bits that do not by themselves decide the status off the mobile network; networkStatusForFlags
// masks them out.
constexpr uint32_t kReachableLocalDirect =
    plat::kReachabilityReachable | plat::kReachabilityIsLocalAddress | plat::kReachabilityIsDirect;
constexpr uint32_t kTransientRequired = plat::kReachabilityTransientConnection | plat::kReachabilityConnectionRequired;

}  // namespace

// The name becomes only the key; the source is not given it.
std::shared_ptr<QXReachability> QXReachability::reachabilityWithHostName(const std::string& hostName) {
  return std::make_shared<QXReachability>(std::make_unique<plat::NetlinkReachabilitySource>(), hostName);
}

std::shared_ptr<QXReachability> QXReachability::reachabilityWithAddress(const sockaddr* address) {
  // The host's routes decide for every address, so the address itself only has to be given.
  if (address == nullptr) return nullptr;
  return std::make_shared<QXReachability>(std::make_unique<plat::NetlinkReachabilitySource>());
}

std::shared_ptr<QXReachability> QXReachability::reachabilityForInternetConnection() {
  return std::make_shared<QXReachability>(std::make_unique<plat::NetlinkReachabilitySource>(), kInternetConnectionKey);
}

std::string QXReachability::makeAddressKey(uint32_t address) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

QXReachability::QXReachability(std::unique_ptr<plat::ReachabilitySource> source, std::string key)
    : source_(std::move(source)), key_(std::move(key)) {}

QXReachability::~QXReachability() {
  stopNotifier();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  key_.clear();
}

// The object must be owned by a shared_ptr, or the weak pointer is empty and no change is posted.
// Without a source it returns true though nothing is watched. Stopping first retires callbacks of
// an earlier start.
bool QXReachability::startNotifier() {
  if (!source_) return true;
  stopNotifier();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::weak_ptr<QXReachability> weak = weak_from_this();
  const uint64_t generation = generation_;
  notifying_ = source_->start([weak, generation] {
    plat::mainQueue().async([weak, generation] {
      std::shared_ptr<QXReachability> self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        // A stop or restart may come while this block waits in the queue. Each raises the
        // generation, so a block that captured 4 is dropped once the count is 5.
        if (!self->notifying_ || self->generation_ != generation) return;
      }
      self->post();
    });
  });
  return notifying_;
}

void QXReachability::stopNotifier() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++generation_;
  notifying_ = false;
  if (source_) source_->stop();
}

void QXReachability::post() { plat::EventCenter::defaultCenter().post(kReachabilityChangedNotification, this); }

// A failed read posts nothing and keeps the old flags. currentReachabilityStatus updates the same
// flags_, so a change it has already seen is not posted from here.
void QXReachability::timerFired() {
  uint32_t flags = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!readFlags(flags) || flags == flags_) return;
    flags_ = flags;
  }
  post();
}

// Callers hold mutex_. False means no source or a failed read.
bool QXReachability::readFlags(uint32_t& flags) { return source_ && source_->flags(flags); }

// The order of tests matters: unreachable first, then the local Wi-Fi key, which looks only at the
// direct bit, then mobile, then the rest.
QXReachability::NetworkStatus QXReachability::networkStatusForFlags(uint32_t f) const {
  if ((f & plat::kReachabilityReachable) == 0) return QXNotReachable;
  if (key() == kLocalWiFiConnectionKey) return (f & plat::kReachabilityIsDirect) != 0 ? QXReachableViaWiFi : QXNotReachable;
  if ((f & plat::kReachabilityIsWWAN) != 0) {
    const std::string radio = plat::Telephony::currentRadioAccessTechnology();
    if (radio == plat::kRadioAccessLTE) return QXReachableVia4G;
    if (radio == plat::kRadioAccessEdge || radio == plat::kRadioAccessGPRS) return QXReachableVia2G;
    // Any other named radio technology counts as 3G; the flags decide only when no name is known.
    if (!radio.empty()) return QXReachableVia3G;
    if ((f & plat::kReachabilityTransientConnection) != 0) {
      return (f & plat::kReachabilityConnectionRequired) != 0 ? QXReachableVia2G : QXReachableVia3G;
    }
    return QXReachableViaWWAN;
  }
  // Reachable with just transient and connection-required is not reachable, but one more bit
  // outside the mask, such as intervention-required, passes this test and gives Wi-Fi on the next
  // line.
  if ((f & ~kReachableLocalDirect) == kTransientRequired) return QXNotReachable;
  if ((f & plat::kReachabilityTransientConnection) != 0) return QXReachableViaWiFi;
  if ((f & ~kReachableLocalDirect) == 0) return QXReachableViaWiFi;
  return (f & plat::kReachabilityConnectionRequired) != 0 ? QXReachableViaWiFi : QXNotReachable;
}

QXReachability::NetworkStatus QXReachability::currentReachabilityStatus() {
  uint32_t flags = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!readFlags(flags)) return QXNotReachable;
    flags_ = flags;
  }
  return networkStatusForFlags(flags);
}

bool QXReachability::isReachable() { return currentReachabilityStatus() != QXNotReachable; }

bool QXReachability::isReachableViaWWAN() { return currentReachabilityStatus() == QXReachableViaWWAN; }

bool QXReachability::isReachableViaWiFi() { return currentReachabilityStatus() == QXReachableViaWiFi; }

bool QXReachability::isConnectionRequired() { return connectionRequired(); }

bool QXReachability::connectionRequired() { return (reachabilityFlags() & plat::kReachabilityConnectionRequired) != 0; }

// Needs connection-required together with on-traffic or on-demand; either of those alone gives
// false.
bool QXReachability::isConnectionOnDemand() {
  const uint32_t f = reachabilityFlags();
  return (f & plat::kReachabilityConnectionRequired) != 0 &&
         (f & (plat::kReachabilityConnectionOnTraffic | plat::kReachabilityConnectionOnDemand)) != 0;
}

bool QXReachability::isInterventionRequired() {
  const uint32_t f = reachabilityFlags();
  return (f & plat::kReachabilityConnectionRequired) != 0 && (f & plat::kReachabilityInterventionRequired) != 0;
}

// A failed read gives 0, so the connection tests built on it answer false. flags_ is left alone,
// so timerFired can still notice the change.
uint32_t QXReachability::reachabilityFlags() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  uint32_t flags = 0;
  return readFlags(flags) ? flags : 0;
}

std::string QXReachability::key() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return key_;
}

void QXReachability::setKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  key_ = key;
}

// Compares keys only, not sources or flags. Each key() call releases its lock before returning, so
// the two mutexes are never held together by this call.
bool QXReachability::isEqual(const QXReachability& other) const { return key() == other.key(); }

}  // namespace qxsdk

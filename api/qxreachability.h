#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/reachability_source.h"

struct sockaddr;

namespace qxsdk {

// Whether the network can be reached and over which kind of link. Each change heard while
// the notifier runs posts kReachabilityChangedNotification on the default event center
// through the main queue, with the instance as its object.
class QXReachability : public std::enable_shared_from_this<QXReachability> {
 public:
  enum NetworkStatus : int32_t {
    QXNotReachable = 0,
    QXReachableViaWWAN = 1,  // mobile, generation not known
    QXReachableViaWiFi = 2,  // any link that is not a mobile network
    QXReachableVia2G = 3,
    QXReachableVia3G = 4,
    QXReachableVia4G = 5,
  };

  static constexpr const char* kReachabilityChangedNotification = "QXNetworkReachabilityChangedNotification";
  static constexpr const char* kInternetConnectionKey = "QXInternetConnection";
  static constexpr const char* kLocalWiFiConnectionKey = "QXLocalWiFiConnection";

  // Over the host's routing table; the host name becomes the key.
  static std::shared_ptr<QXReachability> reachabilityWithHostName(const std::string& hostName);
  // An instance for the address, without key.
  static std::shared_ptr<QXReachability> reachabilityWithAddress(const sockaddr* address);
  // Over the all-zero IPv6 address, keyed kInternetConnectionKey.
  static std::shared_ptr<QXReachability> reachabilityForInternetConnection();
  // "a.b.c.d" of an IPv4 address in network byte order.
  static std::string makeAddressKey(uint32_t address);

  // A null source gives an instance that reads nothing and notifies nothing.
  explicit QXReachability(std::unique_ptr<plat::ReachabilitySource> source, std::string key = std::string());
  ~QXReachability();

  // True at once without a source; otherwise restarts the notifier.
  bool startNotifier();
  // Stops further notifications, from any thread.
  void stopNotifier();
  // Re-reads the flags and notifies when they changed.
  void timerFired();

  NetworkStatus currentReachabilityStatus();
  NetworkStatus networkStatusForFlags(uint32_t flags) const;
  bool isReachable();
  bool isReachableViaWWAN();
  bool isReachableViaWiFi();
  bool isConnectionRequired();
  bool connectionRequired();
  bool isConnectionOnDemand();
  bool isInterventionRequired();
  uint32_t reachabilityFlags();

  std::string key() const;
  void setKey(const std::string& key);
  bool isEqual(const QXReachability& other) const;

 private:
  bool readFlags(uint32_t& flags);
  void post();

  mutable std::recursive_mutex mutex_;
  std::unique_ptr<plat::ReachabilitySource> source_;
  std::string key_;
  uint32_t flags_ = 0;
  uint64_t generation_ = 0;  // changes with every stop, so posts already queued are dropped
  bool notifying_ = false;
};

}  // namespace qxsdk

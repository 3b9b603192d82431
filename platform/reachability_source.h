#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace plat {

// Reachability flag bits.
enum ReachabilityFlag : uint32_t {
  kReachabilityTransientConnection = 0x1,
  kReachabilityReachable = 0x2,
  kReachabilityConnectionRequired = 0x4,
  kReachabilityConnectionOnTraffic = 0x8,
  kReachabilityInterventionRequired = 0x10,
  kReachabilityConnectionOnDemand = 0x20,
  kReachabilityIsLocalAddress = 0x10000,
  kReachabilityIsDirect = 0x20000,
  kReachabilityIsWWAN = 0x40000,
};

// Where reachability flags come from and who says when they change.
class ReachabilitySource {
 public:
  virtual ~ReachabilitySource() = default;
  // False when the flags cannot be read.
  virtual bool flags(uint32_t& flags) = 0;
  // Calls onChange, from a thread of the source's choosing, after changes until stop().
  // False when changes cannot be watched.
  virtual bool start(std::function<void()> onChange) = 0;
  // No onChange call starts after it returns; callable from any thread.
  virtual void stop() = 0;
};

// The host's network as the kernel routes it: reachable while a default route exists, a mobile
// network when that route leaves through a modem interface (wwan*, rmnet*, ppp*). Changes are
// heard on a netlink socket, on a thread of the source's own.
class NetlinkReachabilitySource : public ReachabilitySource {
 public:
  NetlinkReachabilitySource() = default;
  ~NetlinkReachabilitySource() override;
  bool flags(uint32_t& flags) override;
  bool start(std::function<void()> onChange) override;
  void stop() override;

 private:
  std::mutex mutex_;
  std::function<void()> onChange_;
  int socket_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// Flags set by hand; a change calls the observer on the setting thread.
class FakeReachabilitySource : public ReachabilitySource {
 public:
  explicit FakeReachabilitySource(uint32_t flags = 0) : flags_(flags) {}
  bool flags(uint32_t& flags) override;
  bool start(std::function<void()> onChange) override;
  void stop() override;

  void setFlags(uint32_t flags);
  // While unreadable, flags() fails.
  void setReadable(bool readable);

 private:
  std::mutex mutex_;
  uint32_t flags_;
  bool readable_ = true;
  std::function<void()> onChange_;
};

}  // namespace plat

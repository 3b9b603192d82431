/*
 * Tells whether the host has a default route and reports network changes. flags() reads the
 * kernel's route tables under /proc afresh and does not need start(). start() runs a thread that
 * waits on a netlink socket and an eventfd; a message only triggers onChange, and stop() signals
 * the eventfd to end the wait. The fake source keeps its flags in memory and calls the observer
 * directly.
 */
#include "platform/reachability_source.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace plat {
namespace {

bool isModem(const std::string& interface) {
  // Matched as prefixes, so "wwan0" counts and "eth0" does not.
  for (const char* prefix : {"wwan", "rmnet", "ppp"}) {
    if (interface.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
  }
  return false;
}

// The interface of a default route, "" when there is none.
std::string defaultRouteInterface() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway, flags;
    fields >> interface >> destination >> gateway >> flags;
    // The flags are hexadecimal and bit 0x1 marks a route that is up: "0003" passes, "0002" does
    // not.
    if (destination == "00000000" && (std::stoul(flags, nullptr, 16) & 0x1) != 0) return interface;
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, next, metric, refs, use, flags, interface;
    fields >> destination >> prefix >> source >> sourcePrefix >> next >> metric >> refs >> use >> flags >> interface;
    if (destination == std::string(32, '0') && prefix == "00" && interface != "lo") return interface;
  }
  return std::string();
}

}  // namespace

NetlinkReachabilitySource::~NetlinkReachabilitySource() { stop(); }

bool NetlinkReachabilitySource::flags(uint32_t& flags) {
  std::string interface = defaultRouteInterface();
  flags = 0;
  if (!interface.empty()) {
    flags = kReachabilityReachable;
    if (isModem(interface)) flags |= kReachabilityIsWWAN;
  }
  return true;
}

bool NetlinkReachabilitySource::start(std::function<void()> onChange) {
  // Ends an earlier watch first, so its thread and descriptors are not overwritten while in use.
  stop();
  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    if (wake >= 0) close(wake);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  socket_ = sock;
  wake_ = wake;
  onChange_ = std::move(onChange);
  thread_ = std::thread([this, sock, wake] {
    char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      // The wait has no timeout, so only the eventfd can end it on a quiet network. It is checked
      // before the socket, so a stop wins over a pending change.
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      if (recv(sock, buffer, sizeof buffer, 0) <= 0) return;
      std::function<void()> onChange;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so the callback runs without the mutex, which stop() takes, and may itself call
        // stop().
        onChange = onChange_;
      }
      if (onChange) onChange();
    }
  });
  return true;
}

void NetlinkReachabilitySource::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onChange_ = nullptr;
    if (wake_ >= 0) {
      uint64_t one = 1;
      ssize_t written = write(wake_, &one, sizeof one);
      (void)written;
    }
    // Taken out under the lock but joined outside it, because the thread may need the mutex to
    // finish its round.
    thread.swap(thread_);
  }
  if (thread.joinable()) {
    // True when onChange called stop(); a thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
  socket_ = -1;
  wake_ = -1;
}

bool FakeReachabilitySource::flags(uint32_t& flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller's flags stay untouched on failure.
  if (!readable_) return false;
  flags = flags_;
  return true;
}

bool FakeReachabilitySource::start(std::function<void()> onChange) {
  std::lock_guard<std::mutex> lock(mutex_);
  onChange_ = std::move(onChange);
  return true;
}

void FakeReachabilitySource::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  onChange_ = nullptr;
}

void FakeReachabilitySource::setFlags(uint32_t flags) {
  std::function<void()> onChange;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the same flags again notifies nobody.
    if (flags == flags_) return;
    flags_ = flags;
    onChange = onChange_;
  }
  // Called after the lock is released, so the observer can call flags() without deadlock.
  if (onChange) onChange();
}

void FakeReachabilitySource::setReadable(bool readable) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does not call the observer; the next flags() call shows the difference.
  readable_ = readable;
}

}  // namespace plat

#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "engine/runtime/commons/ip.h"

namespace kelto {
namespace access_point {

// Back-off in ms by failure count; counts of 7 and more use the last entry.
constexpr uint64_t kServerBackIntervals[] = {0, 2000, 4000, 8000, 16000, 30000, 60000};
constexpr uint16_t kUnknownRtt = 65535;

// One candidate server and how it fared.
struct ServerAddress {
  ServerAddress(const std::string& ip, uint16_t port);

  // Disables the address for its next back-off period; nothing while it is still disabled.
  void ReportFailure(uint64_t now);
  // Usable when not disabled and not handed out in this millisecond; marks it handed out.
  bool SelectServer(uint64_t now);

  commons::ip::sockaddr_t address;
  uint16_t rtt = kUnknownRtt;
  uint16_t failures = 0;
  uint64_t disabled_until = 0;
  uint64_t last_selected = 0;
};

// The servers of one network family and server type: configured addresses, DNS addresses in front of them, a
// rotation cursor and per-address back-off. Used on one run loop only.
class ServerAddressCollection {
 public:
  using Iterator = std::list<ServerAddress*>::iterator;

  ServerAddressCollection(std::list<ServerAddress> addresses, bool order_by_rtt, bool is_dns);
  ServerAddressCollection(const ServerAddressCollection&) = delete;
  ServerAddressCollection& operator=(const ServerAddressCollection&) = delete;

  void ComposeAvailableServers();
  // Resets the configured addresses' history and puts these in front of them.
  void SetDnsServers(const std::list<ServerAddress>& addresses);
  bool SelectServer(commons::ip::sockaddr_t* out, uint64_t now, bool random_start);
  Iterator IncreaseServerIter(Iterator position, size_t steps);
  Iterator FindServer(const commons::ip::sockaddr_t& address);
  void ReportSuccess(const commons::ip::sockaddr_t& address, uint16_t rtt);
  void ReportFailure(const commons::ip::sockaddr_t& address, uint64_t now);
  void InsertAddressByRtt(ServerAddress* entry);
  void EnableAll();
  // Whether an address that is not disabled was handed out at `now`, so a selection in this millisecond misses it.
  bool HandedOutAt(uint64_t now) const;

  // The rotation order and the cursor's place in it.
  const std::list<ServerAddress*>& available() const { return available_; }
  size_t cursor_index() const;

 private:
  std::list<ServerAddress> default_;
  std::list<ServerAddress> dns_;
  std::list<ServerAddress*> available_;
  Iterator cursor_;
  bool order_by_rtt_;
};

}  // namespace access_point
}  // namespace kelto

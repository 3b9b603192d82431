/*
 * Picks the next server to try and reorders the candidates by how they fared. Two lists own the
 * entries, and a third list of pointers into them gives the rotation order that the cursor walks.
 * Selection moves the cursor on, while a success or failure report changes an entry's history, may
 * move it, and sends the cursor back to the front. Whenever an owning list changes, the pointer
 * list must be rebuilt.
 */
#include "engine/facilities/impl/ap/server_address_collection.h"

#include <cstring>
#include <iterator>

#include "engine/runtime/rte_string.h"
#include "engine/utils/log/logging.h"

namespace kelto {
namespace access_point {

namespace {

// Compares family, port and address bytes only. Any other family matches nothing, not even itself.
bool SameAddress(const commons::ip::sockaddr_t& a, const commons::ip::sockaddr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) {
    return a.v4.sin_port == b.v4.sin_port && a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
  }
  if (a.sa.sa_family == AF_INET6) {
    return a.v6.sin6_port == b.v6.sin6_port &&
           std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof(a.v6.sin6_addr)) == 0;
  }
  return false;
}

}  // namespace

ServerAddress::ServerAddress(const std::string& ip, uint16_t port) : address(commons::ip::to_address(ip, port)) {}

void ServerAddress::ReportFailure(uint64_t now) {
  // A burst of failures from parallel attempts counts once, so it cannot push the back-off up
  // several steps.
  if (disabled_until > now) return;
  ++failures;
  // The count is raised first, so entry 0 is not used here: a first failure at 10000 disables
  // until 12000, and a second at 12000 until 16000. From the sixth on it is 60000 ms.
  uint64_t interval = failures < 7 ? kServerBackIntervals[failures] : kServerBackIntervals[6];
  disabled_until = now + interval;
  logging::Log(1, "[ap] server address %s failed %u times, will be disabled for %llu ms",
               commons::ip::to_desensitize_string(address).c_str(), static_cast<unsigned>(failures),
               static_cast<unsigned long long>(interval));
}

bool ServerAddress::SelectServer(uint64_t now) {
  // The back-off ends at exactly disabled_until. As last_selected starts at 0, a clock reading of
  // 0 selects nothing.
  if (disabled_until > now || last_selected >= now) return false;
  last_selected = now;
  logging::Log(0, "[ap] selected server address = %s", commons::ip::to_desensitize_string(address).c_str());
  return true;
}

// The given order is kept even with order_by_rtt; sorting starts with the first success report.
ServerAddressCollection::ServerAddressCollection(std::list<ServerAddress> addresses, bool order_by_rtt, bool is_dns)
    : order_by_rtt_(order_by_rtt) {
  (is_dns ? dns_ : default_) = std::move(addresses);
  ComposeAvailableServers();
}

// Stores pointers to list nodes, which stay put until their list is reassigned. It also gives the
// cursor its first valid position.
void ServerAddressCollection::ComposeAvailableServers() {
  available_.clear();
  for (auto& a : dns_) available_.push_back(&a);
  for (auto& a : default_) available_.push_back(&a);
  cursor_ = available_.begin();
}

void ServerAddressCollection::SetDnsServers(const std::list<ServerAddress>& addresses) {
  for (auto& a : default_) {
    a.rtt = kUnknownRtt;
    a.failures = 0;
    a.disabled_until = 0;
    a.last_selected = 0;
  }
  // Old pointers into dns_ are stale from here until the rebuild below.
  dns_ = addresses;
  ComposeAvailableServers();
}

// Wraps at the end: with three servers, 4 steps from index 1 pass 2, 0, 1 and stop at 2.
ServerAddressCollection::Iterator ServerAddressCollection::IncreaseServerIter(Iterator position, size_t steps) {
  if (available_.empty()) return position;
  for (size_t i = 0; i < steps; ++i) {
    if (++position == available_.end()) position = available_.begin();
  }
  return position;
}

bool ServerAddressCollection::SelectServer(commons::ip::sockaddr_t* out, uint64_t now, bool random_start) {
  if (available_.empty()) return false;
  Iterator start = cursor_;
  if (random_start) {
    size_t count = available_.size();
    size_t r = count > 1 ? static_cast<size_t>(rte_random_int(1, static_cast<int>(count))) : 0;
    start = IncreaseServerIter(cursor_, r);
  }
  Iterator it = start;
  // Tries each entry once, the starting one included. With A, B, C, the cursor at B and B
  // disabled, it returns C and moves the cursor to A; a random start leaves the cursor alone.
  do {
    if ((*it)->SelectServer(now)) {
      if (out) *out = (*it)->address;
      if (!random_start) cursor_ = IncreaseServerIter(it, 1);
      return true;
    }
    it = IncreaseServerIter(it, 1);
  } while (it != start);
  return false;
}

ServerAddressCollection::Iterator ServerAddressCollection::FindServer(const commons::ip::sockaddr_t& address) {
  for (auto it = available_.begin(); it != available_.end(); ++it) {
    if (SameAddress((*it)->address, address)) return it;
  }
  return available_.end();
}

void ServerAddressCollection::ReportSuccess(const commons::ip::sockaddr_t& address, uint16_t rtt) {
  auto it = FindServer(address);
  // A late report for an address that has since been replaced is ignored.
  if (it == available_.end()) return;
  ServerAddress* entry = *it;
  entry->rtt = rtt;
  entry->failures = 0;
  entry->disabled_until = 0;
  entry->last_selected = 0;
  if (order_by_rtt_) {
    available_.erase(it);
    InsertAddressByRtt(entry);
  }
  // Needed as well as wanted: the erased node may have been the one the cursor pointed at.
  cursor_ = available_.begin();
}

void ServerAddressCollection::ReportFailure(const commons::ip::sockaddr_t& address, uint64_t now) {
  auto it = FindServer(address);
  if (it == available_.end()) return;
  ServerAddress* entry = *it;
  entry->ReportFailure(now);
  // Goes to the back even when the entry was still disabled and its count did not change.
  available_.erase(it);
  available_.push_back(entry);
  cursor_ = available_.begin();
}

// Equal times keep their order: 40 entering 20, 40, 90 lands after the existing 40. Unknown times
// go last.
void ServerAddressCollection::InsertAddressByRtt(ServerAddress* entry) {
  if (entry->rtt == kUnknownRtt) {
    available_.push_back(entry);
    return;
  }
  auto it = available_.begin();
  while (it != available_.end() && (*it)->rtt <= entry->rtt) ++it;
  available_.insert(it, entry);
}

// Leaves the failure count, so after three failures the next one still costs 16000 ms.
void ServerAddressCollection::EnableAll() {
  for (auto* a : available_) {
    a->disabled_until = 0;
    a->last_selected = 0;
  }
}

bool ServerAddressCollection::HandedOutAt(uint64_t now) const {
  for (const ServerAddress* a : available_) {
    if (a->disabled_until <= now && a->last_selected >= now) return true;
  }
  return false;
}

// Walks the list from the front; gives 0 when it is empty.
size_t ServerAddressCollection::cursor_index() const {
  return static_cast<size_t>(std::distance(available_.begin(), std::list<ServerAddress*>::const_iterator(cursor_)));
}

}  // namespace access_point
}  // namespace kelto

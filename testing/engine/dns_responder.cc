/*
 * Serves DNS over a loopback UDP socket from one background thread that reads a query, logs its
 * name and type, then either answers it or parks it. The test's thread changes the host table and
 * the hold list while that thread runs, so these, the query log and the parked queries are shared
 * under one mutex. Parked queries are answered from the calling thread on release, through the
 * same reply builder the serving thread uses.
 */
#include "testing/engine/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kelto {
namespace testing {

namespace {
const uint16_t kTypeA = 1;
const uint16_t kTypeAAAA = 28;
const int kPollMs = 50;  // how quickly the serving thread notices its stop
}  // namespace

// Binding with port 0 lets the kernel pick a free port, which getsockname reads back. The thread
// starts last, once the socket and port are set.
DnsResponder::DnsResponder() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The thread is joined before the socket closes because it still polls that descriptor; it sees
// the flag within about one poll interval.
DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

// Replaces any earlier list for the name. Names must be given in lower case, since queries are
// lowered before the lookup and the match is exact.
void DnsResponder::AddHost(const std::string& name, const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  hosts_[name] = addresses;
}

void DnsResponder::RemoveHost(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  hosts_.erase(name);
}

std::string DnsResponder::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::pair<std::string, uint16_t>> DnsResponder::queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

void DnsResponder::HoldAnswersFor(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_.push_back(name);
}

// Clearing the hold list and taking the parked queries in one locked step means a later query for
// the name is answered at once. Replies are built after the lock is dropped, because Answer takes
// the same mutex; they reflect the host table as it is now, not when the query came.
void DnsResponder::ReleaseHeld() {
  std::vector<Held> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_.clear();
    held.swap(held_);
  }
  for (const Held& h : held) {
    std::vector<uint8_t> reply = Answer(h.query.data(), h.query.size());
    if (!reply.empty()) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&h.from), h.from_length);
    }
  }
}

size_t DnsResponder::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// Counts every logged query for the name, including those that came before the call and repeats.
bool DnsResponder::WaitForQueries(const std::string& name, size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return queried_.wait_for(lock, bound, [&] {
    size_t asked = 0;
    for (const auto& query : queries_) asked += query.first == name ? 1 : 0;
    return asked >= count;
  });
}

void DnsResponder::Serve() {
  uint8_t buffer[512];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    Held query;
    query.from_length = sizeof(query.from);
    ssize_t got =
        recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&query.from), &query.from_length);
    if (got <= 0) continue;
    const std::string name = QueryName(buffer, static_cast<size_t>(got));
    if (name.empty()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t at = 12 + name.size() + 2;  // the labels with their lengths, and the root label
      queries_.emplace_back(name, static_cast<uint16_t>(buffer[at] << 8 | buffer[at + 1]));
      // A woken waiter needs the mutex, so by the time it returns a query to be held is already
      // parked and counted by held().
      queried_.notify_all();
      if (std::find(holding_.begin(), holding_.end(), name) != holding_.end()) {
        query.query.assign(buffer, buffer + got);
        held_.push_back(std::move(query));
        continue;
      }
    }
    std::vector<uint8_t> reply = Answer(buffer, static_cast<size_t>(got));
    if (!reply.empty()) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&query.from), query.from_length);
    }
  }
}

// Joins the length-prefixed labels after the 12-byte header with dots. A query for the root itself
// also gives an empty name, and so gets no reply.
std::string DnsResponder::QueryName(const uint8_t* query, size_t length) {
  if (length < 12) return std::string();
  size_t at = 12;
  std::string name;
  while (at < length && query[at] != 0) {
    size_t label = query[at++];
    if (at + label > length) return std::string();
    if (!name.empty()) name += '.';
    // Resolvers mix the case of names they ask for; names match without it.
    for (size_t i = 0; i < label; ++i) name += static_cast<char>(tolower(query[at + i]));
    at += label;
  }
  // The root label, the type and the class take 1 + 2 + 2 bytes; this check lets callers read the
  // type without going past the query.
  if (at + 5 > length) return std::string();
  return name;
}

std::vector<uint8_t> DnsResponder::Answer(const uint8_t* query, size_t length) {
  const std::string name = QueryName(query, length);
  if (name.empty()) return {};
  // For "a.test" the labels take 2 + 5 bytes and the root 1, so the type starts at 12 + 6 + 2 =
  // 20.
  size_t at = 12 + name.size() + 2;  // the labels, their lengths and the root label
  if (at + 4 > length) return {};
  uint16_t type = static_cast<uint16_t>(query[at] << 8 | query[at + 1]);
  size_t question_end = at + 4;

  std::vector<std::string> addresses;
  bool known;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hosts_.find(name);
    known = it != hosts_.end();
    if (known) addresses = it->second;
  }
  std::vector<std::vector<uint8_t>> answers;
  for (const std::string& text : addresses) {
    uint8_t raw[16];
    // inet_pton accepts only text of the asked family, so one list can mix both. A known name with
    // no address of that family gets a success reply with zero answers.
    if (type == kTypeA && inet_pton(AF_INET, text.c_str(), raw) == 1) answers.emplace_back(raw, raw + 4);
    if (type == kTypeAAAA && inet_pton(AF_INET6, text.c_str(), raw) == 1) answers.emplace_back(raw, raw + 16);
  }
  // Copying the header and question keeps the query's id, which the resolver matches on; anything
  // after the question is cut, so the authority and additional counts are zeroed below.
  std::vector<uint8_t> reply(query, query + question_end);
  reply[2] = 0x81;                     // response, recursion desired
  reply[3] = known ? 0x80 : 0x83;      // recursion available; NXDOMAIN for unknown names
  reply[6] = 0;
  reply[7] = static_cast<uint8_t>(answers.size());
  reply[8] = reply[9] = reply[10] = reply[11] = 0;
  for (const std::vector<uint8_t>& rdata : answers) {
    // 0xC00C is a compression pointer to offset 12, the name in the question. Then come the type,
    // class IN, a 60-second lifetime and the data length, 4 or 16.
    const uint8_t head[] = {0xC0, 0x0C, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                            static_cast<uint8_t>(rdata.size())};
    reply.insert(reply.end(), head, head + sizeof(head));
    reply.insert(reply.end(), rdata.begin(), rdata.end());
  }
  return reply;
}

}  // namespace testing
}  // namespace kelto

#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvix {
namespace protocol {

// One address a host stands for, ready for socket() and connect().
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The name lookup of one host and port on a helper thread of its own. The system resolver cannot be
// interrupted, so a dial waits on fd() beside its own interrupt and time-out and may leave at any
// time: the helper then ends alone, and no later dial waits for it.
class NameLookup {
 public:
  // Stands in for the system resolver: the host's addresses as numeric texts; false when the host is
  // not found. Tests point the lookups at a loopback name server with it.
  using Resolver = std::function<bool(const std::string& host, std::vector<std::string>* addresses)>;
  // For the whole process; null restores the system resolver. A lookup keeps the resolver it began with.
  static void install(Resolver resolver);

  // An address text is answered here, with no lookup: true with its address.
  static bool numeric(const std::string& host, int port, std::vector<ResolvedAddress>* out);
  // Starts the lookup. When no helper can run, the lookup is done on this thread before it returns.
  static std::shared_ptr<NameLookup> start(const std::string& host, int port);

  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Readable once the answer is in; -1 only when the lookup was done by start().
  int fd() const { return m_fd; }
  bool done();
  // Once done: true with the host's addresses, false when it was not found.
  bool take(std::vector<ResolvedAddress>* out);

 private:
  NameLookup();
  void run(const std::string& host, int port, const Resolver& resolver);

  std::mutex m_mutex;
  bool m_done = false;  // under m_mutex
  bool m_found = false;
  std::vector<ResolvedAddress> m_addresses;
  int m_fd = -1;  // eventfd, written once when done
};

}  // namespace protocol
}  // namespace quorvix

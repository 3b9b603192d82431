/*
 * Turns a host and port into addresses, normally on a detached thread. The start method makes a
 * shared lookup and hands it to that thread; run stores the answer under m_mutex and then signals
 * the eventfd, after which take hands the addresses over. A process-wide resolver, when one is
 * installed, replaces getaddrinfo for the names looked up.
 */
#include "protocol/namelookup.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvix {
namespace protocol {
namespace {

// Never destroyed: a helper may still start while the process exits.
std::mutex& resolverMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

NameLookup::Resolver& installedResolver() {
  static auto* resolver = new NameLookup::Resolver;
  return *resolver;
}

// Returns a copy, so the lock is not held while a slow resolver runs.
NameLookup::Resolver currentResolver() {
  std::lock_guard<std::mutex> lock(resolverMutex());
  return installedResolver();
}

// Appends to out without clearing it, which lets run gather several address texts into one list.
bool lookUp(const std::string& host, int port, int flags, std::vector<ResolvedAddress>* out) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  for (const struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Skips an address too large for the fixed sockaddr_storage that the copy below writes into.
    if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress address;
    address.family = a->ai_family;
    address.socktype = a->ai_socktype;
    address.protocol = a->ai_protocol;
    std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out->push_back(address);
  }
  ::freeaddrinfo(found);
  return !out->empty();
}

}  // namespace

void NameLookup::install(Resolver resolver) {
  std::lock_guard<std::mutex> lock(resolverMutex());
  installedResolver() = std::move(resolver);
}

bool NameLookup::numeric(const std::string& host, int port, std::vector<ResolvedAddress>* out) {
  return lookUp(host, port, AI_NUMERICHOST | AI_NUMERICSERV, out);
}

NameLookup::NameLookup() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

NameLookup::~NameLookup() {
  if (m_fd >= 0) ::close(m_fd);
}

std::shared_ptr<NameLookup> NameLookup::start(const std::string& host, int port) {
  std::shared_ptr<NameLookup> lookup(new NameLookup());
  Resolver resolver = currentResolver();
  if (lookup->m_fd >= 0) {
    try {
      // The helper holds the lookup: whoever leaves first, the last one frees it.
      std::thread([lookup, host, port, resolver] { lookup->run(host, port, resolver); }).detach();
      return lookup;
    } catch (const std::system_error&) {
    }
  }
  // Reached without an eventfd to wait on or when the thread could not start; the caller then
  // blocks here until the answer is in.
  lookup->run(host, port, resolver);
  return lookup;
}

void NameLookup::run(const std::string& host, int port, const Resolver& resolver) {
  std::vector<ResolvedAddress> addresses;
  bool found = false;
  if (resolver) {
    std::vector<std::string> texts;
    if (resolver(host, &texts)) {
      // A text that is not a numeric address is skipped; one good text among several is enough.
      for (const std::string& text : texts) numeric(text, port, &addresses);
    }
    found = !addresses.empty();
  } else {
    found = lookUp(host, port, 0, &addresses);
  }
  {
    // The answer is stored before the descriptor is written, so a waiter woken by it finds m_done
    // set.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_found = found;
    m_addresses = std::move(addresses);
    m_done = true;
  }
  if (m_fd >= 0) {
    const uint64_t one = 1;
    ssize_t written;
    do {
      written = ::write(m_fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
  }
}

bool NameLookup::done() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_done;
}

// The addresses are moved out, so a second call returns true with an empty list.
bool NameLookup::take(std::vector<ResolvedAddress>* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_done || !m_found) return false;
  *out = std::move(m_addresses);
  m_addresses.clear();
  return true;
}

}  // namespace protocol
}  // namespace quorvix

/*
 * Resolves host names on one serial thread and hands the answers to the worker that asked.
 * DNSParserDarwinWrapper stores a completion under its lookup id and posts the host to the shared
 * PlatformDnsResolver, which answers from its cache or through a lookup. The answer then goes to
 * the worker by a synchronous call, where the stored completion is taken out and run. A mutex
 * guards the cache and the replaceable lookup function, while the completions map relies on being
 * used on the worker.
 */
#include "engine/utils/mgnt/platform_dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "engine/utils/thread/base_worker.h"

namespace kelto {
namespace commons {

PlatformDnsResolver& PlatformDnsResolver::Shared() {
  // Never destroyed: lookups may still be queued when the process exits.
  static PlatformDnsResolver* resolver = new PlatformDnsResolver();
  return *resolver;
}

PlatformDnsResolver::PlatformDnsResolver() = default;

void PlatformDnsResolver::ResolveHostAndCache(const char* host, DNSResolverCallback completion) {
  if (host == nullptr) {
    if (completion) completion(false, {});
    return;
  }
  // Copied because the lookup runs later, when the caller's text may be gone.
  std::string name(host);
  queue_.Post([this, name, completion = std::move(completion)] { Resolve(name, completion); });
}

void PlatformDnsResolver::Resolve(const std::string& host, const DNSResolverCallback& completion) {
  // Each request carries its own completion and the thread resolves one name at a time, so a second request for a
  // host finds the first one's answer in the cache instead of taking over its completion.
  // The completion runs with no lock held: it may call back into the resolver.
  Lookup lookup;
  std::vector<std::string> cached;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& entry) { return entry.first == host; });
    if (it != hosts_.end()) cached = it->second;
    lookup = lookup_;
  }
  // An empty cached list counts as a miss, so a host that resolved to no addresses is looked up
  // again on the next request.
  if (!cached.empty()) {
    if (completion) completion(true, cached);
    return;
  }
  std::vector<std::string> addresses;
  bool resolved = lookup ? lookup(host, &addresses) : SystemLookup(host, &addresses);
  // A failure is not cached; the next request for the host tries again.
  if (!resolved) {
    if (completion) completion(false, {});
    return;
  }
  addresses.erase(std::remove(addresses.begin(), addresses.end(), std::string()), addresses.end());
  if (completion) completion(true, addresses);
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& entry) { return entry.first == host; });
  // Reached with an entry present only when its list was empty. Removing it keeps one entry per
  // host and puts the fresh answer at the end of the eviction order.
  if (it != hosts_.end()) hosts_.erase(it);
  hosts_.emplace_back(host, std::move(addresses));
  // Checked after the insertion: the 101st entry pushes out the first, which brings the cache back
  // to 100.
  if (hosts_.size() > kCacheLimit && !hosts_.front().first.empty()) hosts_.erase(hosts_.begin());
}

bool PlatformDnsResolver::SystemLookup(const std::string& host, std::vector<std::string>* addresses) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return false;
  for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (it->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr;
    if (it->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr;
    // An entry of another family leaves raw null and is skipped; INET6_ADDRSTRLEN is long enough
    // for the texts of both families.
    if (raw != nullptr && inet_ntop(it->ai_family, raw, text, sizeof(text)) != nullptr) addresses->push_back(text);
  }
  freeaddrinfo(results);
  return true;
}

// A lookup already running keeps the function it copied, and cached answers stay in use after the
// change.
void PlatformDnsResolver::SetLookup(Lookup lookup) {
  std::lock_guard<std::mutex> guard(lock_);
  lookup_ = std::move(lookup);
}

size_t PlatformDnsResolver::cached_hosts() {
  std::lock_guard<std::mutex> guard(lock_);
  return hosts_.size();
}

std::shared_ptr<DNSParserDarwinWrapper> DNSParserDarwinWrapper::Create() {
  return std::shared_ptr<DNSParserDarwinWrapper>(new DNSParserDarwinWrapper());
}

// The last reference may be dropped on the resolver thread, so the map is cleared on the worker,
// and the call waits before the members go away. With no ResolveHost call there is no worker and
// nothing to clear.
DNSParserDarwinWrapper::~DNSParserDarwinWrapper() {
  if (worker_) {
    worker_->sync_call(KL_FROM_HERE, [this] {
      completions_.clear();
      return 0;
    });
  }
}

void DNSParserDarwinWrapper::ResolveHost(uint32_t id, const char* host, worker_type worker,
                                         DNSResolverCallback&& completion) {
  if (host == nullptr) return;
  // Stored before the request is posted, since the answer finds its completion by id.
  completions_[id] = std::move(completion);
  worker_ = std::move(worker);
  // A queued lookup does not keep the wrapper alive; if the wrapper is gone by the time of the
  // answer, the answer is dropped.
  std::weak_ptr<DNSParserDarwinWrapper> weak = weak_from_this();
  // The block keeps its own copy of the worker: the wrapper's member is only touched on the worker.
  worker_type delivery = worker_;
  PlatformDnsResolver::Shared().ResolveHostAndCache(host, [weak, delivery, id](bool success,
                                                                               const std::vector<std::string>& addresses) {
    std::shared_ptr<DNSParserDarwinWrapper> self = weak.lock();
    if (!self || !delivery) return;
    // Capturing by reference relies on the call being synchronous: the addresses and self outlive
    // it.
    delivery->sync_call(KL_FROM_HERE, [&self, id, success, &addresses] {
      auto it = self->completions_.find(id);
      if (it == self->completions_.end()) return 0;
      // Moved out and erased before it runs, so the completion may register a new lookup without
      // disturbing this one, and a second answer for the id finds nothing.
      DNSResolverCallback completion = std::move(it->second);
      self->completions_.erase(it);
      if (completion) completion(success, addresses);
      return 0;
    });
  });
}

}  // namespace commons
}  // namespace kelto

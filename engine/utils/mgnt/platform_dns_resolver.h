#pragma once

// The platform host resolver of the engine: lookups run one at a time on one serial thread (the
// "io.kelto.SerialQueue.DNSResolverQueue", its thread named "DNSResolverQueue") and the answers of about 100 hosts are kept for the process's life.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/utils/thread/serial_queue.h"

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base

namespace commons {

using DNSResolverCallback = std::function<void(bool, const std::vector<std::string>&)>;

class PlatformDnsResolver {
 public:
  // Resolves one name at once; false when the name is not resolved. Texts of both families, in answer order.
  using Lookup = std::function<bool(const std::string& host, std::vector<std::string>* addresses)>;

  static constexpr size_t kCacheLimit = 100;

  // The process-wide resolver; it and its thread live until the process ends.
  static PlatformDnsResolver& Shared();

  // A null host answers (false, {}) at once on the caller's thread; else the lookup or the cached answer runs on the
  // serial thread, which then calls the completion (when there is one).
  void ResolveHostAndCache(const char* host, DNSResolverCallback completion);

  // Replaces the name lookup (getaddrinfo by default); an empty one restores the default.
  void SetLookup(Lookup lookup);
  size_t cached_hosts();

 private:
  PlatformDnsResolver();
  void Resolve(const std::string& host, const DNSResolverCallback& completion);
  static bool SystemLookup(const std::string& host, std::vector<std::string>* addresses);

  utils::SerialQueue queue_{"DNSResolverQueue"};

  // Guards the host records and the lookup.
  std::mutex lock_;
  // Host records in insertion order, so the first inserted is the first evicted.
  std::vector<std::pair<std::string, std::vector<std::string>>> hosts_;
  Lookup lookup_;
};

// The DNS parser manager's face of the platform resolver: maps lookup ids to completions and delivers each answer
// on the delivery worker with a synchronous call, so the resolver waits until the answer is taken.
class DNSParserDarwinWrapper : public std::enable_shared_from_this<DNSParserDarwinWrapper> {
 public:
  using worker_type = std::shared_ptr<base::BaseWorker>;

  static std::shared_ptr<DNSParserDarwinWrapper> Create();
  ~DNSParserDarwinWrapper();

  // A null host does nothing; the completion replaces an earlier one under the same id.
  void ResolveHost(uint32_t id, const char* host, worker_type worker, DNSResolverCallback&& completion);

 private:
  DNSParserDarwinWrapper() = default;

  std::map<uint32_t, DNSResolverCallback> completions_;
  worker_type worker_;
};

}  // namespace commons
}  // namespace kelto

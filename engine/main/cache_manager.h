#pragma once

// What the engine remembers between runs and lookups: the install id, the report cache and a DNS cache kept per
// network (by local address on file, by network uuid in memory). Documents flush every ten minutes, DNS results at
// once. DNS decisions, queries and their completions run on the major worker.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/main/cache_documents.h"
#include "engine/main/cache_file_manager.h"

namespace kelto {
namespace base {

class BaseWorker;
class NetworkMonitor;
}  // namespace base

namespace commons {
class dns_parser;
class timer_base;
}  // namespace commons

namespace base {

// One document with its lock and dirty flag; a file-backed one loads at construction and flushes at destruction.
template <typename Doc>
class ThreadSafeCacheItem {
 public:
  ThreadSafeCacheItem(CacheFileManager* files, CacheType type, bool file_backed)
      : files_(files), type_(type), file_backed_(file_backed) {
    Reload();
  }
  ~ThreadSafeCacheItem() { Flush(); }

  void Reload() {
    if (!file_backed_) return;
    std::string payload = files_->loadFromFile(type_);
    if (payload.empty()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    document_.Unpack(payload);
  }
  // Writes a dirty document; flushes of one item never overlap.
  void Flush() {
    if (!file_backed_) return;
    std::lock_guard<std::mutex> writing(flush_mutex_);
    std::string payload;
    bool packed = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (dirty_) {
        payload = document_.Pack();
        dirty_ = false;
        packed = true;
      }
    }
    if (packed) files_->flushToFile(type_, payload);
  }
  template <typename... Args>
  auto Get(const Args&... args) {
    std::lock_guard<std::mutex> guard(mutex_);
    return document_.Get(args...);
  }
  template <typename... Args>
  void Set(const Args&... args) {
    std::lock_guard<std::mutex> guard(mutex_);
    dirty_ = document_.Set(args...) || dirty_;
  }
  // Runs fn(document) under the lock; fn returns whether it changed the document.
  template <typename Fn>
  auto WithLock(Fn fn) {
    std::lock_guard<std::mutex> guard(mutex_);
    return fn(document_, dirty_);
  }
  bool dirty() {
    std::lock_guard<std::mutex> guard(mutex_);
    return dirty_;
  }

 private:
  std::mutex mutex_;
  std::mutex flush_mutex_;
  Doc document_;
  bool dirty_ = false;
  CacheFileManager* files_;
  CacheType type_;
  bool file_backed_;
};

class CacheManager {
 public:
  using GetDnsAddrCb = std::function<void(int, const std::vector<std::string>&)>;
  using CacheCb = std::function<void(const std::string&, const std::vector<std::string>&)>;

  static constexpr unsigned kFlushPeriodMs = 600000;
  static constexpr int64_t kDnsLifetimeSeconds = 86400;
  static constexpr int64_t kDnsRefreshWithinSeconds = 43200;

  // What the manager needs of its base context.
  class Host {
   public:
    virtual ~Host() = default;
    virtual std::string cache_directory() const = 0;
    virtual std::shared_ptr<NetworkMonitor> network_monitor() const = 0;
    // A lookup that bypasses the cache; the caller owns the handle; null when refused.
    virtual commons::dns_parser* queryDns(BaseWorker* worker, const std::string& host, GetDnsAddrCb&& callback,
                                          bool use_cache) = 0;
  };

  // Loads the three files (general, report, address DNS); nothing is scheduled yet.
  explicit CacheManager(Host& host);
  // Cancels the timer on the major worker, then flushes everything on the calling thread.
  ~CacheManager();

  // Starts the ten-minute flush timer once; true when the major worker ran the task.
  bool initialize();
  // 0 general, 1 report, 2 address DNS, 3 all three; others are refused with a log line.
  void flush(uint32_t type);
  // The install id, made (32 upper-case hex digits) and stored on the first call.
  std::string getInstallId();
  // Answers from the caches or starts a lookup; the handle of a started lookup (also a background refresh), else null.
  commons::dns_parser* getDnsAddress(const std::string& host, GetDnsAddrCb callback, CacheCb cache_callback);

  CacheFileManager& files() { return files_; }
  ThreadSafeCacheItem<DnsCacheDocument>& address_dns() { return address_dns_; }
  ThreadSafeCacheItem<DnsCacheDocument>& network_dns() { return network_dns_; }
  ThreadSafeCacheItem<CacheDocument>& general() { return general_; }
  ThreadSafeCacheItem<ReportCacheDocument>& report() { return report_; }

 private:
  commons::dns_parser* DecideDnsAddress(const std::string& host, const GetDnsAddrCb& callback,
                                        const CacheCb& cache_callback);
  std::string CurrentNetworkLocalAddress();
  std::string CurrentNetworkUuid();
  bool CachedByAddress(const std::string& local, const std::string& host, std::vector<std::string>* out,
                       bool* refresh);
  bool CachedByUuid(const std::string& host, std::vector<std::string>* out);
  void OnQueryResult(const std::string& local, const std::string& host, const std::vector<std::string>& addresses);
  void onFlushTimer() { flush(kCacheAll); }

  Host& host_;
  std::unique_ptr<commons::timer_base> flush_timer_;
  CacheFileManager files_;
  ThreadSafeCacheItem<CacheDocument> general_;
  ThreadSafeCacheItem<ReportCacheDocument> report_;
  ThreadSafeCacheItem<DnsCacheDocument> address_dns_;
  ThreadSafeCacheItem<DnsCacheDocument> network_dns_;
  std::shared_ptr<bool> alive_;
};

}  // namespace base
}  // namespace kelto

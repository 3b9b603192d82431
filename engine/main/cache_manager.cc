/*
 * Answers DNS lookups from memory, starts host queries for misses and ageing entries, and keeps
 * the install id and report cache on file. A lookup moves to the major worker and tries the cache
 * keyed by local address; only without such an address does it try the one keyed by network uuid.
 * What neither answers goes to the host, whose completion puts the result into the matching cache.
 * Address results are flushed at once, while other changes to file-backed documents wait for the
 * timer, an explicit flush or destruction.
 */
#include "engine/main/cache_manager.h"

#include <cctype>

#include "engine/main/network_monitor.h"
#include "engine/runtime/commons/ip.h"
#include "engine/runtime/rte_string.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/network_info.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace base {
namespace {

constexpr const char* kTag = "[CM]";
constexpr const char* kInstallIdKey = "installid";

// Addresses that fail is_valid are skipped in the log only; the lists that are stored or returned
// are not filtered.
void LogAddresses(const char* label, const std::string& host, const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    if (!commons::ip::is_valid(address)) continue;
    commons::log(commons::kLogDebug, "%s: %s dns '%s' ip '%s'", kTag, label, host.c_str(),
                 commons::ip::to_desensitize_string(address).c_str());
  }
}

// Drops the dashes of the UUID text and upper-cases the rest, so "3f2a-9c" would become "3F2A9C".
// The cast to unsigned char is needed because toupper() is undefined for negative values.
std::string NewInstallId() {
  rte_string_t text;
  rte_string_init(&text);
  rte_uuid4_gen_string(&text);
  std::string id;
  for (const char* c = rte_string_get_raw_str(&text); c != nullptr && *c != '\0'; ++c) {
    if (*c != '-') id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  }
  rte_string_deinit(&text);
  return id;
}

}  // namespace

// files_ must stay declared ahead of the cache items: the file-backed ones load through it while
// they are constructed and flush through it when destroyed. network_dns_ is given the DNS type but
// is not file-backed, so it never reads or writes that file.
CacheManager::CacheManager(Host& host)
    : host_(host),
      files_(host.cache_directory()),
      general_(&files_, kCacheGeneral, true),
      report_(&files_, kCacheReport, true),
      address_dns_(&files_, kCacheDns, true),
      network_dns_(&files_, kCacheDns, false),
      alive_(std::make_shared<bool>(true)) {}

CacheManager::~CacheManager() {
  if (std::shared_ptr<BaseWorker> major = utils::major_worker()) {
    major->sync_call(KL_FROM_HERE, [this] {
      if (flush_timer_) flush_timer_->cancel();
      flush_timer_.reset();
      return 0;
    });
  }
  // Covers the case where there was no major worker to run the task above; otherwise the pointer
  // is already null.
  flush_timer_.reset();
  flush(kCacheAll);
  // Completions of queries still in flight hold a weak_ptr to this flag and stop before touching
  // the manager once it has expired.
  alive_.reset();
}

bool CacheManager::initialize() {
  std::shared_ptr<BaseWorker> major = utils::major_worker();
  if (!major) return false;
  return major->sync_call(KL_FROM_HERE, [this, major] {
           // The check makes a repeated call keep the existing timer instead of adding a second
           // one.
           if (!flush_timer_) {
             flush_timer_ = major->createTimer([this] { onFlushTimer(); }, kFlushPeriodMs, true);
             if (flush_timer_) flush_timer_->schedule(kFlushPeriodMs);
           }
           return 0;
         }) == 0;
}

void CacheManager::flush(uint32_t type) {
  switch (type) {
    case kCacheGeneral:
      general_.Flush();
      return;
    case kCacheReport:
      report_.Flush();
      return;
    case kCacheDns:
      address_dns_.Flush();
      return;
    // network_dns_ is left out because it has no file. Each Flush() writes only a dirty document,
    // so an idle timer tick costs no disk access.
    case kCacheAll:
      general_.Flush();
      report_.Flush();
      address_dns_.Flush();
      return;
    default:
      commons::log(commons::kLogError, "%s: unexpected cache type in flush()", kTag);
  }
}

std::string CacheManager::getInstallId() {
  // Lookup and creation share one lock, so two first callers get the same id. The flag is or-ed to
  // keep an earlier unsaved change marked. The id reaches the file with a later flush, not here.
  return general_.WithLock([](CacheDocument& document, bool& dirty) {
    std::string id = document.Get(kInstallIdKey);
    if (!id.empty()) return id;
    id = NewInstallId();
    dirty = document.Set(kInstallIdKey, id) || dirty;
    return id;
  });
}

commons::dns_parser* CacheManager::getDnsAddress(const std::string& host, GetDnsAddrCb callback,
                                                 CacheCb cache_callback) {
  std::shared_ptr<BaseWorker> major = utils::major_worker();
  if (!major) return nullptr;
  commons::dns_parser* parser = nullptr;
  major->sync_call(KL_FROM_HERE, [&] {
    parser = DecideDnsAddress(host, callback, cache_callback);
    return 0;
  });
  return parser;
}

// Three outcomes: a fresh hit runs the callbacks and returns null; a hit close to expiry runs them
// and also starts a query; a miss only starts a query, whose completion calls back later.
commons::dns_parser* CacheManager::DecideDnsAddress(const std::string& host, const GetDnsAddrCb& callback,
                                                    const CacheCb& cache_callback) {
  std::string local = CurrentNetworkLocalAddress();
  std::vector<std::string> addresses;
  bool refresh = false;
  bool hit = CachedByAddress(local, host, &addresses, &refresh);
  if (hit) {
    if (callback) callback(0, addresses);
    if (cache_callback) cache_callback(host, addresses);
    if (!refresh) return nullptr;
  } else if (local.empty() && CachedByUuid(host, &addresses)) {
    if (callback) callback(0, addresses);
    if (cache_callback) cache_callback(host, addresses);
    return nullptr;
  }
  // On a refresh the caller has already been answered from the cache, so the completion must only
  // store the new list and not call back again.
  bool answered = refresh;
  std::weak_ptr<bool> alive = alive_;
  GetDnsAddrCb completion = [this, local, host, callback, answered, alive](int code,
                                                                         const std::vector<std::string>& list) {
    // The callback runs before the alive check, so the caller still hears the result when the
    // manager is gone, and a manager destroyed during the callback is noticed before it is used.
    if (!answered && callback) callback(code, list);
    if (alive.expired()) return;
    OnQueryResult(local, host, list);
  };
  return host_.queryDns(utils::major_worker().get(), host, std::move(completion), false);
}

void CacheManager::OnQueryResult(const std::string& local, const std::string& host,
                                 const std::vector<std::string>& addresses) {
  if (local.empty()) {
    std::string uuid = CurrentNetworkUuid();
    if (addresses.empty() || host.empty()) {
      commons::log(commons::kLogError, "%s: invalid arguments in _cacheDnsIpListByUuid()", kTag);
      return;
    }
    if (uuid.empty()) {
      commons::log(commons::kLogInfo, "%s: empty uuid in _cacheDnsIpListByUuid()", kTag);
      return;
    }
    LogAddresses("Store to uuid cache", host, addresses);
    DnsItem item;
    // 0 would mean no entry, so the largest value marks one that does not run out; CachedByUuid()
    // does not look at the expiry.
    item.expiry = INT64_MAX;
    item.addresses.assign(addresses.begin(), addresses.end());
    network_dns_.Set(uuid, host, item);
    return;
  }
  // An empty result stores nothing, so a failed refresh leaves the previous entry in place.
  if (addresses.empty()) return;
  LogAddresses("queryDns result", host, addresses);
  DnsItem item;
  // The sum is cut to 32 bits before it is widened again. A result stored at second 1000 expires
  // at 87400.
  item.expiry = static_cast<int64_t>(static_cast<uint32_t>(commons::now_seconds() + kDnsLifetimeSeconds));
  item.addresses.assign(addresses.begin(), addresses.end());
  address_dns_.Set(local, host, item);
  address_dns_.Flush();
}

std::string CacheManager::CurrentNetworkLocalAddress() {
  std::shared_ptr<NetworkMonitor> monitor = host_.network_monitor();
  if (!monitor) {
    commons::log(commons::kLogError, "%s: failed to get network monitor in _getCurrentNetworkLocalAddress()", kTag);
    return "";
  }
  const auto& info = monitor->network_info();
  switch (info.type) {
    case commons::network::kWifi:
      // On Wi-Fi the access point's BSSID is the key; the other known types use their first local
      // address. An empty key sends the lookup to the uuid cache.
      return info.bssid;
    case commons::network::kWired:
    case commons::network::k2G:
    case commons::network::k3G:
    case commons::network::k4G: {
      std::vector<std::string> addresses = commons::network::local_addresses(info.type);
      return addresses.empty() ? "" : addresses.front();
    }
    default:
      commons::log(commons::kLogWarn, "%s: failed to get network local address, network type %d", kTag, info.type);
      return "";
  }
}

std::string CacheManager::CurrentNetworkUuid() {
  std::shared_ptr<NetworkMonitor> monitor = host_.network_monitor();
  if (!monitor) {
    commons::log(commons::kLogError, "%s: failed to get network monitor in _getCurrentNetworkUuid()", kTag);
    return "";
  }
  return monitor->network_info().spare;
}

bool CacheManager::CachedByAddress(const std::string& local, const std::string& host, std::vector<std::string>* out,
                                   bool* refresh) {
  if (local.empty() || host.empty()) {
    commons::log(commons::kLogInfo, "%s: invalid arguments in _getCachedDnsIpList()", kTag);
    return false;
  }
  DnsItem item = address_dns_.Get(local, host);
  int64_t now = commons::now_seconds();
  if (item.expiry == 0 || item.expiry >= now) out->assign(item.addresses.begin(), item.addresses.end());
  LogAddresses("Load from cache", host, *out);
  // With an expiry of 86400, a lookup at 43200 is served without a refresh, one at 43201 also
  // refreshes, one at 86400 is still served, and at 86401 the list stays empty and counts as a
  // miss.
  if (!out->empty() && item.expiry > 0 && item.expiry < now + kDnsRefreshWithinSeconds) *refresh = true;
  return !out->empty();
}

bool CacheManager::CachedByUuid(const std::string& host, std::vector<std::string>* out) {
  if (host.empty()) {
    commons::log(commons::kLogInfo, "%s: invalid arguments in _getCachedDnsIpListByUuid()", kTag);
    return false;
  }
  std::string uuid = CurrentNetworkUuid();
  if (uuid.empty()) {
    commons::log(commons::kLogInfo, "%s: empty uuid in _getCachedDnsIpListByUuid()", kTag);
    return false;
  }
  DnsItem item = network_dns_.Get(uuid, host);
  out->assign(item.addresses.begin(), item.addresses.end());
  LogAddresses("Load from uuid cache", host, *out);
  return !out->empty();
}

}  // namespace base
}  // namespace kelto

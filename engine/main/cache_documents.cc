/*
 * Turns three kinds of cached data into strings and back: a key-value document and a report list
 * held in protobuf messages, and a per-network DNS table written field by field with the packer.
 * Unpack fills the in-memory form from a payload, the accessors work on that form, and Pack
 * produces the bytes again. Report items live in items_ between the two calls, and the protobuf
 * string list is only their carrier.
 */
#include "engine/main/cache_documents.h"

#include <cerrno>
#include <cstring>

#include "engine/facilities/argus/cache_items.pb-c.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace base {
namespace {

constexpr const char* kTag = "[CM]";
// Names the protobuf string list that both Unpack and Pack look up; the two must agree or saved
// reports are not found again.
constexpr const char* kReportList = "reportcachelist";

int ElapsedMs(uint64_t start) { return static_cast<int>(commons::now_ms() - start); }

}  // namespace

CacheDocument::CacheDocument() : instance_(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__cache__cache_document)) {}

void CacheDocument::Unpack(const std::string& payload) {
  instance_.UnpackInstance(payload);
  if (instance_.message() != nullptr) return;
  commons::log(commons::kLogError, "%s: failed to unpack instance for Cache Doc in CacheDocument::Unpack(): %s", kTag,
               std::strerror(errno));
  instance_.reset();
}

std::string CacheDocument::Pack() {
  std::string out;
  instance_.PackInstance(out);
  if (out.empty()) commons::log(commons::kLogError, "%s: failed to pack into cache string in CacheDocument::Pack()", kTag);
  return out;
}

// A key without a string field and a field that is empty both give "", so the caller cannot tell
// them apart.
std::string CacheDocument::Get(const std::string& key) {
  std::string* value = instance_.getString(key);
  return value == nullptr ? "" : *value;
}

bool CacheDocument::Set(const std::string& key, const std::string& value) {
  std::string* field = instance_.getString(key);
  // Compared before the assignment below overwrites the old value: "b" over "a" gives true, "a"
  // over "a" gives false.
  bool changed = field == nullptr || field->empty() || *field != value;
  if (field != nullptr) *field = value;
  return changed;
}

void ReportCacheItem::marshall(commons::packer& p) const {
  packet::marshall(p);
  // The fields carry no names, so unmarshall must read them in this same order, after the base
  // packet.
  p << key << second << bytes << values[0] << values[1] << values[2] << values[3];
}

void ReportCacheItem::unmarshall(commons::unpacker& u) {
  packet::unmarshall(u);
  u >> key >> second >> bytes >> values[0] >> values[1] >> values[2] >> values[3];
}

ReportCacheDocument::ReportCacheDocument()
    : instance_(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__cache__report_cache_document)) {}

void ReportCacheDocument::Unpack(const std::string& payload) {
  uint64_t start = commons::now_ms();
  instance_.UnpackInstance(payload);
  if (instance_.message() == nullptr) {
    commons::log(commons::kLogError,
                 "%s: failed to unpack instance for Report Cache Doc in ReportCacheDocument::Unpack(): %s", kTag,
                 std::strerror(errno));
    instance_.reset();
    return;
  }
  std::vector<std::string>* list = instance_.getStringList(kReportList);
  if (list == nullptr) {
    commons::log(commons::kLogError, "%s: failed to get protobuf string list in ReportCacheDocument::Unpack()", kTag);
    instance_.reset();
    return;
  }
  // Cleared only once the list is in hand; a payload that fails earlier leaves the current items
  // as they were.
  items_.clear();
  for (const std::string& element : *list) {
    if (element.size() < 6) continue;
    // The type id sits in bytes 4 and 5, low byte first: 0x34, 0x12 give 0x1234. The casts keep a
    // byte of 0x80 or more from being sign-extended, and the size check above makes index 5 valid.
    uint16_t uri = static_cast<uint8_t>(element[4]) | (static_cast<uint8_t>(element[5]) << 8);
    if (uri != ReportCacheItem::kUri) continue;
    commons::unpacker reader(element.data(), element.size());
    ReportCacheItem item;
    item.unmarshall(reader);
    if (reader.failed()) continue;
    // emplace keeps the first item when two share a key.
    items_.emplace(static_cast<int64_t>(item.key), item);
  }
  commons::log(commons::kLogInfo, "%s: succeeded to load report cache in ReportCacheDocument::Unpack(), elapsed %d",
               kTag, ElapsedMs(start));
}

std::string ReportCacheDocument::Pack() {
  uint64_t start = commons::now_ms();
  std::vector<std::string>* list = instance_.getStringList(kReportList);
  if (list == nullptr) {
    commons::log(commons::kLogError, "%s: failed to get protobuf string list in ReportCacheDocument::Pack()", kTag);
    return "";
  }
  // The list still holds what the last Unpack or Pack put there; without clearing, items would be
  // written twice.
  list->clear();
  for (const auto& entry : items_) {
    commons::packer p;
    entry.second.pack(p);
    list->emplace_back(p.data(), p.length());
  }
  std::string out;
  instance_.PackInstance(out);
  commons::log(commons::kLogInfo,
               "%s: succeeded to flush to Cache File Manager in ReportCacheDocument::Pack()(), elapsed %d", kTag,
               ElapsedMs(start));
  return out;
}

void DnsCacheDocument::Unpack(const std::string& payload) {
  uint64_t start = commons::now_ms();
  networks_.clear();
  if (payload.empty()) {
    commons::log(commons::kLogInfo, "%s: fail to load from Cache File Manager in DnsCacheDocument::Unpack()", kTag);
    return;
  }
  commons::unpacker u(payload.data(), payload.size());
  // Filled aside and moved into networks_ only after the whole payload was read, so a truncated
  // one yields an empty table, not half of one. The failed() tests in the loops stop a large count
  // from running on past the end of the data.
  std::map<std::string, std::map<std::string, DnsItem>> loaded;
  uint16_t network_count = 0;
  u >> network_count;
  for (uint16_t n = 0; n < network_count && !u.failed(); ++n) {
    std::string network;
    uint16_t host_count = 0;
    u >> network >> host_count;
    std::map<std::string, DnsItem> hosts;
    for (uint16_t h = 0; h < host_count && !u.failed(); ++h) {
      std::string host;
      uint64_t expiry = 0;
      uint16_t address_count = 0;
      u >> host >> expiry >> address_count;
      DnsItem item;
      item.expiry = static_cast<int64_t>(expiry);
      for (uint16_t a = 0; a < address_count && !u.failed(); ++a) {
        std::string address;
        u >> address;
        item.addresses.push_back(address);
      }
      hosts.emplace(host, std::move(item));
    }
    loaded.emplace(network, std::move(hosts));
  }
  if (u.failed() || payload.size() > kMaxPacked) return;
  networks_ = std::move(loaded);
  commons::log(commons::kLogInfo,
               "%s: succeeded to load from Cache File Manager in DnsCacheDocument::Unpack(), elapsed %d", kTag,
               ElapsedMs(start));
}

std::string DnsCacheDocument::Pack() {
  uint64_t start = commons::now_ms();
  // Each round packs the whole table afresh and, if it does not fit, erases one network, so the
  // loop ends at the latest when none is left. The erased networks are gone from memory too, not
  // just from the output.
  for (;;) {
    commons::packer p;
    p.push_count(networks_.size());
    for (const auto& network : networks_) {
      p << network.first;
      p.push_count(network.second.size());
      for (const auto& host : network.second) {
        p << host.first << static_cast<uint64_t>(host.second.expiry);
        p.push_count(host.second.addresses.size());
        for (const auto& address : host.second.addresses) p << address;
      }
    }
    p.pack();
    if (!p.failed() || networks_.empty()) {
      commons::log(commons::kLogInfo, "%s: succeeded to flush to Cache File Manager in DnsCacheDocument::Pack(), elapsed %d",
                   kTag, ElapsedMs(start));
      return p.failed() ? "" : std::string(p.data(), p.length());
    }
    // Too big for the packer's 16-bit lengths: the network used longest ago goes.
    auto oldest = networks_.begin();
    // A network is ranked by its latest expiry. With expiries 100 and 900 in one and 500 and 600
    // in another, the ranks are 900 and 600, so the second goes. On a tie the first in map order
    // goes.
    int64_t oldest_newest = INT64_MAX;
    for (auto it = networks_.begin(); it != networks_.end(); ++it) {
      int64_t newest = 0;
      for (const auto& host : it->second) newest = std::max(newest, host.second.expiry);
      if (newest < oldest_newest) {
        oldest_newest = newest;
        oldest = it;
      }
    }
    networks_.erase(oldest);
  }
}

DnsItem DnsCacheDocument::Get(const std::string& network, const std::string& host) const {
  auto n = networks_.find(network);
  // A miss gives a default item and inserts nothing. Expiry is not checked here, so an outdated
  // entry is returned as stored.
  if (network.empty() || host.empty() || n == networks_.end()) return DnsItem();
  auto h = n->second.find(host);
  return h == n->second.end() ? DnsItem() : h->second;
}

bool DnsCacheDocument::Set(const std::string& network, const std::string& host, const DnsItem& item) {
  if (network.empty() || host.empty()) return false;
  // Must be asked before operator[] below, which creates the network and would hide that it was
  // new.
  bool changed = networks_.count(network) == 0;
  std::map<std::string, DnsItem>& hosts = networks_[network];
  auto it = hosts.find(host);
  changed = changed || it == hosts.end() || !(it->second == item);
  hosts[host] = item;
  return changed;
}

}  // namespace base
}  // namespace kelto

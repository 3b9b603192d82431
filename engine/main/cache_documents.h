#pragma once

// The three documents of the cache manager: the general document (install id and keys kept as loaded), the report
// cache and the per-network DNS cache. Each packs to and unpacks from the payload its cache file holds.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "engine/facilities/argus/cache_items.pb-c.h"
#include "engine/main/protobuf_instance.h"
#include "engine/runtime/commons/packet.h"

namespace kelto {
namespace base {

class CacheDocument {
 public:
  CacheDocument();
  // A payload that does not parse leaves a fresh document.
  void Unpack(const std::string& payload);
  std::string Pack();
  // "" when no string field has that name.
  std::string Get(const std::string& key);
  // True unless the old value was non-empty and equal.
  bool Set(const std::string& key, const std::string& value);

 private:
  ProtobufInstance<Io__Kelto__Pb__Cache__CacheDocument> instance_;
};

class ReportCacheItem : public commons::packet {
 public:
  static constexpr uint16_t kServerType = 1;
  static constexpr uint16_t kUri = 7;

  ReportCacheItem() : packet(kServerType, kUri) {}
  uint16_t get_uri() const override { return kUri; }
  void marshall(commons::packer& p) const override;
  void unmarshall(commons::unpacker& u) override;

  uint64_t key = 0;
  uint64_t second = 0;
  std::string bytes;
  uint32_t values[4] = {0, 0, 0, 0};
};

class ReportCacheDocument {
 public:
  ReportCacheDocument();
  // Keeps the elements with uri 7 that read whole; the first of a key wins.
  void Unpack(const std::string& payload);
  std::string Pack();
  const std::map<int64_t, ReportCacheItem>& items() const { return items_; }

 private:
  ProtobufInstance<Io__Kelto__Pb__Cache__ReportCacheDocument> instance_;
  std::map<int64_t, ReportCacheItem> items_;
};

struct DnsItem {
  // Seconds on the engine clock; 0 means no entry.
  int64_t expiry = 0;
  std::list<std::string> addresses;
  bool operator==(const DnsItem& other) const { return expiry == other.expiry && addresses == other.addresses; }
};

class DnsCacheDocument {
 public:
  static constexpr size_t kMaxPacked = 65535;

  // A payload that ends early or reads wrong leaves the document empty.
  void Unpack(const std::string& payload);
  // Within 65535 bytes: whole networks go, the one with the oldest newest expiry first, until it fits.
  std::string Pack();
  DnsItem Get(const std::string& network, const std::string& host) const;
  // True when it changed the document; empty keys store nothing.
  bool Set(const std::string& network, const std::string& host, const DnsItem& item);
  const std::map<std::string, std::map<std::string, DnsItem>>& networks() const { return networks_; }

 private:
  std::map<std::string, std::map<std::string, DnsItem>> networks_;
};

}  // namespace base
}  // namespace kelto

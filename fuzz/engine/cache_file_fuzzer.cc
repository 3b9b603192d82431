// Feeds arbitrary bytes to the cache-file header check and to the DNS and report payload readers: a damaged file
// must load as empty or as what it holds, never read past its end, and what loads must pack again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/main/cache_documents.h"
#include "engine/main/cache_file_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  kelto::base::CacheFileHeader header(kelto::base::CacheFileHeader::CalcMagicNum("KDFM"), 1);
  std::string payload = header.decode(bytes);

  kelto::base::DnsCacheDocument dns;
  dns.Unpack(bytes);
  dns.Unpack(payload);
  std::string packed = dns.Pack();
  if (packed.size() > kelto::base::DnsCacheDocument::kMaxPacked) __builtin_trap();

  kelto::base::ReportCacheDocument report;
  report.Unpack(bytes);
  report.Pack();

  kelto::base::CacheDocument general;
  general.Unpack(bytes);
  general.Set("installid", general.Get("installid") + "x");
  general.Pack();
  return 0;
}

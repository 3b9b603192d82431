/*
 * Keeps the proxy's chain table, keyed by "address:port" text and replaced whole under the mutex
 * that lookups also take, plus a copy of the start settings.
 */
#include "engine/rtc_core/zeb_config_internal.h"

#include <cstdio>
#include <cstring>

namespace kelto {
namespace zeb {

std::string ZEBConfigInternal::MakeKey(const char* address, int port) {
  char key[512];
  snprintf(key, sizeof(key), "%s:%d", address, port);
  return key;
}

void ZEBConfigInternal::SetOrUpdateChains(const ZebChainInfo* array, int count, bool fallback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null or empty list changes nothing: the previous chains and fallback flag stay.
  if (array == nullptr || count < 1) return;
  fallback_default_ = fallback;
  chains_.clear();
  // emplace keeps the first entry when two share an address and port.
  for (int i = 0; i < count; ++i) chains_.emplace(MakeKey(array[i].address, array[i].port), array[i]);
}

// Returns 0 or -1, not the chain's id; out is written only on 0.
int ZEBConfigInternal::GetChainIdByKey(const char* key, ZebChainInfo& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key == nullptr || chains_.empty()) return -1;
  auto it = chains_.find(key);
  if (it == chains_.end()) return -1;
  out = it->second;
  return 0;
}

bool ZEBConfigInternal::fallback_default() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fallback_default_;
}

void ZEBConfigInternal::SetStartConfig(const ZebProxyServiceConfig& config) {
  // strnlen stops at the field's size, so a text without a terminator is not read past its end.
  app_id_.assign(config.app_id, strnlen(config.app_id, sizeof(config.app_id)));
  token_.assign(config.token, strnlen(config.token, sizeof(config.token)));
  log_file_path_.assign(config.log_file_path, strnlen(config.log_file_path, sizeof(config.log_file_path)));
  log_level_ = config.log_level;
  log_file_size_kb_ = config.log_file_size_kb;
}

}  // namespace zeb
}  // namespace kelto

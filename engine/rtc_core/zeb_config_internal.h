#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/rtc_core/zeb_proxy_types.h"

namespace kelto {
namespace zeb {

// The chain table: "address:port" to the chain that carries traffic there, with the start configuration and the
// HTTP proxy's fallback default. Written by the facade, read by HTTP proxy connections on the major worker.
class ZEBConfigInternal {
 public:
  // Replaces the table and the fallback default; a null array or count < 1 changes nothing. First entry per key wins.
  void SetOrUpdateChains(const ZebChainInfo* array, int count, bool fallback);
  // 0 with the chain copied into `out`; -1 for a null or unknown key or an empty table.
  int GetChainIdByKey(const char* key, ZebChainInfo& out);
  // The "%s:%d" key of a host and port.
  static std::string MakeKey(const char* address, int port);
  bool fallback_default();

  void SetStartConfig(const ZebProxyServiceConfig& config);
  const std::string& app_id() const { return app_id_; }
  const std::string& token() const { return token_; }
  const std::string& log_file_path() const { return log_file_path_; }
  int log_level() const { return log_level_; }
  int log_file_size_kb() const { return log_file_size_kb_; }

 private:
  std::mutex mutex_;
  std::map<std::string, ZebChainInfo> chains_;
  bool fallback_default_ = true;
  std::string app_id_;
  std::string token_;
  std::string log_file_path_;
  int log_level_ = 1;
  int log_file_size_kb_ = 1024;
};

// The table the HTTP proxy connections read.
ZEBConfigInternal& GetZEBConfigInternal();

}  // namespace zeb
}  // namespace kelto

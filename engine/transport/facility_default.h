#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <set>
#include <string>

#include "engine/runtime/rte_runloop.h"
#include "engine/transport/rte_facility_delegate.h"
#include "engine/transport/transport_delegate.h"

extern "C" {

typedef struct rte_facility_default_config_t {
  void (*log_enable)(rte_facility_delegate_t* table, int enable);
  void (*log_write)(rte_facility_delegate_t* table, rte_tp_log_level_t level, const char* format, va_list args);
  const char* appid;
  const char* install_id;
  const char* sdk_version;
  const char* area;
  const uint16_t* port_list;
  size_t port_count;
  uint16_t port_range_min;
  uint16_t port_range_max;
  // Optional: non-zero when log_write would write a line of the level. Asked before a line is formatted, from any
  // thread, also while the table is being destroyed; null formats every line.
  int (*log_would_write)(rte_tp_log_level_t level);
} rte_facility_default_config_t;

// The default facility table over `loop`; null when `loop` or `config` is null. It also routes the engine's own log
// lines to the configuration's log_write.
rte_facility_delegate_t* rte_facility_delegate_create_default(rte_runloop_t* loop,
                                                              const rte_facility_default_config_t* config);
// Frees a default table and silences the engine's log lines; null is ignored.
void rte_facility_delegate_destroy(rte_facility_delegate_t* table);
}

namespace kelto {
namespace transport {

class TransportDelegateDefault {
 public:
  struct Config {
    std::shared_ptr<LogInterface> logger;
    std::string sdk_version;
    std::string appid;
    std::string install_id;
    std::string area;
    std::set<uint16_t> ports;
    uint16_t port_range_min = 0;
    uint16_t port_range_max = 0;
  };

  // Every UDP endpoint shares one port allocator: the list when `ports` is not empty, else the range.
  static std::shared_ptr<TransportDelegateInterface> Create(rte_runloop_t* loop, Config config);
};

}  // namespace transport
}  // namespace kelto

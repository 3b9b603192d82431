#pragma once

#include <stdarg.h>

#include "engine/transport/rte_facility_delegate.h"

namespace kelto {

// Writes a line through a facility table's log entry; nothing without a table or entry.
inline void FacilityLog(rte_facility_delegate_t* table, int level, const char* format, ...) {
  if (!table || !table->log_write) return;
  va_list args;
  va_start(args, format);
  table->log_write(table, rte_tp_log_level_of(level), format, args);
  va_end(args);
}

}  // namespace kelto

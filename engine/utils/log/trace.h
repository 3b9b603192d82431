#pragma once

#include <atomic>
#include <cstdint>

// Trace records: off throughout unless a ring is installed and a category bit is set.
struct KL_TraceRecord {
  uint64_t timestamp;
  const char* name;
  int64_t thread_id;
  uint32_t category;
  // Bits 0-7 phase, 8-9 number of pairs, 10 valid; bits 11-31 keep their earlier contents.
  uint32_t flags;
  const char* key1;
  uint64_t value1;
  const char* key2;
  uint64_t value2;
};
static_assert(sizeof(KL_TraceRecord) == 64, "a trace record is 64 bytes");

extern uint64_t g_kelto_trace_category_mask;
extern KL_TraceRecord* g_kelto_trace_records;
extern uint32_t g_kelto_trace_index_mask;
extern std::atomic<uint32_t> g_kelto_trace_records_sequence;

namespace kelto {
namespace utils {

constexpr uint32_t kTraceTimers = 8;
constexpr uint32_t kTraceNetworkIo = 512;
constexpr char kTraceBegin = 'B';
constexpr char kTraceEnd = 'E';

inline bool trace_enabled(uint32_t category) { return (g_kelto_trace_category_mask & category) != 0; }

// Writes one record into the ring; callers test the category first.
void KL_LogTraceRecord_THREAD(uint32_t category, const char* name, char phase, const char* key1, uint64_t value1,
                              const char* key2, uint64_t value2, int pairs);

// A 'B' record at construction and an 'E' record at destruction while the category is enabled.
class KL_Trace_Object {
 public:
  KL_Trace_Object(uint32_t category, const char* name);
  KL_Trace_Object(uint32_t category, const char* name, const char* key, uint64_t value);
  KL_Trace_Object(uint32_t category, const char* name, const char* key1, uint64_t value1, const char* key2,
                  uint64_t value2);
  ~KL_Trace_Object();
  KL_Trace_Object(const KL_Trace_Object&) = delete;
  KL_Trace_Object& operator=(const KL_Trace_Object&) = delete;

 private:
  const char* name_;
  uint32_t category_;
};

}  // namespace utils
}  // namespace kelto

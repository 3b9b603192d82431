/*
 * Fills a ring of trace records that stays off until a ring pointer is installed. A
 * KL_Trace_Object tests its category bit and has KL_LogTraceRecord_THREAD write the next slot at
 * construction and again at destruction. The shared atomic sequence numbers records across
 * threads, and a full ring overwrites its oldest ones.
 */
#include "engine/utils/log/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "engine/utils/tools/tools.h"

uint64_t g_kelto_trace_category_mask = 0;
KL_TraceRecord* g_kelto_trace_records = nullptr;
// Must be the slot count less one, with a power of two as the count: under mask 7, record 9 lands
// in slot 1.
uint32_t g_kelto_trace_index_mask = 0;
std::atomic<uint32_t> g_kelto_trace_records_sequence{0};

namespace kelto {
namespace utils {
namespace {

thread_local int64_t t_thread_id = 0;

constexpr uint32_t kKeptFlagBits = 0xFFFFF800u;
constexpr uint32_t kValidBit = 1u << 10;

}  // namespace

void KL_LogTraceRecord_THREAD(uint32_t category, const char* name, char phase, const char* key1, uint64_t value1,
                              const char* key2, uint64_t value2, int pairs) {
  if (!g_kelto_trace_records) return;
  if (t_thread_id == 0) t_thread_id = static_cast<int32_t>(syscall(SYS_gettid));
  uint32_t n = g_kelto_trace_records_sequence.fetch_add(1);
  KL_TraceRecord& record = g_kelto_trace_records[n & g_kelto_trace_index_mask];
  record.timestamp = commons::tick_ms();
  // Only the pointer is kept, so the text must live as long as the record can be read.
  record.name = name;
  record.thread_id = t_thread_id;
  record.category = category;
  // A begin record with two pairs gets 0x42 | 0x200 | 0x400 = 0x642 in its low 11 bits.
  record.flags = (record.flags & kKeptFlagBits) | static_cast<uint8_t>(phase) |
                 (static_cast<uint32_t>(pairs & 0x3) << 8) | kValidBit;
  // Unwritten pair fields keep an earlier record's contents; a reader has to go by the pair count
  // in the flags.
  if (pairs == 1 || pairs == 2) {
    record.key1 = key1;
    record.value1 = value1;
  }
  if (pairs == 2) {
    record.key2 = key2;
    record.value2 = value2;
  }
}

KL_Trace_Object::KL_Trace_Object(uint32_t category, const char* name) : name_(name), category_(category) {
  if (trace_enabled(category_)) KL_LogTraceRecord_THREAD(category_, name_, kTraceBegin, nullptr, 0, nullptr, 0, 0);
}

KL_Trace_Object::KL_Trace_Object(uint32_t category, const char* name, const char* key, uint64_t value)
    : name_(name), category_(category) {
  if (trace_enabled(category_)) KL_LogTraceRecord_THREAD(category_, name_, kTraceBegin, key, value, nullptr, 0, 1);
}

KL_Trace_Object::KL_Trace_Object(uint32_t category, const char* name, const char* key1, uint64_t value1,
                                 const char* key2, uint64_t value2)
    : name_(name), category_(category) {
  if (trace_enabled(category_)) KL_LogTraceRecord_THREAD(category_, name_, kTraceBegin, key1, value1, key2, value2, 2);
}

KL_Trace_Object::~KL_Trace_Object() {
  if (trace_enabled(category_)) KL_LogTraceRecord_THREAD(category_, name_, kTraceEnd, nullptr, 0, nullptr, 0, 0);
}

}  // namespace utils
}  // namespace kelto

#pragma once

#include <cstdint>

namespace kelto {
namespace commons {

// Process-wide CPU usage sampler; construction records only the processor count.
class cpu_usage {
 public:
  cpu_usage();
  int processor_count() const { return processors_; }

 private:
  int processors_;
};

extern cpu_usage g_cpu_usage;

}  // namespace commons
}  // namespace kelto

enum CPUFeature : int { kSSE2 = 0, kSSE3 = 1, kMaxFrequencyMHz = 2 };

// 0: SSE2 bit, 1: SSE3 bit, 2: maximum frequency in MHz from leaf 0x16 (or -1); others 0.
int GetCPUInfo(CPUFeature feature);
int WebRtc_GetCPUInfo(CPUFeature feature);

namespace rtc {
namespace webrtc_logging_impl {

// Accepts anything and does nothing.
template <typename... Args>
void EmptyLog(const Args&...) {}

}  // namespace webrtc_logging_impl
}  // namespace rtc

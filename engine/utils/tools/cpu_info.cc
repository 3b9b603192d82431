/*
 * Answers processor questions with the CPUID instruction on x86 and with fixed values on other
 * architectures, and records the number of online processors once, during static initialization.
 */
#include "engine/utils/tools/cpu_info.h"

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kelto {
namespace commons {

cpu_usage::cpu_usage() : processors_(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))) {}

cpu_usage g_cpu_usage;

}  // namespace commons
}  // namespace kelto

int GetCPUInfo(CPUFeature feature) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  switch (feature) {
    case kSSE2:
      __cpuid(1, eax, ebx, ecx, edx);
      return (edx >> 26) & 1;
    case kSSE3:
      __cpuid(1, eax, ebx, ecx, edx);
      return ecx & 1;
    case kMaxFrequencyMHz: {
      unsigned highest = __get_cpuid_max(0, nullptr);
      // CPUID leaf 0x16 may be read only when the highest basic leaf reaches it: a processor that
      // stops at 0x0D gets -1.
      if (highest < 0x16) return -1;
      __cpuid(0x16, eax, ebx, ecx, edx);
      return static_cast<int>(ebx);
    }
  }
  return 0;
#else
  return feature == kMaxFrequencyMHz ? -1 : 0;
#endif
}

int WebRtc_GetCPUInfo(CPUFeature feature) { return GetCPUInfo(feature); }

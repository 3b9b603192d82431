/*
 * Formats a log line on the caller's stack, prints it to standard output and passes it to the
 * engine log at a severity chosen from its level. The two version functions at the end are
 * independent of that path.
 */
#include "engine/rtc_core/zeb_proxy_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/rtc_core/zeb_proxy_types.h"
#include "engine/utils/log/log_service.h"

namespace {

const char* LevelName(int level) {
  switch (level) {
    case kZebLogDebug:
      return "DEBUG";
    case kZebLogInfo:
      return "INFO";
    case kZebLogWarn:
      return "WARM";
    case kZebLogError:
      return "ERROR";
    default:
      return "VERBOSE";
  }
}

// Points into the argument without copying: "a/b/c.cc" gives "c.cc", and a path without a slash
// comes back whole.
const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

// The text is an argument to "%s", so a percent sign in a message is not read as a conversion.
void kelto_socket_log_info(const char* text) { kelto::commons::log(kelto::commons::kLogInfo, "%s", text); }

void kelto_socket_log_error(const char* text) { kelto::commons::log(kelto::commons::kLogError, "%s", text); }

void kelto_zeb_service_log_write(int level, const char* module, const char* file, const char* function, int line,
                                 const char* format, ...) {
  // Longer messages are cut at 4095 characters, which leaves 1024 of the 5119 usable characters in
  // the second buffer for the prefix.
  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  char text[5120];
  snprintf(text, sizeof(text), "[%s.%s.%s@%s:%d]>> %s", LevelName(level), module, function, BaseName(file), line,
           message);
  fprintf(stdout, "%s\n", text);
  fflush(stdout);
  if (level == kZebLogDebug || level == kZebLogInfo) {
    kelto_socket_log_info(text);
  } else if (level == kZebLogWarn || level == kZebLogError) {
    kelto_socket_log_error(text);
  }
}

const char* GetKeltoZebProxyServiceSdkVersion() { return "1.1.0"; }

const char* GetKeltoZebProxyServiceSdkBuildInfo() {
  static char buffer[800];
  // A function-local static is initialised once even when first callers race, so the buffer is
  // written a single time.
  static bool filled = [] {
    snprintf(buffer, sizeof(buffer), "build no:%s version:%s", "0", "1.1.0");
    return true;
  }();
  (void)filled;
  return buffer;
}

}  // extern "C"

#pragma once

// The proxy service's log writer: "[LEVEL.ZEB.function@file:line]>> message" to standard output and, for levels 0
// to 3, to the engine log (0 and 1 at info, 2 and 3 at error).
enum ZebProxyLogLevel { kZebLogDebug = 0, kZebLogInfo = 1, kZebLogWarn = 2, kZebLogError = 3 };

extern "C" {
void kelto_zeb_service_log_write(int level, const char* module, const char* file, const char* function, int line,
                                 const char* format, ...) __attribute__((format(printf, 6, 7)));
// Hand a finished line to the engine log at info resp. error level.
void kelto_socket_log_info(const char* text);
void kelto_socket_log_error(const char* text);
}

#define ZEB_PROXY_LOG(level, ...) kelto_zeb_service_log_write(level, "ZEB", __FILE__, __func__, __LINE__, __VA_ARGS__)
#define ZEB_LOGD(...) ZEB_PROXY_LOG(kZebLogDebug, __VA_ARGS__)
#define ZEB_LOGI(...) ZEB_PROXY_LOG(kZebLogInfo, __VA_ARGS__)
#define ZEB_LOGW(...) ZEB_PROXY_LOG(kZebLogWarn, __VA_ARGS__)
#define ZEB_LOGE(...) ZEB_PROXY_LOG(kZebLogError, __VA_ARGS__)

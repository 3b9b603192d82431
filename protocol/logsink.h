#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "protocol/mutex.h"

namespace quorvix {
namespace protocol {

enum LogLevel : int32_t {
    kLogDebug = 0,
    kLogInfo = 1,
    kLogError = 2,
};

// Bit values, so a handler can listen to several areas with one mask.
enum LogArea : uint32_t {
    kLogAreaClient = 1,      // protocol client and frame parser
    kLogAreaConnection = 2,  // TCP/TLS connection
};

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void handleLog(LogLevel level, LogArea area, const std::string& message) = 0;
};

// The protocol library's only way out for log lines: it hands each line to the
// registered handlers and keeps nothing.
class LogSink {
public:
    LogSink() = default;
    virtual ~LogSink() = default;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Adds the handler, or replaces its level and mask when already registered.
    void registerLogHandler(LogLevel minimum, int areaMask, LogHandler* handler);
    void removeLogHandler(LogHandler* handler);

    void log(LogLevel level, LogArea area, const std::string& message);

    // True when some handler would receive a line of this level and area; lets
    // callers skip building expensive texts nobody reads.
    bool wants(LogLevel level, LogArea area);

private:
    struct Entry {
        int32_t minimum;
        uint32_t areaMask;
    };
    std::map<LogHandler*, Entry> handlers_;
    util::Mutex mutex_;
};

}  // namespace protocol
}  // namespace quorvix

#include "protocol/logsink.h"

#include <mutex>

namespace quorvix {
namespace protocol {

void LogSink::registerLogHandler(LogLevel minimum, int areaMask, LogHandler* handler) {
    std::lock_guard<util::Mutex> guard(mutex_);
    handlers_[handler] = Entry{static_cast<int32_t>(minimum), static_cast<uint32_t>(areaMask)};
}

void LogSink::removeLogHandler(LogHandler* handler) {
    std::lock_guard<util::Mutex> guard(mutex_);
    handlers_.erase(handler);
}

void LogSink::log(LogLevel level, LogArea area, const std::string& message) {
    std::lock_guard<util::Mutex> guard(mutex_);
    // A handler may (un)register from inside handleLog; walk by key so an erase
    // of the current entry does not leave us on a dead iterator.
    auto it = handlers_.begin();
    while (it != handlers_.end()) {
        LogHandler* handler = it->first;
        const Entry entry = it->second;
        if (handler != nullptr && static_cast<int32_t>(level) >= entry.minimum &&
            (static_cast<uint32_t>(area) & entry.areaMask) != 0) {
            handler->handleLog(level, area, message);
        }
        it = handlers_.upper_bound(handler);
    }
}

bool LogSink::wants(LogLevel level, LogArea area) {
    std::lock_guard<util::Mutex> guard(mutex_);
    for (const auto& kv : handlers_) {
        if (kv.first != nullptr && static_cast<int32_t>(level) >= kv.second.minimum &&
            (static_cast<uint32_t>(area) & kv.second.areaMask) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace protocol
}  // namespace quorvix

/*
 * Passes the API layer's texts to the core's shared log, dropping empty ones before a stream is
 * requested.
 */
#include "api/qxlog.h"

#include "src/utils/qxlog.h"

namespace qxsdk {

void QXLog::log(const std::string& text) {
  if (text.empty()) return;
  quorvix::QXLog::getInstance(0).getLogStream() << text;
}

void QXLog::debugLog(const std::string& text) {
  if (text.empty()) return;
  quorvix::QXLog::getInstance(0).getDebugLogStream() << text;
}

}  // namespace qxsdk

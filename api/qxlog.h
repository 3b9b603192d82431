#pragma once

#include <string>

namespace qxsdk {

// The API layer's lines into the SDK log; usable before the client starts.
class QXLog {
 public:
  // One line; an empty text writes nothing.
  static void log(const std::string& text);
  // One line kept only while the SDK log's level is debug (0).
  static void debugLog(const std::string& text);
};

}  // namespace qxsdk

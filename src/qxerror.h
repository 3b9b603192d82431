#pragma once

#include <map>
#include <string>

#include "src/qxbaseobject.h"

namespace quorvix {

// Result of a core operation that can fail: a code (0 success) and a text.
// A missing description is filled from the default-text table.
class QXError : private QXBaseObject {
 public:
  QXError() : QXError(0) {}
  explicit QXError(int code, const std::string& description = "");
  ~QXError() override = default;

  // A negative code leaves the error untouched.
  void setErrorCode(int code, const std::string& description = "");

  // The table's text for the code, or "" when the code has no row.
  static std::string defaultDescription(int code);

  int mErrorCode = 0;
  std::string mDescription;
};

// Default texts by code; filled before main and read-only afterwards.
const std::map<int, std::string>& defaultErrorDescriptions();
extern const std::map<int, std::string>& g_defaultErrorDescriptions;

}  // namespace quorvix

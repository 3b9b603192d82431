#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvix {
class QXError;
}

namespace qxsdk {

// A failure as the application sees it: a public code and a text for the developer.
class QXError {
 public:
  QXError(std::string description, int64_t code);
  static std::shared_ptr<QXError> errorWithDescription(const std::string& description, int64_t code);
  // Null for a null core error or code 0; otherwise its description and translated code.
  static std::shared_ptr<QXError> errorWithCoreError(const quorvix::QXError* coreError);
  // The public code of a core code: shared codes pass, 606 becomes 605, the rest become 1.
  static int64_t translateErrorCode(int32_t coreCode);

  int64_t code() const { return code_; }
  void setCode(int64_t code) { code_ = code; }
  const std::string& errorDescription() const { return description_; }
  void setErrorDescription(const std::string& description) { description_ = description; }

 private:
  std::string description_;
  int64_t code_;
};

}  // namespace qxsdk

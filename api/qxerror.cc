/*
 * Builds the application's error objects, from a text and code or from a core error whose code is
 * first mapped to the public set.
 */
#include "api/qxerror.h"

#include <utility>

#include "src/qxerror.h"

namespace qxsdk {
namespace {

constexpr int64_t kGeneralError = 1;
constexpr int32_t kCoreObjectMissing = 606;
constexpr int64_t kPublicObjectMissing = 605;

// Core codes the public set shares, as inclusive ranges.
constexpr int32_t kSharedRanges[][2] = {
    {1, 5},       {100, 103},   {105, 108},   {110, 110},   {200, 221},   {300, 305},   {400, 406},
    {500, 509},   {600, 604},   {607, 607},   {700, 705},   {1000, 1002}, {1100, 1100}, {1110, 1113},
    {1200, 1200}, {1299, 1302},
};

}  // namespace

QXError::QXError(std::string description, int64_t code) : description_(std::move(description)), code_(code) {}

std::shared_ptr<QXError> QXError::errorWithDescription(const std::string& description, int64_t code) {
  return std::make_shared<QXError>(description, code);
}

std::shared_ptr<QXError> QXError::errorWithCoreError(const quorvix::QXError* coreError) {
  // Code 0 means no failure, so callers can test the returned pointer alone.
  if (coreError == nullptr || coreError->mErrorCode == 0) return nullptr;
  return errorWithDescription(coreError->mDescription, translateErrorCode(coreError->mErrorCode));
}

int64_t QXError::translateErrorCode(int32_t coreCode) {
  // 606 lies in the gap between the ranges 600 to 604 and 607, so without this test it would end
  // as 1.
  if (coreCode == kCoreObjectMissing) return kPublicObjectMissing;
  for (const auto& range : kSharedRanges) {
    // Both ends count: 103 passes unchanged, while 104 falls between two ranges and becomes 1.
    if (coreCode >= range[0] && coreCode <= range[1]) return coreCode;
  }
  return kGeneralError;
}

}  // namespace qxsdk

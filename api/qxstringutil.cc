/*
 * Turns optional, C and raw byte strings into plain std::string values, checks app keys, decrypts
 * base64 text and builds identifiers and buffer paths. The decrypt key is the one piece of shared
 * state: setDecryptKey writes it and the one-argument decrypt reads it, both under the same mutex.
 * That decrypt then hands its copy of the key to the two-argument form, which does the work.
 * cacheFilePath builds on dataBufferPath, so asking for a file name also creates a missing
 * directory.
 */
#include "api/qxstringutil.h"

#include <chrono>
#include <mutex>

#include "api/qxdatautil.h"
#include "platform/clock.h"
#include "platform/container.h"
#include "platform/utf8.h"
#include "src/utils/qxutils.h"

namespace qxsdk {
namespace {

constexpr const char* kBufferDirectory = "/chatbuffer";
constexpr const char* kThumbnailPrefix = "thumb_";
constexpr const char* kOldWorkDirectoryMarker = "/TessellarSDK/";
constexpr const char* kFallbackAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kFallbackAlphabetSize = 62;

std::mutex& keyMutex() {
  static std::mutex m;
  return m;
}

// Returns a reference to the shared string itself, so callers must hold keyMutex() for as long as
// they use it.
std::string& decryptKey() {
  static std::string key = QXStringUtil::kDefaultDecryptKey;
  return key;
}

// Compares ASCII characters directly, so the result does not depend on the locale and bytes of
// multi-byte UTF-8 characters never match.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string QXStringUtil::toStdString(const std::optional<std::string>& text) { return text.value_or(""); }

std::string QXStringUtil::stdToNSString(const std::string& bytes) {
  return plat::isValidUtf8(bytes) ? bytes : std::string();
}

std::string QXStringUtil::charToStdString(const char* text) { return text != nullptr ? text : ""; }

std::string QXStringUtil::trimWhiteSpace(const std::optional<std::string>& text) {
  if (!text) return std::string();
  size_t begin = 0;
  size_t end = text->size();
  while (begin < end && isBlank((*text)[begin])) ++begin;
  while (end > begin && isBlank((*text)[end - 1])) --end;
  // For " a b\n" begin is 1 and end is 4, giving "a b". When all is blank, begin meets end and the
  // result is "".
  return text->substr(begin, end - begin);
}

bool QXStringUtil::isAppkey(const std::string& text) {
  if (text.empty()) return false;
  size_t first = text.find('#');
  // "#" alone passes: the second search starts at the end of the text and finds nothing. "a#b#c"
  // fails on its second "#".
  return first != std::string::npos && text.find('#', first + 1) == std::string::npos;
}

std::optional<std::string> QXStringUtil::base64DecodedData(const std::string& text) {
  return QXDataUtil::dataWithBase64EncodedString(text);
}

std::optional<std::string> QXStringUtil::aes256Base64Decrypt(const std::string& text, const std::string& key) {
  std::optional<std::string> data = QXDataUtil::dataWithBase64EncodedString(text);
  if (!data) return std::string();
  std::optional<std::string> plain = QXDataUtil::aes256Decrypt(*data, key);
  if (!plain) return std::string();
  while (!plain->empty() && plain->back() == '\0') plain->pop_back();
  if (!plat::isValidUtf8(*plain)) return std::nullopt;
  return plain;
}

std::optional<std::string> QXStringUtil::aes256Base64Decrypt(const std::string& text) {
  if (text.empty()) return text;
  std::string key;
  {
    // Only the copy is made under the lock, so a slow decryption does not hold up setDecryptKey.
    std::lock_guard<std::mutex> lock(keyMutex());
    key = decryptKey();
  }
  return aes256Base64Decrypt(text, key);
}

void QXStringUtil::setDecryptKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(keyMutex());
  decryptKey() = key.empty() ? std::string(kDefaultDecryptKey) : key;
}

std::string QXStringUtil::generateRandomUuid() {
  unsigned char bytes[16];
  if (!plat::Random::bytes(bytes, sizeof bytes)) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(kFallbackAlphabet[plat::Random::uniform(kFallbackAlphabetSize)]);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Each byte prints as two digits, so dashes before bytes 4, 6, 8 and 10 give groups of 8, 4,
    // 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

std::string QXStringUtil::dataBufferPath(const std::string& workPath) {
  std::string path = workPath + kBufferDirectory;
  if (!quorvix::QXPathUtil::isFileExist(path)) quorvix::QXPathUtil::makeDirTree(path);
  return path;
}

std::string QXStringUtil::cacheFilePath(const std::string& workPath, bool thumbnail) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return dataBufferPath(workPath) + "/" + (thumbnail ? kThumbnailPrefix : "") + std::to_string(ms);
}

std::string QXStringUtil::resetLocalPath(const std::string& path, const std::string& workPath) {
  // An empty workPath has to be ruled out first, because find("") matches at 0 and would return
  // every path unchanged.
  if (path.empty() || (!workPath.empty() && path.find(workPath) != std::string::npos)) return path;
  size_t marker = path.rfind(kOldWorkDirectoryMarker);
  if (marker == std::string::npos) return path;
  return plat::Container::applicationSupportDirectory() + path.substr(marker);
}

}  // namespace qxsdk

#pragma once

// The only code that touches the engine's cache files. Each file is a 24-byte header (magic, version, total length,
// checksum; little-endian) followed by an opaque payload. A file that fails any header check loads as empty.
// Writes go to a temporary file in the same directory that replaces the old one by rename, so a crash mid-write
// leaves the old file whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kelto {
namespace base {

enum CacheType : uint32_t {
  kCacheGeneral = 0,
  kCacheReport = 1,
  kCacheDns = 2,
  // Not a file: the cache manager's flush of all three.
  kCacheAll = 3,
};

struct CacheFileConfig {
  const char* file_name;
  const char* magic;
  uint32_t version;
};

// The rows of the three file types.
const std::map<CacheType, CacheFileConfig>& CacheFileConfigs();

class CacheFileHeader {
 public:
  static constexpr size_t kSize = 24;

  CacheFileHeader(uint32_t magic, uint32_t version) : magic_(magic), version_(version) {}
  // Character 0 in the low byte; null gives 0.
  static uint32_t CalcMagicNum(const char* magic);
  // Sum of the image's little-endian 16-bit words, an odd last byte alone, bytes 16-23 left out.
  static uint64_t CalcCheckSum(const uint8_t* image, size_t length);
  static const char* MagicString(CacheType type);
  static uint32_t HeaderVersion(CacheType type);

  std::string encode(const std::string& payload) const;
  // The payload of an image that passes every header check, else "" with a log line.
  std::string decode(const std::string& image) const;

 private:
  bool checkFileHeader(const std::string& image) const;

  uint32_t magic_;
  uint32_t version_;
};

class CacheFileManager {
 public:
  explicit CacheFileManager(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  // True when the new file is in place.
  bool flushToFile(CacheType type, const std::string& payload);
  // The checked payload, or "" (missing, unreadable, rejected or empty file).
  std::string loadFromFile(CacheType type);
  std::string pathOf(CacheType type) const;

  // Runs between writing the temporary file and renaming it; false stops there, as a crash would.
  void set_before_rename(std::function<bool()> hook) { before_rename_ = std::move(hook); }

 private:
  std::string data_dir_;
  std::function<bool()> before_rename_;
};

}  // namespace base
}  // namespace kelto

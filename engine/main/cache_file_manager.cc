/*
 * Stores each cache payload on disk behind a 24-byte header and hands it back only when that
 * header checks out. A flush takes magic and version from the config table, builds the whole image
 * in memory, writes it to a ".tmp" sibling, syncs it and renames it over the old file. A load
 * reads the file and tests the same fields, so both directions must agree on offsets, byte order
 * and checksum. No lock is taken here: two flushes of one type would share the temporary name, so
 * callers must serialise them.
 */
#include "engine/main/cache_file_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/utils/log/log_service.h"
#include "engine/utils/tools/tools.h"

namespace kelto {
namespace base {
namespace {

constexpr const char* kTag = "[CFM]";

// Shifting byte by byte keeps the layout independent of the host's byte order and alignment: the
// value 0x0102 in 4 bytes is stored as 02 01 00 00. At most 8 bytes make sense, as a larger shift
// of a 64-bit value is undefined.
void PutLe(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// For example, the bytes 01 02 03 give 0x0201 + 0x03 = 0x0204.
uint64_t SumWords(const uint8_t* data, size_t length) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += static_cast<uint64_t>(data[i]) | (static_cast<uint64_t>(data[i + 1]) << 8);
  if (i < length) sum += data[i];
  return sum;
}

}  // namespace

// Never destroyed: made on first use, possibly after the engine's exit hook was registered, it would go before the
// hook stops the workers, and a release still running on the major worker flushes the cache files through it.
const std::map<CacheType, CacheFileConfig>& CacheFileConfigs() {
  static const auto* configs = new std::map<CacheType, CacheFileConfig>{
      {kCacheGeneral, {"keltosdk.dat", "KCFM", 1}},
      {kCacheReport, {"keltoreport.dat", "KRFM", 1}},
      {kCacheDns, {"keltodns.dat", "KDFM", 1}},
  };
  return *configs;
}

uint32_t CacheFileHeader::CalcMagicNum(const char* magic) {
  if (magic == nullptr) return 0;
  uint32_t value = 0;
  // The cast through uint8_t keeps a character above 0x7F from sign-extending into the higher
  // bytes. "KCFM" gives 0x4D46434B; a shorter string leaves the high bytes zero.
  for (int i = 0; i < 4 && magic[i] != '\0'; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(magic[i])) << (8 * i);
  return value;
}

uint64_t CacheFileHeader::CalcCheckSum(const uint8_t* image, size_t length) {
  // Bytes 0-15 are eight whole words, so the words after the checksum field keep their even alignment.
  if (length <= 16) return SumWords(image, length);
  return SumWords(image, 16) + (length > kSize ? SumWords(image + kSize, length - kSize) : 0);
}

const char* CacheFileHeader::MagicString(CacheType type) {
  auto it = CacheFileConfigs().find(type);
  // An unknown type gets the general file's magic. Flush and load refuse such types before they
  // ask.
  return it == CacheFileConfigs().end() ? "KCFM" : it->second.magic;
}

uint32_t CacheFileHeader::HeaderVersion(CacheType type) {
  auto it = CacheFileConfigs().find(type);
  return it == CacheFileConfigs().end() ? 1 : it->second.version;
}

std::string CacheFileHeader::encode(const std::string& payload) const {
  std::string image(kSize + payload.size(), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(&image[0]);
  PutLe(bytes, magic_, 4);
  PutLe(bytes + 4, version_, 4);
  // The stored length counts the header too, so a file that was cut short or grew no longer
  // matches its own size.
  PutLe(bytes + 8, image.size(), 8);
  if (!payload.empty()) std::memcpy(bytes + kSize, payload.data(), payload.size());
  // The checksum goes in last because it covers the magic, version, length and payload written
  // above.
  PutLe(bytes + 16, CalcCheckSum(bytes, image.size()), 8);
  return image;
}

bool CacheFileHeader::checkFileHeader(const std::string& image) const {
  // The size test must come first, since the reads below reach up to byte 23.
  if (image.size() < kSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  return GetLe(bytes, 4) == magic_ && GetLe(bytes + 4, 4) == version_ && GetLe(bytes + 8, 8) == image.size() &&
         GetLe(bytes + 16, 8) == CalcCheckSum(bytes, image.size());
}

std::string CacheFileHeader::decode(const std::string& image) const {
  if (!checkFileHeader(image)) {
    commons::log(commons::kLogError, "%s: failed to check file header in decode()", kTag);
    return "";
  }
  // An image of exactly 24 bytes yields "", which a caller cannot tell from a rejected one.
  return image.substr(kSize);
}

std::string CacheFileManager::pathOf(CacheType type) const {
  auto it = CacheFileConfigs().find(type);
  return it == CacheFileConfigs().end() ? "" : commons::join_path(data_dir_, it->second.file_name);
}

bool CacheFileManager::flushToFile(CacheType type, const std::string& payload) {
  if (CacheFileConfigs().count(type) == 0) {
    commons::log(commons::kLogError, "%s: invalid cache type in flushToFile()", kTag);
    return false;
  }
  CacheFileHeader header(CacheFileHeader::CalcMagicNum(CacheFileHeader::MagicString(type)),
                         CacheFileHeader::HeaderVersion(type));
  std::string image = header.encode(payload);
  std::string path = pathOf(type);
  std::string temporary = path + ".tmp";
  // O_TRUNC clears whatever an interrupted earlier flush left under this name.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    commons::log(commons::kLogError, "%s: open cache file %s for write failed with error in flushToFile(): %s", kTag,
                 temporary.c_str(), std::strerror(errno));
    return false;
  }
  size_t written = 0;
  while (written < image.size()) {
    ssize_t n = ::write(fd, image.data() + written, image.size() - written);
    // An interrupted write is retried from the same offset. Any other error, or a write of zero
    // bytes, leaves the loop with written short, which the check below turns into a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The data is synced before the rename; otherwise a power loss could leave the final name on a
  // file whose contents never reached the disk.
  bool complete = written == image.size() && ::fsync(fd) == 0;
  // close() stands on the left of && so that the descriptor is released even after a failed write.
  complete = ::close(fd) == 0 && complete;
  if (!complete) {
    commons::log(commons::kLogError, "%s: write cache file %s failed with error in flushToFile(): %s", kTag,
                 temporary.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  if (before_rename_ && !before_rename_()) return false;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    commons::log(commons::kLogError, "%s: replace cache file %s failed with error in flushToFile(): %s", kTag,
                 path.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string CacheFileManager::loadFromFile(CacheType type) {
  if (CacheFileConfigs().count(type) == 0) {
    commons::log(commons::kLogError, "%s: invalid cache type in load()", kTag);
    return "";
  }
  std::string path = pathOf(type);
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    commons::log(commons::kLogDebug, "%s: open cache file %s for read failed with error in loadFromFile(): %s", kTag,
                 path.c_str(), std::strerror(errno));
    return "";
  }
  // A read error ends the loop below just as the end of the file does; an image left short by it
  // then fails the length check in decode().
  std::string image;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) image.append(buffer, n);
  std::fclose(file);
  if (image.empty()) {
    commons::log(commons::kLogError, "%s: empty encoded string in loadFromFile()", kTag);
    return "";
  }
  CacheFileHeader header(CacheFileHeader::CalcMagicNum(CacheFileHeader::MagicString(type)),
                         CacheFileHeader::HeaderVersion(type));
  return header.decode(image);
}

}  // namespace base
}  // namespace kelto

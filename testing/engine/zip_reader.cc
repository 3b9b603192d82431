/*
 * Unpacks an in-memory archive by writing it to a temporary file, which minizip opens by path, and
 * reading the entries in order. The file is removed on success and failure alike.
 */
#include "testing/engine/zip_reader.h"

#include <minizip/unzip.h>

#include <cstdio>
#include <fstream>

#include "testing/engine/recording_log.h"

namespace kelto {
namespace testing {

std::optional<std::vector<std::pair<std::string, std::string>>> unzip_entries(const std::string& archive) {
  const std::string path = make_temp_directory() + "/archive.zip";
  {
    // The inner scope closes the stream, so all bytes are flushed before minizip opens the path.
    std::ofstream out(path, std::ios::binary);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }
  unzFile file = unzOpen64(path.c_str());
  if (file == nullptr) {
    std::remove(path.c_str());
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  bool ok = true;
  for (int at = unzGoToFirstFile(file); at == UNZ_OK; at = unzGoToNextFile(file)) {
    unz_file_info64 info;
    char name[512];
    if (unzGetCurrentFileInfo64(file, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(file) != UNZ_OK) {
      ok = false;
      break;
    }
    std::string bytes(static_cast<size_t>(info.uncompressed_size), '\0');
    // An empty entry skips the read and counts as 0 bytes; a negative error code or a short count
    // fails the size comparison below.
    const int read = bytes.empty() ? 0 : unzReadCurrentFile(file, &bytes[0], static_cast<unsigned>(bytes.size()));
    // The CRC is checked when the entry closes.
    if (unzCloseCurrentFile(file) != UNZ_OK || read != static_cast<int>(bytes.size())) {
      ok = false;
      break;
    }
    entries.emplace_back(name, std::move(bytes));
  }
  unzClose(file);
  std::remove(path.c_str());
  // One bad entry discards those already read, so a caller never gets a partial list.
  if (!ok) return std::nullopt;
  return entries;
}

}  // namespace testing
}  // namespace kelto

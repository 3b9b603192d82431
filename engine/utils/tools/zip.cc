/*
 * Adds one entry per call to a zip archive through minizip. The file form loads its whole source
 * into memory and hands it to the buffer form, which opens, writes and closes the archive, so no
 * handle outlives a call. Every failure comes back as the same -1.
 */
#include "engine/utils/tools/zip.h"

#include <minizip/zip.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "engine/utils/files/file_path.h"

namespace kelto {
namespace commons {
namespace zip {

int add_to_zip_from_buffer(const std::string& archive, const std::string& entry, const void* data, size_t size) {
  if (archive.empty() || entry.empty() || !data || size == 0) return -1;
  bool exists = utils::FilePath::IsFileExist(archive);
  // Create mode would start an existing archive afresh and lose its entries, hence the existence
  // test.
  zipFile file = zipOpen64(archive.c_str(), exists ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
  if (!file) return -1;
  zip_fileinfo info{};
  int result = zipOpenNewFileInZip64(file, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9,
                                     size > 0xFFFFFFFFu ? 1 : 0);
  if (result == ZIP_OK) {
    result = zipWriteInFileInZip(file, data, static_cast<unsigned>(size));
    int closed = zipCloseFileInZip(file);
    if (result == ZIP_OK) result = closed;
  }
  // Closing writes the archive's directory, so it runs even after a failed entry, and its own
  // error counts only if none came earlier.
  int closed = zipClose(file, nullptr);
  if (result == ZIP_OK) result = closed;
  return result == ZIP_OK ? 0 : -1;
}

int add_to_zip_from_file(const std::string& archive, const std::string& entry, const std::string& file) {
  if (archive.empty() || entry.empty() || file.empty()) return -1;
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return -1;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return -1;
  return add_to_zip_from_buffer(archive, entry, bytes.data(), bytes.size());
}

}  // namespace zip
}  // namespace commons
}  // namespace kelto

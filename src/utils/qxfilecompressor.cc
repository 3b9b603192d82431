/*
 * Writes one gzip file through zlib: createGZFile opens the target, addFileToGZ and write append
 * to it, and closeGZFile finishes it. The calls share one handle that is null while nothing is
 * open, and appending then gives false or 0.
 */
#include "src/utils/qxfilecompressor.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

namespace quorvix {

namespace {
constexpr size_t kChunkSize = 10240;
}  // namespace

QXFileCompressor::QXFileCompressor() : gzFile_(nullptr) {}

QXFileCompressor::~QXFileCompressor() { closeGZFile(); }

bool QXFileCompressor::createGZFile(const std::string& path) {
  // Finishes a file still open from an earlier call, whose handle would be lost once gzFile_ is
  // overwritten.
  closeGZFile();
  gzFile_ = gzopen(path.c_str(), "w");
  return gzFile_ != nullptr;
}

bool QXFileCompressor::addFileToGZ(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  gzFile gz = static_cast<gzFile>(gzFile_);
  if (gz) {
    std::string banner = "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n";
    gzwrite(gz, banner.data(), static_cast<unsigned>(banner.size()));
  }
  std::vector<char> buffer(kChunkSize);
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    // Stopping here leaves the banner and the earlier chunks in the archive, although the result
    // is false.
    if (!gz || gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // fread gives 0 both at the end of the file and on a read error; ferror tells them apart.
  if (ok && std::ferror(in)) ok = false;
  std::fclose(in);
  return ok;
}

unsigned long QXFileCompressor::write(const void* data, unsigned long length) {
  gzFile gz = static_cast<gzFile>(gzFile_);
  if (!gz || length == 0) return 0;
  int written = gzwrite(gz, data, static_cast<unsigned>(length));
  return written > 0 ? static_cast<unsigned long>(written) : 0;
}

void QXFileCompressor::closeGZFile() {
  if (!gzFile_) return;
  gzclose(static_cast<gzFile>(gzFile_));
  gzFile_ = nullptr;
}

}  // namespace quorvix

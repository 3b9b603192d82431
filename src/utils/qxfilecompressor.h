#ifndef QUORVIX_SRC_UTILS_QXFILECOMPRESSOR_H_
#define QUORVIX_SRC_UTILS_QXFILECOMPRESSOR_H_

#include <string>

namespace quorvix {

// Appends whole files, each behind a banner naming it, into one gzip file.
class QXFileCompressor {
 public:
  QXFileCompressor();
  virtual ~QXFileCompressor();
  QXFileCompressor(const QXFileCompressor&) = delete;
  QXFileCompressor& operator=(const QXFileCompressor&) = delete;

  bool createGZFile(const std::string& path);
  bool addFileToGZ(const std::string& path);
  unsigned long write(const void* data, unsigned long length);
  void closeGZFile();

 private:
  void* gzFile_;  // zlib gzFile; kept opaque so users need not include zlib
};

}  // namespace quorvix

#endif  // QUORVIX_SRC_UTILS_QXFILECOMPRESSOR_H_

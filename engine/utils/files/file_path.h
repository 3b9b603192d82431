#pragma once

#include <string>

#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace utils {

// A file-system path split and joined by the POSIX rules, with "/" as the only separator.
class FilePath {
 public:
  static constexpr char kSeparators[] = "/";
  static constexpr char kCurrentDirectory[] = ".";

  FilePath() = default;
  // Copies the text up to its first NUL, if any.
  explicit FilePath(StringPiece path);

  FilePath DirName() const;
  FilePath BaseName() const;
  FilePath Append(StringPiece component) const;
  void StripTrailingSeparatorsInternal();
  bool empty() const { return path_.empty(); }
  const std::string& value() const { return path_; }
  std::string AsUTF8Unsafe() const { return path_; }

  static bool IsSeparator(char c) { return c == '/'; }
  // True when the file can be opened for reading.
  static bool IsFileExist(const std::string& path);

 private:
  std::string path_;
};

// Key-value text files: entries of key, '|', value, '|', keys in ascending byte order.
bool ReadFile(const std::string& path, const std::string& key, std::string& value);
// An empty value removes the key. False for an empty key or a file that cannot be written.
bool WriteFile(const std::string& path, const std::string& key, const std::string& value);
// Deletes the file; always true.
bool RemoveFile(const std::string& path);

}  // namespace utils
}  // namespace kelto

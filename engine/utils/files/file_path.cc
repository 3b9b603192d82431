/*
 * Splits and joins path strings without touching the disk, and keeps small key-value files in a
 * '|'-separated text format. The path methods work on a copy and strip trailing separators before
 * they look for the last one. The file functions share one entry parser; a write reads all entries
 * into a sorted map, changes one and writes the whole file anew.
 */
#include "engine/utils/files/file_path.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace kelto {
namespace utils {
namespace {

std::string cut_at_nul(StringPiece text) {
  size_t nul = internal::find(text, '\0', 0);
  return internal::substr(text, 0, nul).as_string();
}

}  // namespace

constexpr char FilePath::kSeparators[];
constexpr char FilePath::kCurrentDirectory[];

FilePath::FilePath(StringPiece path) : path_(cut_at_nul(path)) {}

void FilePath::StripTrailingSeparatorsInternal() {
  size_t length = path_.size();
  bool removed_before = false;
  while (length > 1 && IsSeparator(path_[length - 1])) {
    // POSIX allows exactly two leading slashes a meaning of their own, so "//" stays as it is.
    // "///" has already lost one by the time its length is 2, and shrinks to "/".
    if (length == 2 && IsSeparator(path_[0]) && !removed_before) break;
    --length;
    removed_before = true;
  }
  path_.resize(length);
}

FilePath FilePath::DirName() const {
  FilePath copy(*this);
  copy.StripTrailingSeparatorsInternal();
  size_t last = copy.path_.find_last_of(kSeparators);
  // The cases by position of the last separator: "a" has none and ends as ".", "/a" gives "/",
  // "//a" keeps "//", and "a/b" gives "a".
  if (last == std::string::npos) {
    copy.path_.clear();
  } else if (last == 0) {
    copy.path_.resize(1);
  } else if (last == 1 && IsSeparator(copy.path_[0])) {
    copy.path_.resize(2);
  } else {
    copy.path_.resize(last);
  }
  // A run of separators leaves some behind: "a//b" is cut to "a/" above and becomes "a" here.
  copy.StripTrailingSeparatorsInternal();
  if (copy.path_.empty()) copy.path_ = kCurrentDirectory;
  return copy;
}

FilePath FilePath::BaseName() const {
  FilePath copy(*this);
  copy.StripTrailingSeparatorsInternal();
  size_t last = copy.path_.find_last_of(kSeparators);
  // The second test keeps a bare root: in "/" nothing follows the separator, so the result is "/"
  // and not an empty name. "/a/b/" gives "b".
  if (last != std::string::npos && last + 1 < copy.path_.size()) copy.path_.erase(0, last + 1);
  return copy;
}

FilePath FilePath::Append(StringPiece component) const {
  std::string part = cut_at_nul(component);
  // Appending "a" to "." gives "a" rather than "./a".
  if (path_ == kCurrentDirectory && !part.empty()) {
    FilePath result;
    result.path_ = part;
    return result;
  }
  FilePath copy(*this);
  copy.StripTrailingSeparatorsInternal();
  // An empty path gets no separator, which would turn a relative component into an absolute one;
  // "/" already ends in one, so "/" and "a" give "/a".
  if (!part.empty() && !copy.path_.empty() && !IsSeparator(copy.path_.back())) copy.path_ += '/';
  copy.path_ += part;
  return copy;
}

bool FilePath::IsFileExist(const std::string& path) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  return in.is_open();
}

namespace {

// Reads entries up to the first incomplete key; the last value may end at the end of the file.
template <typename Visit>
void read_entries(std::istream& in, Visit visit) {
  std::string key, value;
  while (std::getline(in, key, '|')) {
    if (in.eof()) break;  // a key without its '|' is a partial entry
    // Fails only when nothing at all follows the key. "a|1|b|22" yields both entries although the
    // last '|' is missing, while "a|1|b|" yields only a.
    if (!std::getline(in, value, '|')) break;
    if (!visit(key, value)) return;
  }
}

}  // namespace

bool ReadFile(const std::string& path, const std::string& key, std::string& value) {
  if (key.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  bool found = false;
  read_entries(in, [&](const std::string& k, const std::string& v) {
    if (k != key) return true;
    value = v;
    found = true;
    // Stops the scan at the first match; value keeps its old content when no entry matches.
    return false;
  });
  return found;
}

bool WriteFile(const std::string& path, const std::string& key, const std::string& value) {
  if (key.empty()) return false;
  std::map<std::string, std::string> entries;
  {
    // The enclosing block closes this reader before the same path is truncated below. A file that
    // cannot be opened counts as having no entries.
    std::ifstream in(path, std::ios::binary);
    if (in.is_open()) {
      read_entries(in, [&](const std::string& k, const std::string& v) {
        entries[k] = v;
        return true;
      });
    }
  }
  if (value.empty()) {
    entries.erase(key);
  } else {
    entries[key] = value;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  for (const auto& entry : entries) out << entry.first << '|' << entry.second << '|';
  return true;
}

bool RemoveFile(const std::string& path) {
  std::remove(path.c_str());
  return true;
}

}  // namespace utils
}  // namespace kelto

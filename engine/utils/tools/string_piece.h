/*
 * Provides a pointer-and-length view of text owned elsewhere, so passing or slicing it copies no
 * characters, and helpers that copy, append, search and slice. A view may be used only while the
 * text it points to lives and stays in place. The comparison operators all go through compare. A
 * null pointer goes with length 0, and the code checks the length before handing the pointer to
 * string or memory functions.
 */
#pragma once

#include <cstring>
#include <limits>
#include <string>

namespace kelto {
namespace utils {

// A non-owning view of characters: pointer (may be null) and length.
template <typename STRING_TYPE>
class BasicStringPiece {
 public:
  using value_type = typename STRING_TYPE::value_type;
  static constexpr size_t npos = std::numeric_limits<size_t>::max();

  constexpr BasicStringPiece() = default;
  // Stops at the first terminator; text with embedded zero characters needs the constructor that
  // takes a length.
  BasicStringPiece(const value_type* text) : data_(text), length_(text ? std::char_traits<value_type>::length(text) : 0) {}
  BasicStringPiece(const STRING_TYPE& text) : data_(text.data()), length_(text.size()) {}
  constexpr BasicStringPiece(const value_type* data, size_t length) : data_(data), length_(length) {}

  const value_type* data() const { return data_; }
  size_t size() const { return length_; }
  size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Does no range check: i must be below length_.
  value_type operator[](size_t i) const { return data_[i]; }
  STRING_TYPE as_string() const { return empty() ? STRING_TYPE() : STRING_TYPE(data_, length_); }

  int compare(const BasicStringPiece& o) const {
    size_t n = length_ < o.length_ ? length_ : o.length_;
    // Skips the character comparison when either side is empty, as its pointer may be null. When
    // the common part is equal the shorter view sorts first: "ab" against "abc" gives -1.
    int r = n ? std::char_traits<value_type>::compare(data_, o.data_, n) : 0;
    if (r) return r;
    return length_ < o.length_ ? -1 : (length_ > o.length_ ? 1 : 0);
  }
  bool operator==(const BasicStringPiece& o) const { return compare(o) == 0; }
  bool operator!=(const BasicStringPiece& o) const { return compare(o) != 0; }
  bool operator<(const BasicStringPiece& o) const { return compare(o) < 0; }
  bool operator<=(const BasicStringPiece& o) const { return compare(o) <= 0; }
  bool operator>(const BasicStringPiece& o) const { return compare(o) > 0; }
  bool operator>=(const BasicStringPiece& o) const { return compare(o) >= 0; }

 private:
  const value_type* data_ = nullptr;
  size_t length_ = 0;
};

using StringPiece = BasicStringPiece<std::string>;

namespace internal {

inline void CopyToString(const StringPiece& piece, std::string* target) {
  if (piece.empty()) {
    target->clear();
  } else {
    target->assign(piece.data(), piece.size());
  }
}

inline void AppendToString(const StringPiece& piece, std::string* target) {
  if (!piece.empty()) target->append(piece.data(), piece.size());
}

// Index of the first c at or after pos; npos when there is none.
inline size_t find(const StringPiece& piece, char c, size_t pos) {
  // Also covers the empty view, and keeps the length passed to memchr from wrapping below zero.
  if (pos >= piece.size()) return StringPiece::npos;
  const void* hit = std::memchr(piece.data() + pos, c, piece.size() - pos);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - piece.data()) : StringPiece::npos;
}

inline StringPiece substr(const StringPiece& piece, size_t pos, size_t n) {
  // Both ends are clamped: on "hello", pos 3 with n 10 gives "lo", and pos 9 gives an empty view
  // at the end.
  size_t start = pos < piece.size() ? pos : piece.size();
  size_t rest = piece.size() - start;
  return StringPiece(piece.data() + start, n < rest ? n : rest);
}

}  // namespace internal
}  // namespace utils

namespace strings {
// The transport's byte view: the same type.
using StringPiece = utils::StringPiece;
}  // namespace strings

}  // namespace kelto

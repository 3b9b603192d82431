#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

namespace quorvix {

// Deeper JSON text from outside is refused: the parse itself never recurses, but writing a
// value back to text does, once per level.
constexpr size_t kMaxJsonNesting = 512;

// Parses outside JSON text without recursion into `doc`. False for invalid text or nesting
// deeper than `maxNesting` (0: any depth, for readers that never write a value back); `doc`
// then holds no usable value.
bool parseJson(rapidjson::Document& doc, const char* data, size_t size, size_t maxNesting = kMaxJsonNesting);

inline bool parseJson(rapidjson::Document& doc, const std::string& text, size_t maxNesting = kMaxJsonNesting) {
  return parseJson(doc, text.data(), text.size(), maxNesting);
}

}  // namespace quorvix

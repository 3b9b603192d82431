/*
 * Measures bracket depth in a flat scan before rapidjson sees the text, so input nested too deeply
 * is refused without building a document.
 */
#include "src/utils/qxjson.h"

namespace quorvix {

namespace {

bool tooDeep(const char* data, size_t size, size_t maxNesting) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // With maxNesting 2, "[[[" is refused at its third bracket.
      if (++depth > maxNesting) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool parseJson(rapidjson::Document& doc, const char* data, size_t size, size_t maxNesting) {
  if (maxNesting > 0 && tooDeep(data, size, maxNesting)) {
    doc.SetNull();
    return false;
  }
  doc.Parse<rapidjson::kParseIterativeFlag>(data, size);
  return !doc.HasParseError();
}

}  // namespace quorvix

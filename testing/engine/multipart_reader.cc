/*
 * Splits a form body into parts by walking it once from the opening boundary line. For each part
 * it finds the blank line that ends the head, splits the head into headers, then takes the bytes
 * up to the next delimiter as data. The first break in the framing gives up the whole result, so a
 * caller never gets a partial list.
 */
#include "testing/engine/multipart_reader.h"

namespace kelto {
namespace testing {
namespace {

// The quoted value of `key="..."` inside a Content-Disposition line.
bool quoted_value(const std::string& line, const std::string& key, std::string* value) {
  // The leading "; " keeps a search for name from matching the tail of filename.
  const std::string marker = "; " + key + "=\"";
  const size_t start = line.find(marker);
  if (start == std::string::npos) return false;
  const size_t from = start + marker.size();
  const size_t end = line.find('"', from);
  if (end == std::string::npos) return false;
  *value = line.substr(from, end - from);
  return true;
}

}  // namespace

std::string multipart_boundary(const std::string& content_type) {
  const std::string marker = "boundary=";
  const size_t at = content_type.find(marker);
  // Takes everything after the marker to the end of the value. The "" for a missing boundary makes
  // read_multipart return nullopt.
  return at == std::string::npos ? "" : content_type.substr(at + marker.size());
}

std::optional<std::vector<MultipartPart>> read_multipart(const std::string& boundary, const std::string& body) {
  if (boundary.empty()) return std::nullopt;
  const std::string opening = "--" + boundary + "\r\n";
  // The line break before a boundary belongs to the delimiter, so it stays out of the part's data.
  const std::string delimiter = "\r\n--" + boundary;
  if (body.compare(0, opening.size(), opening) != 0) return std::nullopt;
  std::vector<MultipartPart> parts;
  size_t at = opening.size();
  for (;;) {
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    MultipartPart part;
    size_t line_start = at;
    while (line_start < head_end) {
      // This always finds a break: the last header line ends at head_end itself, after which
      // line_start passes head_end and the loop stops.
      size_t line_end = body.find("\r\n", line_start);
      const std::string line = body.substr(line_start, line_end - line_start);
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) return std::nullopt;
      part.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      line_start = line_end + 2;
    }
    for (const auto& header : part.headers) {
      if (header.first != "Content-Disposition") continue;
      if (!quoted_value(header.second, "name", &part.name)) return std::nullopt;
      part.has_file_name = quoted_value(header.second, "filename", &part.file_name);
    }
    const size_t data_start = head_end + 4;
    const size_t data_end = body.find(delimiter, data_start);
    if (data_end == std::string::npos) return std::nullopt;
    part.data = body.substr(data_start, data_end - data_start);
    parts.push_back(std::move(part));
    at = data_end + delimiter.size();
    // A line break here starts another part, while "--" and a line break close the body only if
    // they are its last 4 bytes.
    if (body.compare(at, 2, "\r\n") == 0) {
      at += 2;
      continue;
    }
    if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
    return std::nullopt;
  }
}

}  // namespace testing
}  // namespace kelto

#pragma once

// Reads a multipart/form-data body the way an upload server would, keeping the parts in the order they came, so
// tests assert field names, file names and bytes part by part.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelto {
namespace testing {

struct MultipartPart {
  std::string name;
  bool has_file_name = false;
  std::string file_name;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as written
  std::string data;
};

// The boundary named by a Content-Type header value; "" when there is none.
std::string multipart_boundary(const std::string& content_type);
// The parts in order; nullopt when the body breaks the framing (missing opening, part head or closing line, or bytes
// after the closing line).
std::optional<std::vector<MultipartPart>> read_multipart(const std::string& boundary, const std::string& body);

}  // namespace testing
}  // namespace kelto

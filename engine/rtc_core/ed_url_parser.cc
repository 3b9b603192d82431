/*
 * Cuts a URL into its parts in one pass from left to right. Each step starts at the delimiter that
 * ended the one before, and when no further delimiter is found the parse stops with the later
 * fields still empty.
 */
#include "engine/rtc_core/ed_url_parser.h"

namespace kelto {
namespace zeb {

EdUrlParser* EdUrlParser::parseUrl(const std::string& url) {
  EdUrlParser* parser = new EdUrlParser();
  parser->raw_url = url;
  parser->parse();
  return parser;
}

void EdUrlParser::parse() {
  const std::string& s = raw_url;
  const size_t n = s.size();
  size_t pos = 0;
  while (pos < n && s[pos] == ' ') ++pos;
  // A leading slash stands in for the scheme: "/host:81/p" gives host "host", port "81" and path
  // "/p".
  if (pos < n && s[pos] == '/') {
    ++pos;
  } else {
    size_t colon = s.find(':', pos);
    if (colon == std::string::npos) return;
    scheme = s.substr(pos, colon - pos);
    // The scheme is already stored here, so "host:80" ends with scheme "host" and an empty
    // host_name.
    if (n - colon < 3 || s.compare(colon + 1, 2, "//") != 0) return;
    pos = colon + 3;
  }
  size_t end = s.find_first_of("/:?", pos);
  host_name = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (end == std::string::npos) return;
  pos = end;
  if (s[pos] == ':') {
    end = s.find_first_of("/?", pos + 1);
    port = s.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    if (end == std::string::npos) return;
    pos = end;
  }
  if (s[pos] == '/') {
    end = s.find('?', pos);
    path = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (end == std::string::npos) return;
    pos = end;
  }
  end = s.find('#', pos + 1);
  query = s.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
  if (end == std::string::npos) return;
  fragment = s.substr(end + 1);
}

}  // namespace zeb
}  // namespace kelto

/*
 * Finds the end of an HTTP request head and turns its first line into a method, host and port. The
 * caller waits until FindRequestHeadEnd gives a length other than 0 and passes that to
 * ParseProxyRequestLine. The result is built in a local and moved out after the last check, so a
 * failure leaves the caller's struct as it was.
 */
#include "engine/rtc_core/http_request_head.h"

#include <cstring>
#include <memory>

#include "engine/rtc_core/ed_url_parser.h"
#include "engine/rtc_core/zeb_proxy_log.h"

namespace kelto {
namespace zeb {
namespace {

// The decimal port of `text`, or 0 when it is not a number in 1..65535.
int PortFromText(const std::string& text) {
  // Five digits keep the value at 99999 or less, so the int cannot overflow: "00080" gives 80,
  // "70000" gives 0.
  if (text.empty() || text.size() > 5) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 ? value : 0;
}

// A host is a name or an IPv4 text: letters, digits, '-', '_' and '.', at most 253 characters.
bool UsableHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool usable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
    if (!usable) return false;
  }
  return true;
}

bool ParseLine(const std::string& request, HttpProxyRequest& out) {
  size_t first = request.find(' ');
  if (first == std::string::npos) {
    ZEB_LOGE("wrong http request: %s", request.c_str());
    return false;
  }
  size_t second = request.find(' ', first + 1);
  if (second == std::string::npos) {
    ZEB_LOGE("wrong http request: %s", request.c_str());
    return false;
  }
  std::string method = request.substr(0, first);
  std::string target = request.substr(first + 1, second - first - 1);
  HttpProxyRequest parsed;
  parsed.method = method;
  int port = 0;
  if (method == "CONNECT") {
    size_t colon = target.find(':');
    if (colon == std::string::npos) {
      ZEB_LOGE("no port in url: %s\n", target.c_str());
      return false;
    }
    parsed.host = target.substr(0, colon);
    // The split is at the first colon, so "a:1:2" leaves "1:2", which is no port.
    port = PortFromText(target.substr(colon + 1));
    parsed.connect = true;
  } else {
    std::unique_ptr<EdUrlParser> url(EdUrlParser::parseUrl(target));
    if (url->host_name.empty()) {
      ZEB_LOGE("no host name in url");
      return false;
    }
    parsed.host = url->host_name;
    // An absent port becomes 80, while a malformed one becomes 0 and fails below.
    port = url->port.empty() ? 80 : PortFromText(url->port);
  }
  if (parsed.host.empty()) {
    ZEB_LOGE("no host name in url");
    return false;
  }
  if (!UsableHost(parsed.host)) {
    ZEB_LOGE("bad host name in url: %s", parsed.host.c_str());
    return false;
  }
  if (port == 0) return false;
  parsed.port = static_cast<uint16_t>(port);
  out = std::move(parsed);
  return true;
}

bool kelto_parse_request_line(const std::string& request, HttpProxyRequest& out) {
  if (ParseLine(request, out)) return true;
  ZEB_LOGE("parse request line failed\n");
  return false;
}

}  // namespace

size_t FindRequestHeadEnd(const char* data, size_t length) {
  static const char kEnd[] = "\r\n\r\n";
  if (length < 4) return 0;
  // The bound keeps the compare inside the data. A match returns at least 4, so 0 can only mean
  // not found.
  for (size_t i = 0; i + 4 <= length; ++i) {
    if (memcmp(data + i, kEnd, 4) == 0) return i + 4;
  }
  return 0;
}

bool ParseProxyRequestLine(const char* head, size_t length, HttpProxyRequest& out) {
  // Copies up to the first NUL byte or `length`, whichever comes first.
  return kelto_parse_request_line(std::string(head, strnlen(head, length)), out);
}

}  // namespace zeb
}  // namespace kelto

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelto {
namespace zeb {

// What the request line of an HTTP proxy request names.
struct HttpProxyRequest {
  std::string method;
  std::string host;
  uint16_t port = 0;
  bool connect = false;
};

// Offset just past the "\r\n\r\n" that ends the head within the first `length` bytes, or 0 while it is missing.
size_t FindRequestHeadEnd(const char* data, size_t length);

// Parses the request line at the start of `head` (the complete head, NUL not required). CONNECT takes
// "host:port"; any other method an absolute URL whose port defaults to 80. Ports outside 1..65535 fail, and so does
// a host that is empty or not made of name characters.
// False (with the cause logged) when the line does not name a destination; `out` is then untouched.
bool ParseProxyRequestLine(const char* head, size_t length, HttpProxyRequest& out);

}  // namespace zeb
}  // namespace kelto

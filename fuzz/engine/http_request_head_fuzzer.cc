// Feeds arbitrary bytes to the HTTP proxy's request-head reader and to the URL parser: a parsed destination always
// has a host and a port in 1..65535, the URL parts never reach past the input, and no read leaves the given bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/rtc_core/ed_url_parser.h"
#include "engine/rtc_core/http_request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t end = kelto::zeb::FindRequestHeadEnd(bytes, size);
  if (end > size || (end != 0 && end < 4)) std::abort();

  kelto::zeb::HttpProxyRequest request;
  if (kelto::zeb::ParseProxyRequestLine(bytes, size, request)) {
    if (request.host.empty() && !request.connect) std::abort();
    if (request.port == 0) std::abort();
  }

  std::string url(bytes, size);
  std::unique_ptr<kelto::zeb::EdUrlParser> parsed(kelto::zeb::EdUrlParser::parseUrl(url));
  size_t parts = parsed->scheme.size() + parsed->host_name.size() + parsed->port.size() + parsed->path.size() +
                 parsed->query.size() + parsed->fragment.size();
  if (parts > url.size() || parsed->raw_url != url) std::abort();
  return 0;
}

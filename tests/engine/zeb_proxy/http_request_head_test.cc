/*
 * Checks how an HTTP proxy request is read, on in-memory strings alone: a URL is split into parts,
 * the end of the head is found, and the request line gives method, host and port. The cases are
 * tables of input and expected result, and each loop iteration parses into a new object, so rows
 * do not affect one another. Failure messages carry the row's name or line, which tells which row
 * broke.
 */
#include "engine/rtc_core/http_request_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/rtc_core/ed_url_parser.h"

namespace kelto {
namespace zeb {
namespace {

struct UrlCase {
  const char* name;
  const char* url;
  const char* scheme;
  const char* host;
  // Text as it stands in the URL: a missing port is empty here, and the default of 80 appears only
  // in the request line results.
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
};

TEST(EdUrlParserTest, SplitsEachPartOfTheUrl) {
  const UrlCase cases[] = {
      {"full", "http://h:8080/a/b?q=1#top", "http", "h", "8080", "/a/b", "q=1", "top"},
      {"port then query", "http://h:8080?q", "http", "h", "8080", "", "q", ""},
      {"host only", "http://h", "http", "h", "", "", "", ""},
      {"path no port", "https://h/x", "https", "h", "", "/x", "", ""},
      {"leading spaces", "  http://h/x", "http", "h", "", "/x", "", ""},
      {"origin form", "/x?y", "", "x", "", "", "y", ""},
      {"no scheme separator", "h:80", "h", "", "", "", "", ""},
      {"no colon", "plain", "", "", "", "", "", ""},
      {"port at the end", "http://h:81", "http", "h", "81", "", "", ""},
  };
  for (const UrlCase& c : cases) {
    // The parser hands over a heap object that the caller frees. Text with no recognised part
    // still yields one: "plain" is expected back with every part empty.
    std::unique_ptr<EdUrlParser> url(EdUrlParser::parseUrl(c.url));
    EXPECT_EQ(url->raw_url, c.url) << c.name;
    EXPECT_EQ(url->scheme, c.scheme) << c.name;
    EXPECT_EQ(url->host_name, c.host) << c.name;
    EXPECT_EQ(url->port, c.port) << c.name;
    EXPECT_EQ(url->path, c.path) << c.name;
    EXPECT_EQ(url->query, c.query) << c.name;
    EXPECT_EQ(url->fragment, c.fragment) << c.name;
  }
}

TEST(HttpRequestHeadTest, FindsTheEndOfTheHeadOnlyAfterTheEmptyLine) {
  const std::string head = "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\nbody";
  // The result is the offset just past the empty line: 39 bytes less the 4 of "body" gives 35.
  EXPECT_EQ(FindRequestHeadEnd(head.data(), head.size()), head.size() - 4);
  // Twenty bytes stop inside the request line, so the answer is 0, meaning no complete head yet.
  EXPECT_EQ(FindRequestHeadEnd(head.data(), 20), 0u);
  EXPECT_EQ(FindRequestHeadEnd("\r\n\r", 3), 0u);
}

TEST(HttpRequestHeadTest, RequestLinesNameTheirDestination) {
  struct Case {
    const char* line;
    const char* method;
    const char* host;
    uint16_t port;
    bool connect;
  };
  const Case cases[] = {
      {"CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT", "h", 443, true},
      {"GET http://h/x HTTP/1.1\r\n\r\n", "GET", "h", 80, false},
      {"GET https://h/x HTTP/1.1\r\n\r\n", "GET", "h", 80, false},
      {"POST http://h:8080?q HTTP/1.1\r\n\r\n", "POST", "h", 8080, false},
      {"CONNECT h:65535 HTTP/1.1\r\n\r\n", "CONNECT", "h", 65535, true},
      // An origin-form target reads its first segment as the host, as the URL parser does.
      {"GET /x HTTP/1.1\r\n\r\n", "GET", "x", 80, false},
  };
  for (const Case& c : cases) {
    HttpProxyRequest request;
    // An assertion, since the fields compared below mean nothing when parsing failed; it ends the
    // test at the first such row.
    ASSERT_TRUE(ParseProxyRequestLine(c.line, strlen(c.line), request)) << c.line;
    EXPECT_EQ(request.method, c.method) << c.line;
    EXPECT_EQ(request.host, c.host) << c.line;
    EXPECT_EQ(request.port, c.port) << c.line;
    EXPECT_EQ(request.connect, c.connect) << c.line;
  }
}

TEST(HttpRequestHeadTest, BadRequestLinesFailAndLeaveTheResultUntouched) {
  // The port must be checked before it is narrowed to 16 bits: 70000 would otherwise wrap to 4464
  // and pass.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",                       // no first space
      "GET\r\n\r\n",                           // no space at all
      "GET http://h/x\r\n\r\n",                // no second space
      "CONNECT h HTTP/1.1\r\n\r\n",            // CONNECT without ':'
      "CONNECT h:0 HTTP/1.1\r\n\r\n",          // port 0
      "CONNECT h:65536 HTTP/1.1\r\n\r\n",      // port above range
      "CONNECT h:-1 HTTP/1.1\r\n\r\n",         // negative port
      "CONNECT h:99999999999 HTTP/1.1\r\n\r\n",  // overflowing port
      "GET http://h:0/x HTTP/1.1\r\n\r\n",     // URL port 0
      "GET http://h:70000/x HTTP/1.1\r\n\r\n",  // URL port above range
      "GET nohost HTTP/1.1\r\n\r\n",           // no host name
      "CONNECT :80 HTTP/1.1\r\n\r\n",          // CONNECT with an empty host
      "GET http://:80/x HTTP/1.1\r\n\r\n",     // URL with an empty host
      "CONNECT a/b:80 HTTP/1.1\r\n\r\n",       // a path in the host
      "CONNECT u@h:80 HTTP/1.1\r\n\r\n",       // user information
      "CONNECT h\x01:80 HTTP/1.1\r\n\r\n",     // a control byte
      "GET http://h%2e/x HTTP/1.1\r\n\r\n",    // an escape in the host
  };
  for (const char* line : cases) {
    HttpProxyRequest request;
    // A marker that exposes early writes: for "CONNECT h:0", storing the host before rejecting the
    // port would leave "h" here.
    request.host = "kept";
    bool parsed = ParseProxyRequestLine(line, strlen(line), request);
    EXPECT_FALSE(parsed) << line;
    EXPECT_EQ(request.host, "kept") << line;
  }
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

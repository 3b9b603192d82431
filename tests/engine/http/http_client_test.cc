/*
 * Checks the HTTP client from the bytes of a form body up to whole transfers over loopback. The
 * first tests build requests and URLs without sending anything. The others queue replies on a test
 * peer, send a request and wait on a promise for the callback, which has to run on the worker the
 * test supplied. The trusted certificates are set through static calls and so are shared between
 * tests; the fixture sets them before each test and resets them afterwards.
 */
#include "engine/utils/net/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/http_client_curl.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/http_test_peer.h"
#include "testing/engine/loopback_sockets.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace utils {
namespace {

using kelto::testing::HttpReply;
using kelto::testing::HttpTestPeer;

// The value named in the header is two hyphens shorter than the delimiter lines in the bodies
// below: multipart puts "--" before the boundary on each delimiter and once more after the last
// one.
const std::string kType = "multipart/form-data; boundary=----------------KeltoLab";

// Callback and worker may be null because the request is never sent. The client is a temporary
// that is destroyed when the statement ends, so the request must remain usable without it.
std::shared_ptr<HttpRequest> Unsent() {
  return HttpClient::Create("127.0.0.1", 80, false, "", 0)->CreateRequest(nullptr, nullptr);
}

TEST(HttpRequestTest, MultipartBodiesHoldTheirPiecesInNameOrder) {
  const std::string dir = kelto::testing::make_temp_directory();
  const std::string on_disk = dir + "/result.bin";
  std::FILE* file = std::fopen(on_disk.c_str(), "wb");
  // The zero byte in the middle shows that file content is carried by length and doesn't stop at
  // the first NUL.
  std::fwrite("A\0B", 1, 3, file);
  std::fclose(file);

  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> fill;
    std::string body;
  };
  const Case cases[] = {
      {"nothing", [](HttpRequest&) {}, ""},
      {"empty file name adds nothing", [](HttpRequest& r) { r.AddBodyFile("log", "", "content"); }, ""},
      {"one field: five pieces",
       [](HttpRequest& r) { r.AddBodyContent("id", "42"); },
       "------------------KeltoLab\r\n"
       "Content-Disposition: form-data; name=\"id\"\r\n"
       "\r\n"
       "42\r\n"
       "------------------KeltoLab--\r\n"},
      {"fields by name, then files by name, empty values kept",
       [on_disk](HttpRequest& r) {
         // The parts are added in reverse: files before fields, and later names first. The
         // expected body therefore proves the sorting, fields a and b, then files a and z, and not
         // merely the order of the calls.
         r.AddBodyFile("z", "inline.txt", "text");
         // With empty content the bytes are read from the path, and the whole path is sent as the
         // file name. The part above has content of its own, so its name is only a label.
         r.AddBodyFile("a", on_disk, "");
         r.AddBodyContent("b", "");
         r.AddBodyContent("a", "1");
       },
       "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n\r\n"
       "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"a\"; filename=\"" + on_disk +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string("A\0B", 3) + "\r\n"
       "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"z\"; filename=\"inline.txt\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\ntext\r\n"
       "------------------KeltoLab--\r\n"},
      {"unreadable file still writes its part",
       [dir](HttpRequest& r) { r.AddBodyFile("f", dir + "/missing", ""); },
       "------------------KeltoLab\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + dir +
           "/missing\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n------------------KeltoLab--\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HttpRequest> request = Unsent();
    c.fill(*request);
    // Generating the body is also what adds the Content-Type header, so the headers are compared
    // only after this call.
    EXPECT_EQ(c.body, request->GenerateMultipartBody());
    std::map<std::string, std::string> expected;
    // A request without parts gets no multipart header, just as it gets no closing delimiter.
    if (!c.body.empty()) expected["Content-Type"] = kType;
    EXPECT_EQ(expected, request->headers());
  }
}

TEST(HttpRequestTest, HeadersNeedANameAndAValueAndReplaceEarlierOnes) {
  std::shared_ptr<HttpRequest> request = Unsent();
  request->AddHeader("X-Id", "1");
  // An empty value neither replaces nor removes the earlier header, so X-Id stays at 1; only a
  // non-empty value replaces, as Accept shows.
  request->AddHeader("X-Id", "");
  request->AddHeader("", "2");
  request->AddHeader("Accept", "text/plain");
  request->AddHeader("Accept", "*/*");
  EXPECT_EQ((std::map<std::string, std::string>{{"Accept", "*/*"}, {"X-Id", "1"}}), request->headers());
}

TEST(HttpSiteTest, UrlsDropTheSchemesDefaultPortAndJoinThePathWithOneSlash) {
  struct Case {
    const char* host;
    int port;
    bool secure;
    const char* path;
    const char* url;
  };
  // The port is dropped only when it fits the scheme: 443 vanishes with https but stays with http.
  // One trailing slash is taken off the host, so "up.example//" keeps one, and the joining slash
  // makes it "//x". An empty path adds no slash at all.
  const Case cases[] = {
      {"up.example", 443, true, "upload", "https://up.example/upload"},
      {"up.example", 80, false, "/upload", "http://up.example/upload"},
      {"up.example", 8080, true, "upload", "https://up.example:8080/upload"},
      {"up.example", 443, false, "", "http://up.example:443"},
      {"up.example/", 80, true, "/v1/a", "https://up.example:80/v1/a"},
      {"up.example//", 443, true, "x", "https://up.example//x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.url, HttpSite::Make(c.host, c.port, c.secure, "", 0).Url(c.path)) << c.host << " " << c.path;
  }
}

// Requests against the loopback peer, delivered to a worker of the test's own.
class HttpClientTest : public ::testing::Test {
 protected:
  // gtest runs this once, before the first fixture object is built, so the utilities are ready
  // when the initialiser of `worker_` asks for its thread.
  static void SetUpTestSuite() { InitializeUtils(); }
  void SetUp() override { HttpClient::SetTrustedCertificates(kelto::testing::TestCa::Shared().cert_pem()); }
  void TearDown() override { HttpClient::SetTrustedCertificates(""); }

  // The defaults describe a response that never came: `on_worker` stays false, so the tests'
  // checks fail instead of passing by accident.
  struct Delivery {
    HttpResponse response;
    bool on_worker = false;
  };

  // A request whose callback fulfils `delivery` once, on `worker_`.
  std::shared_ptr<HttpRequest> MakeRequest(HttpClient& client, std::promise<Delivery>* delivery) {
    // The callback captures its own reference to the worker and not the fixture.
    std::shared_ptr<base::BaseWorker> worker = worker_;
    return client.CreateRequest(
        [delivery, worker](const HttpResponse& response) {
          // A promise accepts one value and throws on a second, so a callback that ran twice would
          // not go unnoticed. The promise is held by plain pointer and has to outlive the
          // callback.
          delivery->set_value(Delivery{response, worker->is_same_thread()});
        },
        worker_);
  }

  // May be called once per promise, since get_future throws the second time. The bounded wait
  // turns a lost callback into a test failure instead of a hang.
  static Delivery Await(std::promise<Delivery>* delivery) {
    std::future<Delivery> future = delivery->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no response";
      return Delivery{};
    }
    return future.get();
  }

  std::shared_ptr<base::BaseWorker> worker_ = minor_worker("HttpTest", true);
};

TEST_F(HttpClientTest, FormUploadOverTlsArrivesWholeAndItsResponseRunsOnTheCallersWorker) {
  HttpTestPeer peer(HttpTestPeer::Mode::kTls);
  // Seven bytes with a NUL after "ok": 2 + 1 + 4. The Content-Length of 7 and the body comparison
  // below both depend on the full length surviving.
  const std::string reply_body("ok\0done", 7);
  peer.enqueue(
      HttpReply::with_status(201, "Created", reply_body).with_header("X-Trace", "a").with_header("X-Trace", "b"));
  // The trailing slash of the host must be gone from the Host header checked at the end.
  std::unique_ptr<HttpClient> client = HttpClient::Create("127.0.0.1/", peer.port(), true, "", 0);
  std::promise<Delivery> delivery;
  std::shared_ptr<HttpRequest> request = MakeRequest(*client, &delivery);
  request->AddHeader("X-Id", "7");
  request->AddBodyContent("id", "42");
  request->AddBodyFile("log", "run.log", std::string("L\0G", 3));
  // Built before sending and compared with what the peer received, so generating the body early
  // must not change what goes out.
  const std::string body = request->GenerateMultipartBody();

  ASSERT_TRUE(request->Send("upload", "POST", "kelto-test/1"));
  // A request can be sent only once. The second call is refused, and the peer must have seen
  // exactly one request.
  EXPECT_FALSE(request->Send("upload", "POST", "kelto-test/1"));
  Delivery got = Await(&delivery);

  EXPECT_TRUE(got.on_worker);
  EXPECT_EQ(201, got.response.status);
  EXPECT_EQ(reply_body, got.response.body);
  // A header the server repeats arrives as one entry, its values joined by a comma in the order
  // received.
  EXPECT_EQ("a, b", got.response.headers["X-Trace"]);
  EXPECT_EQ("7", got.response.headers["Content-Length"]);
  std::vector<kelto::testing::HttpRecord> seen = peer.requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST /upload HTTP/1.1", seen[0].request_line);
  EXPECT_EQ(kType, seen[0].header("Content-Type"));
  EXPECT_EQ("kelto-test/1", seen[0].header("User-Agent"));
  EXPECT_EQ("7", seen[0].header("X-Id"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(peer.port()), seen[0].header("Host"));
  // libcurl can add "Expect: 100-continue" to uploads by itself, which makes the client wait for
  // an interim answer; the request must go out without it.
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_EQ(body, seen[0].body);
}

TEST_F(HttpClientTest, RequestWithoutPartsSendsNoBodyAndNoContentTypeOfItsOwn) {
  HttpTestPeer peer(HttpTestPeer::Mode::kPlain);
  peer.enqueue(HttpReply::ok("{}"));
  peer.enqueue(HttpReply::ok(""));
  std::unique_ptr<HttpClient> client = HttpClient::Create("127.0.0.1", peer.port(), false, "", 0);
  for (const char* method : {"GET", "POST"}) {
    std::promise<Delivery> delivery;
    std::shared_ptr<HttpRequest> request = MakeRequest(*client, &delivery);
    ASSERT_TRUE(request->Send("/config", method, ""));
    EXPECT_EQ(200, Await(&delivery).response.status);
  }
  std::vector<kelto::testing::HttpRecord> seen = peer.requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("GET /config HTTP/1.1", seen[0].request_line);
  EXPECT_EQ("POST /config HTTP/1.1", seen[1].request_line);
  for (const auto& record : seen) {
    // libcurl labels POST data as a URL-encoded form unless told otherwise, so the missing header
    // has to be arranged by the client.
    EXPECT_FALSE(record.has_header("Content-Type")) << record.method;
    EXPECT_EQ("", record.body);
  }
  // An empty POST must still state a length of zero, which tells the server that no body follows.
  EXPECT_EQ("0", seen[1].header("Content-Length"));
}

// No server sends the 404 seen here: the client reports a failed transfer with that status and
// with no headers or body. A caller therefore can't tell it from a real 404 by the status alone.
TEST_F(HttpClientTest, FailedTransfersReachTheCallerAs404OnItsWorker) {
  HttpTestPeer untrusted(HttpTestPeer::Mode::kTlsUntrusted);
  HttpTestPeer trusted_by_test_ca_only(HttpTestPeer::Mode::kTls);
  const uint16_t closed = kelto::testing::unused_loopback_port(SOCK_STREAM);
  struct Case {
    const char* name;
    uint16_t port;
    bool secure;
    std::string trusted;
  };
  const Case cases[] = {
      {"certificate signed by nobody", untrusted.port(), true, kelto::testing::TestCa::Shared().cert_pem()},
      {"test authority not configured", trusted_by_test_ca_only.port(), true, ""},
      {"connection refused", closed, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces what SetUp installed, before the client is created; TearDown resets it after the
    // last case.
    HttpClient::SetTrustedCertificates(c.trusted);
    std::unique_ptr<HttpClient> client = HttpClient::Create("127.0.0.1", c.port, c.secure, "", 0);
    std::promise<Delivery> delivery;
    std::shared_ptr<HttpRequest> request = MakeRequest(*client, &delivery);
    request->AddBodyContent("id", "42");
    // Sending succeeds even though the transfer is bound to fail. The failure is reported only
    // through the callback.
    ASSERT_TRUE(request->Send("upload", "POST", ""));
    Delivery got = Await(&delivery);
    EXPECT_TRUE(got.on_worker);
    EXPECT_EQ(404, got.response.status);
    EXPECT_TRUE(got.response.headers.empty());
    EXPECT_EQ("", got.response.body);
  }
  // The TLS handshake failed before any HTTP was written, so neither server may have seen the
  // form.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(trusted_by_test_ca_only.requests().empty());
}

// A server that takes the request and never answers, or never reads it at all, holds no transfer past its bound:
// each ends once, as abandoned, with nothing received.
TEST_F(HttpClientTest, SilentAndStalledServersEndTheTransferAsAbandonedWithinItsBound) {
  // Each set gives values for one kind of limit and leaves the rest at zero, so a case ends by the
  // limit it names. The values are given by position and depend on the field order of HttpLimits.
  HttpLimits only_total{0, 0, 0, 200, 0};
  HttpLimits only_low_speed{0, 1024, 1, 0, 0};
  struct Case {
    const char* name;
    HttpReply reply;
    HttpLimits limits;
    size_t recorded;  // requests the peer read
  };
  const Case cases[] = {
      {"silent, whole-transfer time-out", HttpReply::silent_after_request(), only_total, 1},
      {"silent, low-speed limit", HttpReply::silent_after_request(), only_low_speed, 1},
      {"never reads, whole-transfer time-out", HttpReply::never_reading(), only_total, 0},
      {"never reads, low-speed limit", HttpReply::never_reading(), only_low_speed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a peer of its own, so the request and stall counts below start from zero.
    HttpTestPeer peer(HttpTestPeer::Mode::kPlain);
    peer.enqueue(c.reply);
    std::unique_ptr<HttpClient> client = HttpClient::Create("127.0.0.1", peer.port(), false, "", 0);
    std::promise<Delivery> delivery;
    std::shared_ptr<HttpRequest> request = MakeRequest(*client, &delivery);
    request->SetLimits(c.limits);
    request->AddBodyFile("log", "run.log", std::string(4096, 'L'));
    ASSERT_TRUE(request->Send("upload", "PUT", ""));
    Delivery got = Await(&delivery);
    EXPECT_TRUE(got.on_worker);
    EXPECT_EQ(HttpRequest::kAbandonedStatus, got.response.status);
    EXPECT_TRUE(got.response.headers.empty());
    EXPECT_EQ("", got.response.body);
    EXPECT_EQ(c.recorded, peer.requests().size());
    // A peer that never reads records no request but counts a stalled connection, so exactly one
    // of the two counts is 1 in each case.
    EXPECT_EQ(c.recorded == 0 ? 1 : 0, peer.stalled());
  }
}

// The response body is kept up to its cap; one byte more ends the transfer there, so a flooding server costs no
// memory, but the answer keeps the server's status and the body its first bytes, and one line says it was cut.
TEST_F(HttpClientTest, AResponseBodyPastItsCapIsCutThereAndKeepsTheServersStatus) {
  // This is 65536, the number spelled out in the expected log lines below; the two have to change
  // together.
  constexpr size_t kCap = 64 * 1024;
  constexpr size_t kFlood = size_t{64} << 20;
  std::string pattern;
  while (pattern.size() < kCap) pattern += "0123456789";
  // The digits are repeated until they reach the cap, 6554 times for 65540 bytes, and then trimmed
  // to 65536. As every body is at least as long as the cap, this one prefix is the expected result
  // for all cases.
  const std::string kept = pattern.substr(0, kCap);
  struct Case {
    const char* name;
    size_t body;
    int32_t status;
    const char* cut_line;  // "" when the body is whole
  };
  const Case cases[] = {
      {"exactly the cap", kCap, 200, ""},
      {"one byte over", kCap + 1, 200, "[http] answer 200 cut at 65536 body bytes"},
      {"64 MiB flood", kFlood, 200, "[http] answer 200 cut at 65536 body bytes"},
      {"64 MiB flood of an error", kFlood, 503, "[http] answer 503 cut at 65536 body bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelto::testing::ScopedRecordingLog log;
    HttpTestPeer peer(HttpTestPeer::Mode::kPlain);
    HttpReply reply = HttpReply::flood(c.body);
    reply.status = c.status;
    peer.enqueue(reply);
    std::unique_ptr<HttpClient> client = HttpClient::Create("127.0.0.1", peer.port(), false, "", 0);
    std::promise<Delivery> delivery;
    std::shared_ptr<HttpRequest> request = MakeRequest(*client, &delivery);
    HttpLimits limits;
    limits.max_body_bytes = kCap;
    request->SetLimits(limits);
    ASSERT_TRUE(request->Send("/result", "GET", ""));
    Delivery got = Await(&delivery);
    EXPECT_EQ(c.status, got.response.status);
    // Compared as a plain condition so that a mismatch prints the size and not two bodies of 64
    // KiB.
    EXPECT_TRUE(got.response.body == kept) << got.response.body.size();
    // The callback may arrive before the log line does, so the line is awaited before the lines
    // are collected.
    if (*c.cut_line != '\0') {
      EXPECT_TRUE(log.recorder().wait_for(c.cut_line));
    }
    std::vector<std::string> cut;
    for (const std::string& line : log.recorder().texts(commons::kLogWarn)) {
      if (line.rfind("[http] answer", 0) == 0) cut.push_back(line);
    }
    // The whole list is compared: a cut body logs its line exactly once, and a body that just fits
    // logs none.
    EXPECT_EQ(*c.cut_line == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.cut_line}, cut);
    // The flood ended with the transfer: far less than it holds reached the client.
    if (c.body == kFlood) {
      // The peer can write ahead into the socket buffers, so its count may exceed the cap; the
      // test asks only that it stopped short of the full 64 MiB.
      EXPECT_LT(peer.flood_bytes_written(), kFlood);
    }
  }
}

}  // namespace
}  // namespace utils
}  // namespace kelto

/*
 * Runs QXHttpRequest, and the QXHTTPRequestManager beneath it, against small servers living in the
 * test process. The usual path is to queue an answer on a loopback server, make one blocking call,
 * then compare the returned code, the caller's text and what the server recorded. Positive results
 * are HTTP statuses, while negative ones stand for failures that replace a status. Several tests
 * change state shared by the whole process, such as the acceleration port, the token hook, the
 * wait limits or the finish-on-start switch. They put it back before they end, because later tests
 * run in the same process.
 */
#include "src/utils/qxhttprequest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/url_error.h"
#include "src/utils/qxhttprequestmanager.h"
#include "testing/http_proxy_peer.h"
#include "testing/loopback_peer.h"
#include "testing/recording_zeb_manager.h"
#include "testing/rest_test_server.h"
#include "tests/api/qxapi_test_support.h"

namespace quorvix {
namespace {

using testing::RestTestServer;
using testsupport::TrustTestCa;

// Googletest builds a new fixture object for each test, so queued answers and recorded requests do
// not carry over from one test to the next.
class HttpRequestTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so the tests can use the server's
    // address without checking that it started.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    RestTestServer server;
};

// perform() chooses the method itself: with neither parameters nor body text it settles on GET,
// which httpMethod() reports after the call. The header is given as one "Name:value" line and has
// to reach the server split into name and value.
TEST_F(HttpRequestTest, GetWithoutParametersSendsNoBody) {
    server.enqueue("/org/app/security", 200, "{\"ok\":1}");
    QXVector<std::string> headers;
    headers.push_back("Authorization:Bearer T");
    QXHttpRequest request(server.baseUrl() + "/org/app/security", headers, {}, 5);
    std::string response;
    EXPECT_EQ(200, request.perform(response));
    EXPECT_EQ("{\"ok\":1}", response);
    EXPECT_EQ("GET", request.httpMethod());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("GET", got[0].method);
    EXPECT_EQ("Bearer T", got[0].header("Authorization"));
    EXPECT_EQ("", got[0].body);
}

TEST_F(HttpRequestTest, ParametersGoOutAsJsonPost) {
    server.enqueue("/org/app/token", 201, "{}");
    // The keys are listed as b, a, n, yet the expected body has them as a, b, n, so the output
    // follows key order and not the order written here. Booleans and numbers must stay unquoted.
    QXMap<std::string, QXAttributeValue> params{
        {"b", QXAttributeValue(true)}, {"a", QXAttributeValue("x")}, {"n", QXAttributeValue(7)}};
    QXHttpRequest request(server.baseUrl() + "/org/app/token", {}, params, 5);
    std::string response;
    EXPECT_EQ(201, request.perform(response));
    EXPECT_EQ("POST", request.httpMethod());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    // The callers name the content type; none is added for them.
    EXPECT_FALSE(got[0].hasHeader("Content-Type"));
    EXPECT_EQ("{\"a\":\"x\",\"b\":true,\"n\":7}", got[0].body);
}

// A header line needs a name, a colon and a value. "X-Two:a:b" splits at the first colon into
// "X-Two" and "a:b"; lines with no colon, no value or no name are dropped without failing the
// request.
TEST_F(HttpRequestTest, HeaderLinesSplitAtFirstColonAndBadLinesDropped) {
    server.enqueue("/org/app/users/u/disconnect", 200, "{}");
    QXVector<std::string> headers;
    headers.push_back("X-Two:a:b");
    headers.push_back("NoColon");
    headers.push_back("X-Empty:");
    headers.push_back(":novalue");
    // The embedded line break would turn this one entry into two header lines on the wire. The
    // whole entry is dropped and not cut short, which is why both names are checked as absent
    // below.
    headers.push_back("X-Inject:v\r\nX-Evil: 1");
    headers.push_back("X-Same:first");
    headers.push_back("X-Same:second");
    QXHttpRequest request(server.baseUrl() + "/org/app/users/u/disconnect", headers, {}, 5);
    std::string response;
    EXPECT_EQ(200, request.performWithMethod(response, "DELETE"));
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("DELETE", got[0].method);
    EXPECT_EQ("a:b", got[0].header("X-Two"));
    // The later line replaces the earlier one; only one goes out.
    EXPECT_EQ("second", got[0].header("X-Same"));
    // Looking a header up by name does not reveal a duplicate, so the occurrences are counted;
    // each comparison adds 0 or 1.
    int same = 0;
    for (const auto& h : got[0].headers) same += h.first == "X-Same";
    EXPECT_EQ(1, same);
    EXPECT_FALSE(got[0].hasHeader("NoColon"));
    EXPECT_FALSE(got[0].hasHeader("X-Empty"));
    EXPECT_FALSE(got[0].hasHeader("X-Inject"));
    EXPECT_FALSE(got[0].hasHeader("X-Evil"));
}

TEST_F(HttpRequestTest, StatusesAboveTwoHundredComeBackWithTheirBody) {
    server.enqueue("/org/app/token", 503, "busy");
    QXHttpRequest request(server.baseUrl() + "/org/app/token", {}, {}, 5);
    // The starting text shows that the body of an error status replaces the caller's string and is
    // not appended to it.
    std::string response = "old";
    EXPECT_EQ(503, request.performWithMethod(response, "POST"));
    EXPECT_EQ("busy", response);
    EXPECT_EQ("", request.getErrorDesc());
}

TEST_F(HttpRequestTest, TransportFailuresMapToNegativeCodes) {
    std::string response = "untouched";
    QXHttpRequest empty("", {}, {}, 5);
    EXPECT_EQ(-1, empty.perform(response));

    // A port that was just free: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero in the cleared address, which asks the kernel to pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    // bind() does not write the chosen port back into the address, so it has to be read from the
    // socket, and before the socket is closed.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int closedPort = ntohs(addr.sin_port);
    close(fd);
    QXHttpRequest refused("http://127.0.0.1:" + std::to_string(closedPort) + "/x", {}, {}, 5);
    EXPECT_EQ(-3, refused.perform(response));
    EXPECT_FALSE(refused.getErrorDesc().empty());

    // TLS spoken to a plain HTTP peer fails the handshake; the limit only has to outlast it on a loaded machine.
    QXHttpRequest tls("https://127.0.0.1:" + std::to_string(server.port()) + "/org/app/security", {}, {}, 60);
    EXPECT_EQ(-5, tls.perform(response));
    // The same string went through all three failing calls, so this one check covers them all: a
    // transport failure leaves the caller's text as it was.
    EXPECT_EQ("untouched", response);
}

TEST_F(HttpRequestTest, SlowAnswerTimesOutInTheTransport) {
    // The last argument holds the answer back beyond the request's limit of one second, so the
    // transport's own timeout ends the request.
    server.enqueue("/org/app/security", 200, "{}", 3000);
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 1);
    std::string response = "untouched";
    EXPECT_EQ(-4, request.perform(response));
    // The wording comes from the transport. When the caller's wait runs out instead, the code is
    // also -4 but the description is exactly "timeout", as the wait limit test further down
    // expects.
    EXPECT_NE(std::string::npos, request.getErrorDesc().find("timed out")) << request.getErrorDesc();
    EXPECT_EQ("untouched", response);
    // The bound lies a little under the full second to leave room for clock rounding. There is no
    // upper bound, since a loaded machine may take longer.
    EXPECT_GE(request.httpTimeSpent(), 900);
}

// The peer answers 200, but a body of 8 * 1024 * 1024 = 8388608 bytes is already too large, so the
// status gives way to -2 and none of the text reaches the caller.
TEST_F(HttpRequestTest, OversizedAnswerIsRefused) {
    server.enqueue("/org/app/security", 200, std::string(8 * 1024 * 1024, 'x'));
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 10);
    std::string response;
    EXPECT_EQ(-2, request.perform(response));
    EXPECT_TRUE(response.empty());
    EXPECT_EQ("response too large", request.getErrorDesc());
}

// Body text that parses as a JSON object is merged into the parameters, and its value wins for a
// key both have: a="x", b=1 joined with b={"n":2}, c=true gives a="x", b={"n":2}, c=true. Any
// other text replaces the parameters entirely. Parameters or an object make perform() choose POST;
// otherwise it stays with GET, even when raw text goes along.
TEST_F(HttpRequestTest, BodyTextJoinsOrReplacesTheParameters) {
    struct Case {
        const char* name;
        QXMap<std::string, QXAttributeValue> params;
        std::string bodyText;
        std::string method;  // as chosen by perform()
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "", "GET", ""},
        {"object alone", {}, "{\"m\":{\"x\":[1,2]},\"n\":1.5}", "POST", "{\"m\":{\"x\":[1,2]},\"n\":1.5}"},
        {"object joins", {{"a", QXAttributeValue("x")}, {"b", QXAttributeValue(1)}},
         "{\"b\":{\"n\":2},\"c\":true}", "POST", "{\"a\":\"x\",\"b\":{\"n\":2},\"c\":true}"},
        {"plain text", {{"a", QXAttributeValue("x")}}, "plain text", "POST", "plain text"},
        {"array", {{"a", QXAttributeValue("x")}}, "[1,2]", "POST", "[1,2]"},
        // No parameters and no method: the raw text goes out with GET.
        {"broken object", {}, "{\"a\":", "GET", "{\"a\":"},
        {"array alone", {}, "[1]", "GET", "[1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all rows, so its record is emptied first; the count of one below
        // then refers to the current row alone.
        server.clearReceived();
        // Each method has its own route at the peer.
        const std::string path = c.method == "GET" ? "/org/app/security" : "/org/app/token";
        server.enqueue(path, 200, "{}");
        QXHttpRequest request(server.baseUrl() + path, {}, c.params, 5);
        request.body = c.bodyText;
        std::string response;
        EXPECT_EQ(200, request.perform(response));
        EXPECT_EQ(c.method, request.httpMethod());
        auto got = server.received();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.method, got[0].method);
        // The peer reads no body of a GET; its length shows what went out.
        if (c.method == "GET") {
            // For the text {"a": the length is 5 and for [1] it is 3. A row with nothing to send
            // expects the header to be absent, which the lookup reports as an empty string.
            EXPECT_EQ(c.wire.empty() ? "" : std::to_string(c.wire.size()), got[0].header("Content-Length"));
        } else {
            EXPECT_EQ(c.wire, got[0].body);
        }
    }

    // An explicit method keeps the body text.
    server.clearReceived();
    server.enqueue("/org/app/users/bob", 200, "{}");
    QXHttpRequest put(server.baseUrl() + "/org/app/users/bob", {}, {}, 5);
    // The key u1 appears twice on purpose of the check: a parsed map could hold it just once, so
    // finding both on the wire shows that the text went out unparsed.
    put.body = "{\"k\":{\"u1\":true,\"u1\":false}}";
    std::string response;
    EXPECT_EQ(200, put.performWithMethod(response, "PUT"));
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("PUT", got[0].method);
    EXPECT_EQ("{\"k\":{\"u1\":true,\"u1\":false}}", got[0].body);
    EXPECT_FALSE(got[0].hasHeader("Content-Type"));
}

// Each value kind has its own JSON form, and a value that has none is left out while the rest of
// the body is still sent.
TEST_F(HttpRequestTest, ParametersAreWrittenByKind) {
    server.enqueue("/org/app/token", 200, "{}");
    std::vector<std::string> list{"u1", "u2"};
    QXAttributeValue listValue;
    // The list is set through setValue() and must come out as a JSON array of strings.
    listValue.setValue(list);
    // The value for l exceeds the largest signed 32-bit number, 2147483647, so it would be damaged
    // if written through an int. The text for j parses as JSON and therefore goes in as a nested
    // array, not as a quoted string.
    QXMap<std::string, QXAttributeValue> params{{"s", QXAttributeValue("t")},
                                                {"i", QXAttributeValue(-7)},
                                                {"l", QXAttributeValue(3000000000LL)},
                                                {"d", QXAttributeValue(1.5)},
                                                {"b", QXAttributeValue(false)},
                                                {"v", listValue},
                                                {"e", QXAttributeValue("")},
                                                {"j", QXAttributeValue(QXJsonString("[1,{\"k\":null}]"))},
                                                {"x", QXAttributeValue(QXJsonString("{broken"))},
                                                {"h", QXAttributeValue(static_cast<short>(3))}};
    QXHttpRequest request(server.baseUrl() + "/org/app/token", {}, params, 5);
    std::string response;
    EXPECT_EQ(200, request.performWithMethod(response, "POST"));
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    // The short and the JSON string that does not parse are left out.
    EXPECT_EQ("{\"b\":false,\"d\":1.5,\"e\":\"\",\"i\":-7,\"j\":[1,{\"k\":null}],\"l\":3000000000,\"s\":\"t\","
              "\"v\":[\"u1\",\"u2\"]}",
              got[0].body);
}

// A bare HTTP/1.1 peer that keeps each request head as it arrived and answers 200 "ok".
class RawHttpPeer {
public:
    // The handler runs once for a connection: it reads up to the blank line that ends the head,
    // then as much body as the head announces, records both and answers. It works on raw bytes, so
    // a test can check order and spacing that a parsed request would hide.
    RawHttpPeer()
        : peer_([this](test::PeerLink& link) {
              std::string got;
              // A read may return any part of the request, so the whole buffer is searched again
              // each time. The loop gives up after 50 reads, so an unfinished head does not keep
              // it going for ever.
              for (int i = 0; i < 50 && got.find("\r\n\r\n") == std::string::npos; ++i) got += link.readSome(100);
              size_t end = got.find("\r\n\r\n");
              // Without a complete head nothing is recorded and no answer is written; the test
              // then finds no head at all.
              if (end == std::string::npos) return;
              size_t length = 0;
              size_t at = got.find("Content-Length: ");
              // The position check ignores a match inside the body. "Content-Length: " is 16
              // characters long, so the number starts there, and strtoul stops at the line break
              // behind it.
              if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
              // Body bytes can arrive together with the head. What follows the four bytes of the
              // blank line is kept, and just the remainder is read below; the size comparison
              // keeps that subtraction from wrapping.
              std::string rest = got.substr(end + 4);
              if (rest.size() < length) {
                  std::string more;
                  link.readExact(more, length - rest.size(), 5000);
                  rest += more;
              }
              {
                  // Recording comes before the answer is written, so a caller whose request has
                  // returned will find its entry here.
                  std::lock_guard<std::mutex> lock(mutex_);
                  // Two bytes past the end keep the line break of the last header, so a search for
                  // a header enclosed in line breaks also matches the last one.
                  heads_.push_back(got.substr(0, end + 2));
                  bodies_.push_back(rest);
              }
              // The announced length of 2 matches "ok", and the connection is declared closed, so
              // each request needs a connection of its own.
              link.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          }) {}
    bool start() { return peer_.start(); }
    int port() const { return peer_.port(); }
    // Returns a copy made under the lock, since the handler may be adding an entry on the peer's
    // thread.
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }
    std::vector<std::string> bodies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::string> bodies_;
    // Keep this member last. Members are built in order of declaration and destroyed in reverse,
    // so the mutex and the vectors its handler uses exist before the peer and outlive it.
    test::LoopbackPeer peer_;
};

// Compares positions in the raw head. Zeta is given first and last; the later value wins but takes
// the earlier one's place, so the expected order is Zeta:2, Accept, Authorization, Content-Type.
TEST(HttpRequestWire, HeaderLinesGoOutInTheOrderGiven) {
    RawHttpPeer peer;
    ASSERT_TRUE(peer.start());
    QXVector<std::string> headers;
    headers.push_back("Zeta:1");
    headers.push_back("Accept:application/json");
    headers.push_back("Authorization:Bearer t1");
    headers.push_back("Content-Type:application/json");
    headers.push_back("Zeta:2");
    QXHttpRequest request("http://127.0.0.1:" + std::to_string(peer.port()) + "/org/app/users/bob", headers, {}, 5);
    std::string response;
    EXPECT_EQ(200, request.perform(response));
    EXPECT_EQ("ok", response);
    auto heads = peer.heads();
    ASSERT_EQ(1u, heads.size());
    const std::string& head = heads[0];
    // The leading line break ties the match to the start of a line. There is no space after the
    // colon because the lines go out just as they were given.
    size_t zeta = head.find("\r\nZeta:2\r\n");
    size_t accept = head.find("\r\nAccept:application/json\r\n");
    size_t auth = head.find("\r\nAuthorization:Bearer t1\r\n");
    size_t type = head.find("\r\nContent-Type:application/json\r\n");
    // These checks must come before the comparisons: npos is the largest size_t, so a missing
    // header could otherwise pass as one that comes later.
    ASSERT_NE(std::string::npos, zeta) << head;
    ASSERT_NE(std::string::npos, accept) << head;
    ASSERT_NE(std::string::npos, auth) << head;
    ASSERT_NE(std::string::npos, type) << head;
    EXPECT_LT(zeta, accept);
    EXPECT_LT(accept, auth);
    EXPECT_LT(auth, type);
    EXPECT_EQ(std::string::npos, head.find("Zeta:1"));
    // With a space after the colon this would be a second content type, added by the transport
    // beside the caller's own line.
    EXPECT_EQ(std::string::npos, head.find("Content-Type: application/json"));
}

// Adds a temporary folder holding one file to the running server. Upload tests send that file, and
// download tests put their targets in the same folder so that one removal clears everything.
class HttpUploadTest : public HttpRequestTest {
protected:
    void SetUp() override {
        // An override replaces the base method, so the server has to be started explicitly here.
        HttpRequestTest::SetUp();
        // mkdtemp() overwrites the six X characters in place, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/qxhttpuploadXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        path_ = dir_ + "/log.gz";
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(content_.data(), 1, content_.size(), f);
        std::fclose(f);
    }
    void TearDown() override {
        // The acceleration manager is process-wide. Clearing it here also covers a test that
        // stopped at a fatal check before its own uninstall.
        setZebManager(nullptr);
        // Downloads leave their targets, and the folders made for them, inside.
        std::error_code error;
        // The overload with an error code reports a failure without throwing, so leftovers cannot
        // raise an exception during teardown.
        std::filesystem::remove_all(dir_, error);
    }
    std::string url() const { return server.baseUrl() + "/quorvix/logger/chatfiles"; }

    // The explicit length of 4 matters because the literal contains a zero byte, where the plain
    // constructor would stop. The file is 4 + 70000 = 70004 bytes long.
    const std::string content_ = std::string("\x1f\x8b\x08\x00", 4) + std::string(70000, 'z');
    std::string dir_;
    std::string path_;
};

// Follows an upload from the caller's header lines to the parsed multipart request on the server,
// and checks the progress reports against the size of the whole request body.
TEST_F(HttpUploadTest, PostsTheFileAsOneMultipartPartWithProgress) {
    server.enqueue("/quorvix/logger/chatfiles", 200, "{\"entities\":[{\"uuid\":\"u1\"}]}");
    QXVector<std::string> headers;
    headers.push_back("Authorization:Bearer tok");
    headers.push_back("restrict-access:false");
    QXHttpRequest request(url(), headers, path_, 300);
    std::vector<std::pair<double, double>> steps;
    std::string response;
    // The vector is captured by reference and later read without a lock, which relies on upload()
    // making no progress call after it has returned.
    long long code = request.upload(response, [&steps](double total, double now) { steps.emplace_back(total, now); });
    EXPECT_EQ(200, code);
    EXPECT_EQ("{\"entities\":[{\"uuid\":\"u1\"}]}", response);
    EXPECT_EQ("POST", request.httpMethod());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ("Bearer tok", got[0].header("Authorization"));
    // The caller passed false, but the upload puts its own value in place of the caller's.
    EXPECT_EQ("true", got[0].header("restrict-access"));
    // The boundary ends in a varying part, so only the beginning is compared; a find result of 0
    // means the value starts with this text.
    EXPECT_EQ(0u, got[0].header("Content-Type").find("multipart/form-data; boundary=Boundary+"));
    ASSERT_EQ(1u, got[0].parts.size());
    EXPECT_EQ("file", got[0].parts[0].name);
    EXPECT_EQ("", got[0].parts[0].fileName);
    EXPECT_EQ("image/png", got[0].parts[0].contentType);  // no file name: png whatever the path says
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 70004 bytes twice.
    EXPECT_TRUE(got[0].parts[0].content == content_);
    ASSERT_FALSE(steps.empty());
    // Progress counts the full multipart body, including the boundary and the part headers, so its
    // total is the request's Content-Length and not the file size.
    const double size = std::stod(got[0].header("Content-Length"));
    EXPECT_EQ(std::make_pair(size, size), steps.back());
    // A report may repeat a count but must not go backwards or exceed its own total.
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_LE(steps[i].second, steps[i].first);
        if (i > 0) {
            EXPECT_LE(steps[i - 1].second, steps[i].second);
        }
    }
}

TEST_F(HttpUploadTest, TheFileNameNamesThePartAndPicksTheContentType) {
    server.enqueue("/quorvix/logger/chatfiles", 200, "{}");
    std::string jpg = dir_ + "/photo.JPG";
    // The type is chosen from the extension, so the file on disk needs one as well. The capital
    // letters show that case does not matter.
    ASSERT_EQ(0, std::rename(path_.c_str(), jpg.c_str()));
    std::string response;
    EXPECT_EQ(200, QXHttpRequest(url(), {}, jpg, "photo.JPG", 30).upload(response));
    std::rename(jpg.c_str(), path_.c_str());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    ASSERT_EQ(1u, got[0].parts.size());
    EXPECT_EQ("photo.JPG", got[0].parts[0].fileName);
    EXPECT_EQ("image/jpeg", got[0].parts[0].contentType);
}

// A missing URL, a missing path and a path to no file all end before anything is sent, so the
// server's count must stay at zero.
TEST_F(HttpUploadTest, MissingPiecesGiveMinusOneWithoutARequest) {
    std::string response = "untouched";
    EXPECT_EQ(-1, QXHttpRequest("", {}, path_, 5).upload(response));
    EXPECT_EQ(-1, QXHttpRequest(url(), {}, std::string(), 5).upload(response));
    EXPECT_EQ(-1, QXHttpRequest(url(), {}, dir_ + "/missing.gz", 5).upload(response));
    EXPECT_EQ("untouched", response);
    EXPECT_EQ(0u, server.receivedCount());
}

// Requests look up the acceleration port when they start: a port other than 0 sends them through
// the proxy manager, and 0 through the shared one. Setting a different port on the proxy manager
// replaces its session, while repeating the same port keeps it.
TEST_F(HttpUploadTest, RequestsTakeTheAccelerationProxyInItsOwnSession) {
    test::HttpProxyPeer proxy;
    ASSERT_TRUE(proxy.start());
    auto zeb = testing::RecordingZebManager::install();
    zeb->setHttpProxyPort(proxy.port());
    testsupport::LogCapture log;
    // Each manager makes its direct session on first use.
    QXHTTPRequestManager::sharedManager();
    QXHTTPRequestManager::useProxyManager();
    // The counter covers the whole process and includes sessions made by earlier tests, so the
    // checks below compare differences from this value.
    const int sessionsBefore = QXHTTPRequestManager::sessionsBuilt();

    server.enqueue("/quorvix/logger/chatfiles", 200, "{}");
    server.enqueue("/org/app/security", 200, "ok");
    std::string response;
    EXPECT_EQ(200, QXHttpRequest(url(), {}, path_, 5).upload(response));
    QXHttpRequest plain(server.baseUrl() + "/org/app/security", {}, {}, 5);
    EXPECT_EQ(200, plain.perform(response));
    EXPECT_EQ("ok", response);

    // For plain HTTP a proxy receives the absolute URL in the request line, so these lines prove
    // that both requests took the proxy.
    EXPECT_EQ((std::vector<std::string>{"POST " + url() + " HTTP/1.1",
                                        "GET " + server.baseUrl() + "/org/app/security HTTP/1.1"}),
              proxy.requestLines());
    ASSERT_EQ(2u, server.receivedCount());
    EXPECT_TRUE(server.received()[0].parts.at(0).content == content_);
    // The same port twice: one session, one line.
    EXPECT_EQ(sessionsBefore + 1, QXHTTPRequestManager::sessionsBuilt());
    EXPECT_EQ(std::vector<std::string>{"setHttpProxyPort:" + std::to_string(proxy.port())}, testsupport::settledLines(log, "setHttpProxyPort:"));

    // Port 0 keeps the plain manager; the proxy manager keeps its session.
    zeb->setHttpProxyPort(0);
    server.enqueue("/org/app/security", 200, "direct");
    EXPECT_EQ(200, QXHttpRequest(server.baseUrl() + "/org/app/security", {}, {}, 5).perform(response));
    EXPECT_EQ("direct", response);
    // The count is still 2, so the third request did not pass through the proxy. The proxy manager
    // was not told of the change and still has the old port.
    EXPECT_EQ(2u, proxy.requestLines().size());
    EXPECT_EQ(proxy.port(), QXHTTPRequestManager::useProxyManager().port());
    EXPECT_EQ(sessionsBefore + 1, QXHTTPRequestManager::sessionsBuilt());

    // Giving the proxy manager 0 builds a direct session.
    QXHTTPRequestManager::useProxyManager().setHttpProxyPort(0);
    // The total is now two above the start: one session for the proxy port and one for the return
    // to port 0.
    EXPECT_EQ(sessionsBefore + 2, QXHTTPRequestManager::sessionsBuilt());
    EXPECT_EQ(0, QXHTTPRequestManager::useProxyManager().session()->configuration().proxyPort);
    testing::RecordingZebManager::uninstall();
}

// A new port lets the old session go; with nothing else holding it, its end cancels the request it
// still runs, and that completion may ask the manager again while the port is being changed.
TEST_F(HttpRequestTest, TheSessionLetGoEndsItsRequestsOutsideTheManagersLock) {
    test::HttpProxyPeer proxy;
    ASSERT_TRUE(proxy.start());
    QXHTTPRequestManager& manager = QXHTTPRequestManager::useProxyManager();
    manager.setHttpProxyPort(static_cast<uint16_t>(proxy.port()));
    // An answer that never comes keeps the request running until the session itself ends it.
    server.enqueue("/org/app/security", 200, "late", RestTestServer::kNeverAnswer);

    // Both promises are owned jointly by the test, the completion and the setter thread. If the
    // test fails and leaves early, a callback that runs later still finds them alive.
    struct Seen {
        std::promise<std::tuple<long, int, uint16_t>> completion;
        std::promise<void> portSet;
    };
    auto seen = std::make_shared<Seen>();
    auto completionSeen = seen->completion.get_future();
    // The completion asks the manager for its port, which is the step that would block if the old
    // session were ended with the manager's lock held.
    manager.httpRequestWithBody(server.baseUrl() + "/org/app/security", "GET", {}, "", 30,
                                [seen, &manager](long status, const std::optional<std::string>&,
                                                 const std::optional<plat::URLError>& error) {
                                    seen->completion.set_value({status, error ? error->code : 0, manager.port()});
                                });
    // Queued or already sent, the request is still running when the session goes: the answer never comes.
    auto portSet = seen->portSet.get_future();
    // The port is changed on a thread of its own so that a call that hangs can be noticed by a
    // time limit and does not freeze the whole test program.
    std::thread setter([seen, &manager] {
        manager.setHttpProxyPort(0);
        seen->portSet.set_value();
    });
    if (portSet.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        setter.detach();  // stuck on the manager's lock: leave it, the failure is the finding
        FAIL() << "setHttpProxyPort did not return while the old session's completion ran";
    }
    setter.join();
    // The completion may still be on its way when the port change has returned, so it gets a wait
    // of its own.
    ASSERT_EQ(std::future_status::ready, completionSeen.wait_for(std::chrono::seconds(10)));
    // Status 0 means that no HTTP answer arrived. Port 0 shows that the new setting was already
    // visible when the completion of the old session ran.
    EXPECT_EQ(std::make_tuple(0L, static_cast<int>(plat::kURLErrorCancelled), static_cast<uint16_t>(0)),
              completionSeen.get());
}

// For HTTPS the proxy is asked to open a tunnel with CONNECT. It sees the host and port but not
// the path, the headers or the text, since these are encrypted from end to end.
TEST_F(HttpRequestTest, HttpsGoesThroughTheProxyAsATunnel) {
    RestTestServer tls(RestTestServer::Mode::Https);
    ASSERT_TRUE(tls.start());
    // The test authority is needed because the certificate is still checked inside the tunnel. The
    // object has to stay in scope until the request is done.
    TrustTestCa trust;
    test::HttpProxyPeer proxy;
    ASSERT_TRUE(proxy.start());
    auto zeb = testing::RecordingZebManager::install();
    zeb->setHttpProxyPort(proxy.port());
    tls.enqueue("/org/app/security", 200, "secret");
    std::string response;
    EXPECT_EQ(200, QXHttpRequest(tls.baseUrl() + "/org/app/security", {}, {}, 5).perform(response));
    testing::RecordingZebManager::uninstall();
    // The proxy manager outlives this test, while the proxy peer is destroyed with it. Port 0
    // keeps later requests from being sent to a peer that is gone.
    QXHTTPRequestManager::useProxyManager().setHttpProxyPort(0);
    EXPECT_EQ("secret", response);
    // One line is expected in total: the GET travels inside the tunnel, so the proxy does not
    // record it.
    EXPECT_EQ(std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1"},
              proxy.requestLines());
}

// Of the four answers 200, 401, 403 and 401, just the two with 401 may call the hook. It receives
// the response text and the login set on the request, or 0 when none was set.
TEST_F(HttpRequestTest, UnauthorizedAnswersReachTheTokenExpiryHook) {
    // Each answer with the login its request named.
    std::vector<std::string> notified;
    std::mutex mutex;
    QXHttpRequest::setTokenExpiredHook([&](const std::string& response, uint64_t login) {
        std::lock_guard<std::mutex> lock(mutex);
        notified.push_back(response + " " + std::to_string(login));
    });
    server.enqueue("/org/app/security", 200, "{}");
    server.enqueue("/org/app/security", 401, "{\"error\":\"expired\"}");
    server.enqueue("/org/app/security", 403, "{}");
    server.enqueue("/org/app/security", 401, "{}");
    std::string response;
    for (long long expected : {200, 401, 403, 401}) {
        QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 5);
        // The list stays empty until the first 401 has been reported, so the first two requests
        // carry login 7 and the last two none. That gives the expected endings 7 and 0.
        if (notified.empty()) request.setLogin(7);
        EXPECT_EQ(expected, request.perform(response));
    }
    // The hook holds references to locals of this test, so it must be removed before they go out
    // of scope.
    QXHttpRequest::setTokenExpiredHook(nullptr);
    EXPECT_EQ((std::vector<std::string>{"{\"error\":\"expired\"} 7", "{} 0"}), notified);

    // Without a hook a 401 is only returned.
    server.enqueue("/org/app/security", 401, "{}");
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 5);
    EXPECT_EQ(401, request.perform(response));
    EXPECT_EQ(2u, notified.size());
}

// Comparing addresses shows that the class member and the function name one and the same object,
// so a manager set through either is seen through the other.
TEST(HttpRequestSlot, SharesTheProcessWideAccelerationSlot) {
    EXPECT_EQ(&QXHttpRequest::gZebManagerPtr, &zebManagerSlot());
}

// A body that is not valid UTF-8 does not fail the request: it goes out with an empty body and the
// server's status comes back as usual.
TEST_F(HttpRequestTest, BodiesGoOutAsUtf8OrNotAtAll) {
    struct Case {
        const char* name;
        std::string bodyText;
        std::string wire;
    };
    // The first row mixes sequences of two, three and four bytes. In the second, 0xff and 0xfe are
    // bytes that cannot occur anywhere in UTF-8.
    const std::vector<Case> cases = {
        {"non-ASCII", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"not UTF-8", "bad \xff\xfe bytes", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReceived();
        server.enqueue("/org/app/token", 200, "{}");
        QXHttpRequest request(server.baseUrl() + "/org/app/token", {}, {}, 5);
        request.body = c.bodyText;
        std::string response;
        EXPECT_EQ(200, request.performWithMethod(response, "POST"));
        auto got = server.received();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.wire, got[0].body);
    }
}

// The status is still 200, so a caller that looks at the status alone does not learn that the text
// could not be used and its string was left as it was.
TEST_F(HttpRequestTest, AnAnswerThatIsNotUtf8LeavesTheCallersTextAlone) {
    server.enqueue("/org/app/security", 200, "\xff\xfe\xfd");
    std::string response = "untouched";
    EXPECT_EQ(200, QXHttpRequest(server.baseUrl() + "/org/app/security", {}, {}, 5).perform(response));
    EXPECT_EQ("untouched", response);
}

TEST_F(HttpRequestTest, HttpsIsVerifiedAgainstTheTrustStore) {
    RestTestServer tls(RestTestServer::Mode::Https);
    ASSERT_TRUE(tls.start());
    // One answer is enough for both attempts: the first fails in the handshake, before any request
    // is read, and leaves it queued for the second.
    tls.enqueue("/org/app/security", 200, "trusted");
    std::string response = "untouched";
    // The handshake alone may take seconds on a loaded machine; the limit only has to outlast it.
    QXHttpRequest unknownCa(tls.baseUrl() + "/org/app/security", {}, {}, 60);
    EXPECT_EQ(-5, unknownCa.perform(response));
    EXPECT_EQ("untouched", response);
    // The count of zero shows that no request was sent to a server whose certificate could not be
    // verified.
    EXPECT_EQ(0u, tls.receivedCount());

    // From here to the end of the scope the test authority is accepted, so the same server and
    // path now succeed.
    TrustTestCa trust;
    QXHttpRequest known(tls.baseUrl() + "/org/app/security", {}, {}, 60);
    EXPECT_EQ(200, known.perform(response));
    EXPECT_EQ("trusted", response);
}

// The blocking call has a wait limit of its own beside the transport's timeout. With 200 ms
// against 30 seconds the wait ends first, which gives -4, the description "timeout" and one log
// record.
TEST_F(HttpRequestTest, AWaitThatRunsOutCancelsAndLogsTimeout) {
    testsupport::LogCapture log;
    QXHttpRequest::setWaitLimitsForTesting(std::chrono::milliseconds(200), std::chrono::milliseconds(200));
    server.enqueue("/org/app/token", 200, "{}", RestTestServer::kNeverAnswer);
    QXVector<std::string> headers;
    headers.push_back("Authorization:Bearer SECRET-TOKEN");
    // Masking goes by key and not by value: the value of grant_type is itself the word "password"
    // and stays readable in the expected record, while the value under the key password is hidden.
    QXMap<std::string, QXAttributeValue> params{{"grant_type", QXAttributeValue("password")},
                                                {"password", QXAttributeValue("hunter2")}};
    QXHttpRequest request(server.baseUrl() + "/org/app/token", headers, params, 30);
    std::string response = "untouched";
    EXPECT_EQ(-4, request.perform(response));
    // The limits are process-wide, so they are reset before the checks; 200 ms would otherwise
    // stay in force for the tests that follow.
    QXHttpRequest::setWaitLimitsForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    EXPECT_EQ("timeout", request.getErrorDesc());
    EXPECT_EQ("untouched", response);
    EXPECT_EQ("POST", request.httpMethod());

    auto lines = testsupport::settledLines(log, "Rest Error:{");
    ASSERT_EQ(1u, lines.size());
    const std::string expected = "Rest Error:{\nurl:" + server.baseUrl() +
                                 "/org/app/token\nmethod:POST\nheaders:{Authorization:***}\n"
                                 "parameters:{\"grant_type\":\"password\",\"password\":\"***\"}\nresponse:\nerror:Timeout\n}";
    EXPECT_EQ(expected, lines[0]);
}

// A request runs to its end on the caller's thread: it does not wait for the session's thread
// (held here inside another transfer's progress call), and a caller's requests to one host keep
// their connection.
TEST_F(HttpRequestTest, RequestsRunOnTheCallersThreadAndKeepTheirConnection) {
    RestTestServer keptAlive;
    keptAlive.setKeepAlive(true);
    ASSERT_TRUE(keptAlive.start());
    server.enqueue("/files/held", 200, "held", RestTestServer::kNeverAnswer);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Progress may be reported more than once, but only the first report is to signal and block.
    std::atomic<bool> first{true};
    std::promise<long> downloadEnded;
    std::shared_ptr<QXHTTPTask> held = QXHTTPRequestManager::sharedManager().httpDownloadRequest(
        server.baseUrl() + "/files/held", {}, 30,
        [&entered, released, &first](int64_t, int64_t) {
            // A second set_value() on the same promise would throw, so later reports return at
            // once.
            if (!first.exchange(false)) return;
            entered.set_value();
            // Holds the session's thread inside this callback until the test releases it.
            released.wait();
        },
        [&downloadEnded](long status, const std::optional<std::string>&, const std::optional<plat::URLError>&) {
            downloadEnded.set_value(status);
        });
    ASSERT_NE(nullptr, held);
    // The requests must not start before the session's thread is really held, or their success
    // would prove nothing.
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(10)));

    for (int i = 1; i <= 3; ++i) keptAlive.enqueue("/org/app/token", 200, "{\"n\":" + std::to_string(i) + "}");
    // All three requests run one after another on a single thread. Each uses a new request object,
    // so a connection that is kept cannot belong to the object.
    auto answers = std::async(std::launch::async, [&keptAlive] {
        std::vector<std::pair<long long, std::string>> out;
        for (int i = 0; i < 3; ++i) {
            QXHttpRequest request(keptAlive.baseUrl() + "/org/app/token", {}, {{"grant_type", QXAttributeValue("password")}}, 5);
            std::string response;
            long long status = request.perform(response);
            out.emplace_back(status, response);
        }
        return out;
    });
    // The outcome is stored before the release, because afterwards the requests could finish for
    // the wrong reason. No fatal check may stand between here and the release, or the session's
    // thread would stay blocked.
    const bool answeredWhileHeld = answers.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    held->cancel();
    // The download's callbacks refer to locals of this test, so its completion has to be awaited
    // before the test returns.
    ASSERT_EQ(std::future_status::ready, downloadEnded.get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(answeredWhileHeld) << "the requests waited for the session's thread";
    const std::vector<std::pair<long long, std::string>> expected = {{200, "{\"n\":1}"}, {200, "{\"n\":2}"}, {200, "{\"n\":3}"}};
    EXPECT_EQ(expected, answers.get());
    const auto received = keptAlive.received();
    ASSERT_EQ(3u, received.size());
    // The client's port identifies its end of the TCP connection; the same port on all three
    // requests means that one connection carried them.
    EXPECT_EQ(received[0].clientPort, received[1].clientPort);
    EXPECT_EQ(received[0].clientPort, received[2].clientPort);
}

// Many platform codes fold into a few results. For example, -1001 becomes -4, the timeout result,
// and -1004 becomes -3, the result for a refused connection. An unresolved host (-1003) shares -5
// with certificate failures, so a caller cannot tell the two apart by the result alone.
TEST(HttpRequestTables, PlatformErrorCodesMapToCoreCodes) {
    const std::vector<std::pair<int, long long>> cases = {
        {-1001, -4}, {-1009, -3}, {-1004, -3}, {-1005, -3}, {-999, -2},  {-1019, -6}, {-3006, -6},
        {-3007, -6}, {-1202, -5}, {-1003, -5}, {-2000, -5}, {-1100, -1}, {-1000, -1}, {-3005, -1},
        {-1011, -2}, {-1, -2},    {-1104, -2}, {-1206, -5}, {-1022, -5}, {-1103, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, QXHttpRequest::translateNSErrorCode(c.first)) << c.first;
}

// This is the first half of the path that a transport failure takes; the table above is the
// second. A timeout goes from curl 28 to -1001 and then to -4, a refused connection from 7 to
// -1004 and then to -3, and an unverified peer from 60 to -1202 and then to -5.
TEST(HttpRequestTables, CurlCodesMapToPlatformCodes) {
    const std::vector<std::pair<int, int>> cases = {
        {0, 0},       // CURLE_OK
        {1, -1002},   // unsupported protocol
        {3, -1000},   // malformed URL
        {6, -1003},   // host not resolved
        {7, -1004},   // refused
        {28, -1001},  // timed out
        {35, -1200},  // TLS handshake
        {52, -1005},  // nothing came back
        {56, -1005},  // receive failure
        {60, -1202},  // peer not verified
        {47, -1007},  // too many redirects
        {23, -3003},  // write failure
        {27, -1},     // out of memory
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, plat::urlErrorCodeForCurlCode(c.first)) << c.first;
}

// A status is returned unchanged when there is no error. Status 0 without an error becomes -2, so
// a completion that brought nothing still reads as a failure.
TEST(HttpRequestTables, ACompletionBecomesOneStatus) {
    plat::URLError timedOut{-1001, "timed out"};
    EXPECT_EQ(503, QXHttpRequest::completedStatus(503, nullptr));
    EXPECT_EQ(-2, QXHttpRequest::completedStatus(0, nullptr));
    EXPECT_EQ(-4, QXHttpRequest::completedStatus(200, &timedOut));  // the error wins over a status
}

// The type comes from the path's extension, whatever its case, and from the file name's when the
// path has none, as with "/d/a" and "b.jpe". An unlisted extension, an empty path or an empty file
// name gives image/png, even for "/d/a.jpg".
TEST(HttpRequestTables, UploadContentTypeFollowsTheExtension) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/d/a.JPG", "a.JPG", "image/jpeg"}, {"/d/a", "b.jpe", "image/jpeg"}, {"/d/a.3gp", "x", "audio/3gp"},
        {"/d/a.amr", "x", "audio/amr"},      {"/d/a.WAV", "x", "audio/wav"},  {"/d/a.mp4", "x", "video/mp4"},
        {"/d/a.m4e", "x", "video/mpeg4"},    {"/d/a.txt", "x", "image/png"},  {"/d/a.jpg", "", "image/png"},
        {"", "a.jpg", "image/png"},          {"/d.x/a", "b", "image/png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::get<2>(c), QXHTTPRequestManager::uploadFileContentType(std::get<0>(c), std::get<1>(c)))
            << std::get<0>(c) << " " << std::get<1>(c);
    }
}

// A path that exists is not enough: the content has to be readable before any request is made, and
// the failure is the same -1 as for a missing file.
TEST_F(HttpUploadTest, AFileThatCannotBeReadGivesMinusOneAtOnce) {
    // The directory exists but cannot be read as a file.
    std::string response = "untouched";
    QXHttpRequest request(url(), {}, dir_, 5);
    EXPECT_EQ(-1, request.upload(response));
    EXPECT_EQ("untouched", response);
    EXPECT_EQ(0u, server.receivedCount());
}

TEST_F(HttpUploadTest, TransferTimesReachTheCollector) {
    testsupport::LogCapture log;
    server.enqueue("/quorvix/logger/chatfiles", 200, "{}");
    server.enqueue("/quorvix/logger/server.json", 200, "x");
    std::string response;
    EXPECT_EQ(200, QXHttpRequest(url(), {}, path_, 5).upload(response));
    EXPECT_EQ(200, QXHttpRequest(server.baseUrl() + "/quorvix/logger/server.json", {}, dir_ + "/got", 5).download());
    // Only the number of records is checked, because the measured times differ from run to run.
    EXPECT_EQ(1u, testsupport::settledLines(log, "upload file time").size());
    EXPECT_EQ(1u, testsupport::settledLines(log, "download file time").size());
}

// A download reports success only once its file stands at the target. The steps cover a target in
// new folders, an existing target, a target that cannot be created and an HTTP error.
TEST_F(HttpUploadTest, DownloadsMoveIntoPlace) {
    testsupport::LogCapture log;
    const std::string path = "/d/server.json";
    // Neither "made" nor "below" exists yet, so the download has to create both folders itself.
    const std::string target = dir_ + "/made/below/file.bin";
    std::vector<std::pair<double, double>> steps;
    // The server answers 206, yet download() returns 200: the partial status is reported as plain
    // success.
    server.enqueue(path, RestTestServer::Answer{206, std::string(50000, 'a'), 0});
    EXPECT_EQ(200, QXHttpRequest(server.baseUrl() + path, {}, target, 5).download(
                       [&steps](double total, double now) { steps.emplace_back(total, now); }));
    EXPECT_EQ(std::string(50000, 'a'), testsupport::readFile(target));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(std::make_pair(50000.0, 50000.0), steps.back());

    // A file already at the target is replaced.
    server.enqueue(path, 200, "second");
    QXHttpRequest again(server.baseUrl() + path, {}, target, 5);
    EXPECT_EQ(200, again.download());
    EXPECT_EQ("second", testsupport::readFile(target));
    EXPECT_EQ("GET", again.httpMethod());

    // A directory that is a regular file cannot take it.
    server.enqueue(path, 200, "third");
    // The parent in this path is the file log.gz, so no folder can be made there. The transfer
    // itself succeeded, but the failed move turns the result into -2.
    EXPECT_EQ(-2, QXHttpRequest(server.baseUrl() + path, {}, path_ + "/file.bin", 5).download());
    auto lines = testsupport::settledLines(log, "Rest Error:{");
    ASSERT_EQ(1u, lines.size());
    // The record of a download holds the URL, the headers and the error, without the method and
    // parameter lines of the record that perform() writes.
    EXPECT_EQ("Rest Error:{\nurl:" + server.baseUrl() + path + "\nheaders:{}\nerror:Move file failed\n}", lines[0]);

    // Not found stays an HTTP status; the target is left alone.
    server.enqueue(path, 404, "none");
    EXPECT_EQ(404, QXHttpRequest(server.baseUrl() + path, {}, target, 5).download());
    // The text "none" from the error answer must not end up in the file, which still holds the
    // second download.
    EXPECT_EQ("second", testsupport::readFile(target));
}

// What one request of the manager told, in order: its progress calls and its completion.
struct Told {
    // Guards both the lines and the flag, since the callbacks arrive on other threads than the one
    // that waits.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool completed = false;

    void add(const std::string& line, bool completion) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        // Once set, the flag stays set, so a progress line that arrives after the completion does
        // not clear it.
        completed = completed || completion;
        cv.notify_all();
    }
    bool waitCompleted() {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked under the lock before waiting, so a completion that came
        // earlier is not missed. After 20 seconds without one the result is false.
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return completed; });
    }
    bool waitLines(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return lines.size() >= count; });
    }
};

// However soon a transfer ends after it was handed over, its progress hears the final count
// before the completion runs: with transfers finished on start, the transfer has ended by the time
// the call that starts it returns, so a progress observed only after the start would be heard after
// the completion.
TEST_F(HttpUploadTest, ProgressHearsTheFinalCountBeforeTheCompletionHoweverSoonTheTransferEnds) {
    server.enqueue("/files/a.bin", 200, std::string(50000, 'a'));
    server.enqueue("/quorvix/logger/chatfiles", 200, "{}");
    QXHTTPRequestManager& manager = QXHTTPRequestManager::sharedManager();
    // The switch is process-wide, so a destructor turns it off again even when a fatal check
    // leaves the test early.
    struct FinishOnStart {
        FinishOnStart() { plat::URLSession::setFinishTransfersOnStart(true); }
        ~FinishOnStart() { plat::URLSession::setFinishTransfersOnStart(false); }
    } finishOnStart;
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // Each direction gets a new record. The callbacks share its ownership, so it stays alive
        // for as long as either of them does.
        auto told = std::make_shared<Told>();
        auto completion = [told](long status, const std::optional<std::string>&,
                                 const std::optional<plat::URLError>&) {
            told->add("completion " + std::to_string(status), true);
        };
        QXHTTPTask::Progress progress = [told](int64_t total, int64_t now) {
            told->add("progress " + std::to_string(total) + " " + std::to_string(now), false);
        };
        std::shared_ptr<QXHTTPTask> task =
            upload ? manager.httpUploadRequest(url(), path_, "", {}, 5, std::move(progress), completion)
                   : manager.httpDownloadRequest(server.baseUrl() + "/files/a.bin", {}, 5, std::move(progress),
                                                 completion);
        ASSERT_TRUE(task);
        ASSERT_TRUE(told->waitCompleted());
        // A progress observed late hears its count from the session's thread soon after it was observed.
        ASSERT_TRUE(told->waitLines(2));
        task->invalid();
        // An upload counts the whole multipart body, whose size the server saw as Content-Length;
        // the download counts the 50000 bytes of its file.
        const std::string size = upload ? server.received().back().header("Content-Length") : "50000";
        std::lock_guard<std::mutex> lock(told->mutex);
        // Only the last two lines are compared, so earlier progress steps are allowed. Going back
        // two from the end needs at least two lines, which the wait above has ensured.
        EXPECT_EQ((std::vector<std::string>{"progress " + size + " " + size, "completion 200"}),
                  std::vector<std::string>(told->lines.end() - 2, told->lines.end()));
    }
}

// Schemes other than HTTP and HTTPS are turned down with -1, and neither the file nor the other
// protocol yields any text.
TEST_F(HttpRequestTest, OtherSchemesAndHugeHeadersFailCleanly) {
    std::string response = "untouched";
    EXPECT_EQ(-1, QXHttpRequest("ftp://127.0.0.1/x", {}, {}, 5).perform(response));
    EXPECT_EQ(-1, QXHttpRequest("file:///etc/passwd", {}, {}, 5).perform(response));
    EXPECT_EQ("untouched", response);
    QXVector<std::string> headers;
    headers.push_back("X-Big:" + std::string(1024 * 1024, 'h'));
    long long code = QXHttpRequest(server.baseUrl() + "/org/app/security", headers, {}, 2).perform(response);
    // Either the transport gives up or the server refuses the header of more than one MiB, and
    // which of them comes first is left open. What may not happen is an ordinary success status.
    EXPECT_TRUE(code < 0 || code >= 400) << code;
}

}  // namespace
}  // namespace quorvix

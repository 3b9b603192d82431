/*
 * Drives HTTP requests over loopback and compares both ends: what the caller gets back and what
 * arrived on the wire. Most cases queue an answer at a REST test server, perform one request and
 * inspect the recorded one; where the exact header bytes or the proxy form matter, a raw peer
 * keeps the head as it came. Positive results are HTTP statuses and negative ones are local or
 * transport failures, which leave the caller's response string without a partial body. The
 * acceleration manager and the token expiry hook are process-wide, so the cases that set them also
 * clear them.
 */
#include "src/utils/qxhttprequest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "testing/loopback_peer.h"
#include "testing/rest_test_server.h"

namespace quorvix {
namespace {

using testing::RestTestServer;

// The server starts anew for each test, so queued answers and recorded requests do not carry over.
// A failed start skips the test body.
class HttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    RestTestServer server;
};

TEST_F(HttpRequestTest, GetWithoutParametersSendsNoBody) {
    server.enqueue("/org/app/security", 200, "{\"ok\":1}");
    QXVector<std::string> headers;
    headers.push_back("Authorization:Bearer T");
    QXHttpRequest request(server.baseUrl() + "/org/app/security", headers, {}, 5);
    std::string response;
    EXPECT_EQ(200, request.perform(response));
    EXPECT_EQ("{\"ok\":1}", response);
    // With neither parameters nor body text, perform() settles on GET.
    EXPECT_EQ("GET", request.httpMethod());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("GET", got[0].method);
    EXPECT_EQ("Bearer T", got[0].header("Authorization"));
    EXPECT_EQ("", got[0].body);
}

TEST_F(HttpRequestTest, ParametersGoOutAsJsonPost) {
    server.enqueue("/org/app/token", 201, "{}");
    // Given as b, a, n but expected on the wire as a, b, n: the body follows key order, not the
    // order of insertion.
    QXMap<std::string, QXAttributeValue> params{
        {"b", QXAttributeValue(true)}, {"a", QXAttributeValue("x")}, {"n", QXAttributeValue(7)}};
    QXHttpRequest request(server.baseUrl() + "/org/app/token", {}, params, 5);
    std::string response;
    EXPECT_EQ(201, request.perform(response));
    EXPECT_EQ("POST", request.httpMethod());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ("application/json", got[0].header("Content-Type"));
    EXPECT_EQ("{\"a\":\"x\",\"b\":true,\"n\":7}", got[0].body);
}

TEST_F(HttpRequestTest, HeaderLinesSplitAtFirstColonAndBadLinesDropped) {
    server.enqueue("/org/app/users/u/disconnect", 200, "{}");
    QXVector<std::string> headers;
    headers.push_back("X-Two:a:b");
    headers.push_back("NoColon");
    headers.push_back("X-Empty:");
    headers.push_back(":novalue");
    // Sent as it stands, this value would end its own header and begin a second one, so the whole
    // entry is dropped and neither name may arrive.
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
    int same = 0;
    // header() yields one value per name, so the raw list is counted to show that "first" was not
    // sent as well.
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
    // Seeded with old text to show that the answer replaces the string instead of being appended
    // to it.
    std::string response = "old";
    EXPECT_EQ(503, request.performWithMethod(response, "POST"));
    EXPECT_EQ("busy", response);
    // An HTTP error status is still a completed exchange, so no error text is set.
    EXPECT_EQ("", request.getErrorDesc());
}

TEST_F(HttpRequestTest, TransportFailuresMapToNegativeCodes) {
    // The same string goes through all three failures and must come out unchanged.
    std::string response = "untouched";
    QXHttpRequest empty("", {}, {}, 5);
    EXPECT_EQ(-1, empty.perform(response));

    // A port that was just free: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname below
    // reads which one it was.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int closedPort = ntohs(addr.sin_port);
    close(fd);
    QXHttpRequest refused("http://127.0.0.1:" + std::to_string(closedPort) + "/x", {}, {}, 5);
    // The refused connection gives -3, distinct from -1 for the empty URL and -5 for the failed
    // handshake.
    EXPECT_EQ(-3, refused.perform(response));
    EXPECT_FALSE(refused.getErrorDesc().empty());

    // TLS spoken to a plain HTTP peer fails the handshake.
    QXHttpRequest tls("https://127.0.0.1:" + std::to_string(server.port()) + "/org/app/security", {}, {}, 5);
    EXPECT_EQ(-5, tls.perform(response));
    EXPECT_EQ("untouched", response);
}

TEST_F(HttpRequestTest, SlowAnswerTimesOut) {
    // The answer is delayed by 3000 ms while the request allows 1 second, so the request gives up
    // first.
    server.enqueue("/org/app/security", 200, "{}", 3000);
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 1);
    std::string response = "untouched";
    EXPECT_EQ(-4, request.perform(response));
    EXPECT_EQ("timeout", request.getErrorDesc());
    EXPECT_EQ("untouched", response);
    // The bound is a little under the one-second limit, which leaves room for a timer that fires
    // slightly early.
    EXPECT_GE(request.httpTimeSpent(), 900);
}

TEST_F(HttpRequestTest, OversizedAnswerIsRefused) {
    // A body of 8 MiB, 8388608 bytes, is already too much. The caller gets -2 and an empty string,
    // not the bytes received up to that point.
    server.enqueue("/org/app/security", 200, std::string(8 * 1024 * 1024, 'x'));
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 10);
    std::string response;
    EXPECT_EQ(-2, request.perform(response));
    EXPECT_TRUE(response.empty());
    EXPECT_EQ("response too large", request.getErrorDesc());
}

TEST_F(HttpRequestTest, BodyTextJoinsOrReplacesTheParameters) {
    struct Case {
        const char* name;
        QXMap<std::string, QXAttributeValue> params;
        std::string bodyText;
        std::string method;  // as chosen by perform()
        std::string wire;
    };
    // Body text that parses as an object is merged into the parameters, and its keys win: a="x",
    // b=1 joined with b={"n":2}, c=true sends a, the new b in the old place, then c. Text that is
    // plain, an array or a broken object goes out as it is, and parameters such as a="x" are left
    // out. Any body text turns the method into POST.
    const std::vector<Case> cases = {
        {"nothing", {}, "", "GET", ""},
        {"object alone", {}, "{\"m\":{\"x\":[1,2]},\"n\":1.5}", "POST", "{\"m\":{\"x\":[1,2]},\"n\":1.5}"},
        {"object joins", {{"a", QXAttributeValue("x")}, {"b", QXAttributeValue(1)}},
         "{\"b\":{\"n\":2},\"c\":true}", "POST", "{\"a\":\"x\",\"b\":{\"n\":2},\"c\":true}"},
        {"plain text", {{"a", QXAttributeValue("x")}}, "plain text", "POST", "plain text"},
        {"array", {{"a", QXAttributeValue("x")}}, "[1,2]", "POST", "[1,2]"},
        {"broken object", {}, "{\"a\":", "POST", "{\"a\":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves all rows, so without this the check for exactly one request would fail
        // from the second row on.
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
        EXPECT_EQ(c.wire, got[0].body);
    }

    // An explicit method keeps the body text.
    server.clearReceived();
    server.enqueue("/org/app/users/bob", 200, "{}");
    QXHttpRequest put(server.baseUrl() + "/org/app/users/bob", {}, {}, 5);
    // The repeated key u1 has to survive. Rebuilding the body from a map would keep one of the two
    // entries, so the text must pass through byte for byte.
    put.body = "{\"k\":{\"u1\":true,\"u1\":false}}";
    std::string response;
    EXPECT_EQ(200, put.performWithMethod(response, "PUT"));
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("PUT", got[0].method);
    EXPECT_EQ("{\"k\":{\"u1\":true,\"u1\":false}}", got[0].body);
    EXPECT_EQ("application/json", got[0].header("Content-Type"));
}

TEST_F(HttpRequestTest, ParametersAreWrittenByKind) {
    server.enqueue("/org/app/token", 200, "{}");
    std::vector<std::string> list{"u1", "u2"};
    QXAttributeValue listValue;
    listValue.setValue(list);
    // 3000000000 is above 2147483647, so it shows that 64-bit values are not cut to 32 bits. The
    // empty string is still written as "" and not skipped.
    QXMap<std::string, QXAttributeValue> params{{"s", QXAttributeValue("t")},
                                                {"i", QXAttributeValue(-7)},
                                                {"l", QXAttributeValue(3000000000LL)},
                                                {"d", QXAttributeValue(1.5)},
                                                {"b", QXAttributeValue(false)},
                                                {"v", listValue},
                                                {"e", QXAttributeValue("")}};
    QXHttpRequest request(server.baseUrl() + "/org/app/token", {}, params, 5);
    std::string response;
    EXPECT_EQ(200, request.performWithMethod(response, "POST"));
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    // Keys are sorted here too. Numbers and booleans stand without quotes, and the string list
    // becomes a JSON array.
    EXPECT_EQ("{\"b\":false,\"d\":1.5,\"e\":\"\",\"i\":-7,\"l\":3000000000,\"s\":\"t\",\"v\":[\"u1\",\"u2\"]}",
              got[0].body);
}

// A bare HTTP/1.1 peer that keeps each request head as it arrived and answers 200 "ok".
class RawHttpPeer {
public:
    RawHttpPeer()
        : peer_([this](test::PeerLink& link) {
              std::string got;
              // Gives up after 50 reads, so a client that never finishes its head cannot hold the
              // handler forever.
              for (int i = 0; i < 50 && got.find("\r\n\r\n") == std::string::npos; ++i) got += link.readSome(100);
              size_t end = got.find("\r\n\r\n");
              // An incomplete head is neither recorded nor answered.
              if (end == std::string::npos) return;
              size_t length = 0;
              size_t at = got.find("Content-Length: ");
              // 16 is the length of "Content-Length: " with its space. The test against end keeps
              // a match inside the body from counting, and a request without the header has length
              // 0.
              if (at != std::string::npos && at < end) length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
              std::string rest = got.substr(end + 4);
              // Part of the body may have come in with the head. With a length of 70004 and 1000
              // bytes already here, 69004 remain to be read.
              if (rest.size() < length) {
                  std::string more;
                  link.readExact(more, length - rest.size(), 5000);
                  rest += more;
              }
              {
                  // Both lists grow under one lock, so equal indexes in heads_ and bodies_ belong
                  // to the same request.
                  std::lock_guard<std::mutex> lock(mutex_);
                  // end + 2 keeps the line break of the last header, so a search for
                  // "\r\nName:value\r\n" can match that one too.
                  heads_.push_back(got.substr(0, end + 2));
                  bodies_.push_back(rest);
              }
              // Sent after the request has been recorded, so a client that holds its answer can
              // already find the request in heads() and bodies().
              link.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          }) {}
    bool start() { return peer_.start(); }
    int port() const { return peer_.port(); }
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }
    std::vector<std::string> bodies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

private:
    // Mutable because the const getters lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::string> bodies_;
    // Declared last, so it is built after the mutex and the lists its handler uses and destroyed
    // before them.
    test::LoopbackPeer peer_;
};

TEST(HttpRequestWire, HeaderLinesGoOutInTheOrderGiven) {
    RawHttpPeer peer;
    ASSERT_TRUE(peer.start());
    QXVector<std::string> headers;
    headers.push_back("Zeta:1");
    headers.push_back("Accept:application/json");
    headers.push_back("Authorization:Bearer t1");
    headers.push_back("Content-Type:application/json");
    // Replaces the value of the first Zeta but takes over its position, which is why Zeta:2 is
    // expected ahead of Accept.
    headers.push_back("Zeta:2");
    QXHttpRequest request("http://127.0.0.1:" + std::to_string(peer.port()) + "/org/app/users/bob", headers, {}, 5);
    std::string response;
    EXPECT_EQ(200, request.perform(response));
    EXPECT_EQ("ok", response);
    auto heads = peer.heads();
    ASSERT_EQ(1u, heads.size());
    const std::string& head = heads[0];
    // The line breaks on both sides make the search match a whole header line, with no space added
    // after the colon.
    size_t zeta = head.find("\r\nZeta:2\r\n");
    size_t accept = head.find("\r\nAccept:application/json\r\n");
    size_t auth = head.find("\r\nAuthorization:Bearer t1\r\n");
    size_t type = head.find("\r\nContent-Type:application/json\r\n");
    ASSERT_NE(std::string::npos, zeta) << head;
    ASSERT_NE(std::string::npos, accept) << head;
    ASSERT_NE(std::string::npos, auth) << head;
    ASSERT_NE(std::string::npos, type) << head;
    EXPECT_LT(zeta, accept);
    EXPECT_LT(accept, auth);
    EXPECT_LT(auth, type);
    EXPECT_EQ(std::string::npos, head.find("Zeta:1"));
    // The form with a space would be a second Content-Type added by the request itself; the
    // caller's own header has to suppress it.
    EXPECT_EQ(std::string::npos, head.find("Content-Type: application/json"));
}

// Hands out one HTTP proxy port for every URL.
class ProxyZebManager : public QXZebManagerInterface {
public:
    explicit ProxyZebManager(int port) : port_(port) {}
    int getTcpProxyPort(const std::string&, int) override { return 0; }
    int getHttpProxyPort(const std::string& url) override {
        std::lock_guard<std::mutex> lock(mutex_);
        urls_.push_back(url);
        return port_;
    }
    void addListener(QXZebManagerListener*) override {}
    void removeListener(QXZebManagerListener*) override {}
    void clear() override {}
    void enable(bool) override {}
    void setAppId(const std::string&) override {}
    void setRestChain(const std::string&, int, int) override {}
    void setIMChain(const std::string&, int, int) override {}
    void start() override {}
    std::vector<std::string> urls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return urls_;
    }

private:
    int port_;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

class HttpUploadTest : public HttpRequestTest {
protected:
    void SetUp() override {
        // Starts the server that url() takes its address from.
        HttpRequestTest::SetUp();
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
        // The manager sits in a process-wide slot; left there, later tests would still be sent to
        // a proxy that no longer exists.
        setZebManager(nullptr);
        std::remove(path_.c_str());
        // rmdir succeeds only on an empty directory, so the file has to go first.
        rmdir(dir_.c_str());
    }
    std::string url() const { return server.baseUrl() + "/quorvix/logger/chatfiles"; }

    // The explicit length 4 keeps the zero byte, where a plain literal would end after three
    // bytes. The content is 70004 bytes in all, larger than a 64 KiB buffer.
    const std::string content_ = std::string("\x1f\x8b\x08\x00", 4) + std::string(70000, 'z');
    std::string dir_;
    std::string path_;
};

TEST_F(HttpUploadTest, PostsTheFileBytesWithProgress) {
    server.enqueue("/quorvix/logger/chatfiles", 200, "{\"entities\":[{\"uuid\":\"u1\"}]}");
    QXVector<std::string> headers;
    headers.push_back("Authorization:Bearer tok");
    QXHttpRequest request(url(), headers, path_, 300);
    std::vector<std::pair<double, double>> steps;
    std::string response;
    int64_t code = request.upload(response, [&steps](double total, double now) { steps.emplace_back(total, now); });
    EXPECT_EQ(200, code);
    EXPECT_EQ("{\"entities\":[{\"uuid\":\"u1\"}]}", response);
    EXPECT_EQ("POST", request.httpMethod());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].method);
    EXPECT_EQ("Bearer tok", got[0].header("Authorization"));
    EXPECT_EQ("application/octet-stream", got[0].header("Content-Type"));
    EXPECT_TRUE(got[0].body == content_);
    ASSERT_FALSE(steps.empty());
    const double size = static_cast<double>(content_.size());
    // The last progress step reports 70004 of 70004, total first. Earlier steps may report less
    // but never more than the total.
    EXPECT_EQ(std::make_pair(size, size), steps.back());
    for (const auto& s : steps) EXPECT_LE(s.second, s.first);
}

TEST_F(HttpUploadTest, MissingPiecesGiveMinusOneWithoutARequest) {
    std::string response = "untouched";
    EXPECT_EQ(-1, QXHttpRequest("", {}, path_, 5).upload(response));
    // The explicit std::string selects the constructor that takes a file path; a bare {} stands
    // for empty parameters elsewhere in these tests.
    EXPECT_EQ(-1, QXHttpRequest(url(), {}, std::string(), 5).upload(response));
    EXPECT_EQ(-1, QXHttpRequest(url(), {}, dir_ + "/missing.gz", 5).upload(response));
    EXPECT_EQ("untouched", response);
    // The checks run before connecting, so even the two calls with a valid URL never reach the
    // server.
    EXPECT_EQ(0u, server.receivedCount());
}

TEST_F(HttpUploadTest, RequestsTakeTheAccelerationProxy) {
    RawHttpPeer proxy;
    ASSERT_TRUE(proxy.start());
    auto zeb = std::make_shared<ProxyZebManager>(proxy.port());
    // From here on both kinds of request, upload and plain, ask this manager for a port.
    setZebManager(zeb);

    std::string response;
    EXPECT_EQ(200, QXHttpRequest(url(), {}, path_, 5).upload(response));
    QXHttpRequest plain(server.baseUrl() + "/org/app/security", {}, {}, 5);
    EXPECT_EQ(200, plain.perform(response));
    EXPECT_EQ("ok", response);

    EXPECT_EQ(0u, server.receivedCount());
    auto heads = proxy.heads();
    ASSERT_EQ(2u, heads.size());
    // A client talking to a proxy puts the absolute URL in the request line, not just the path.
    EXPECT_EQ(0u, heads[0].find("POST " + url() + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_EQ(0u, heads[1].find("GET " + server.baseUrl() + "/org/app/security HTTP/1.1\r\n")) << heads[1];
    EXPECT_TRUE(proxy.bodies()[0] == content_);
    // The manager is asked once per request, with the full URL, in the order of the calls.
    EXPECT_EQ((std::vector<std::string>{url(), server.baseUrl() + "/org/app/security"}), zeb->urls());
}

TEST_F(HttpRequestTest, UnauthorizedAnswersReachTheTokenExpiryHook) {
    std::vector<std::string> notified;
    std::mutex mutex;
    // The hook captures two locals by reference, so it has to be taken out again before this test
    // returns.
    QXHttpRequest::setTokenExpiredHook([&](const std::string& response) {
        std::lock_guard<std::mutex> lock(mutex);
        notified.push_back(response);
    });
    server.enqueue("/org/app/security", 200, "{}");
    server.enqueue("/org/app/security", 401, "{\"error\":\"expired\"}");
    server.enqueue("/org/app/security", 403, "{}");
    std::string response;
    for (long long expected : {200, 401, 403}) {
        QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 5);
        EXPECT_EQ(expected, request.perform(response));
    }
    QXHttpRequest::setTokenExpiredHook(nullptr);
    // Of the statuses 200, 401 and 403, 401 alone reaches the hook, which receives the response
    // body.
    EXPECT_EQ(std::vector<std::string>{"{\"error\":\"expired\"}"}, notified);

    // Without a hook a 401 is only returned.
    server.enqueue("/org/app/security", 401, "{}");
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 5);
    EXPECT_EQ(401, request.perform(response));
    EXPECT_EQ(1u, notified.size());
}

TEST(HttpRequestSlot, SharesTheProcessWideAccelerationSlot) {
    // Compares addresses, not contents: a manager installed through one name has to be visible
    // through the other.
    EXPECT_EQ(&QXHttpRequest::gZebManagerPtr, &zebManagerSlot());
}

}  // namespace
}  // namespace quorvix

#include "src/utils/qxhttprequest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/rest_test_server.h"

namespace quorvix {
namespace {

using testing::RestTestServer;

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
    EXPECT_EQ("GET", request.httpMethod());
    auto got = server.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("GET", got[0].method);
    EXPECT_EQ("Bearer T", got[0].header("Authorization"));
    EXPECT_EQ("", got[0].body);
}

TEST_F(HttpRequestTest, ParametersGoOutAsJsonPost) {
    server.enqueue("/org/app/token", 201, "{}");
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
    EXPECT_EQ("second", got[0].header("X-Same"));
    EXPECT_FALSE(got[0].hasHeader("NoColon"));
    EXPECT_FALSE(got[0].hasHeader("X-Empty"));
    EXPECT_FALSE(got[0].hasHeader("X-Inject"));
    EXPECT_FALSE(got[0].hasHeader("X-Evil"));
}

TEST_F(HttpRequestTest, StatusesAboveTwoHundredComeBackWithTheirBody) {
    server.enqueue("/org/app/token", 503, "busy");
    QXHttpRequest request(server.baseUrl() + "/org/app/token", {}, {}, 5);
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int closedPort = ntohs(addr.sin_port);
    close(fd);
    QXHttpRequest refused("http://127.0.0.1:" + std::to_string(closedPort) + "/x", {}, {}, 5);
    EXPECT_EQ(-3, refused.perform(response));
    EXPECT_FALSE(refused.getErrorDesc().empty());

    // TLS spoken to a plain HTTP peer fails the handshake.
    QXHttpRequest tls("https://127.0.0.1:" + std::to_string(server.port()) + "/org/app/security", {}, {}, 5);
    EXPECT_EQ(-5, tls.perform(response));
    EXPECT_EQ("untouched", response);
}

TEST_F(HttpRequestTest, SlowAnswerTimesOut) {
    server.enqueue("/org/app/security", 200, "{}", 3000);
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 1);
    std::string response = "untouched";
    EXPECT_EQ(-4, request.perform(response));
    EXPECT_EQ("timeout", request.getErrorDesc());
    EXPECT_EQ("untouched", response);
    EXPECT_GE(request.httpTimeSpent(), 900);
}

TEST_F(HttpRequestTest, OversizedAnswerIsRefused) {
    server.enqueue("/org/app/security", 200, std::string(8 * 1024 * 1024, 'x'));
    QXHttpRequest request(server.baseUrl() + "/org/app/security", {}, {}, 10);
    std::string response;
    EXPECT_EQ(-2, request.perform(response));
    EXPECT_TRUE(response.empty());
    EXPECT_EQ("response too large", request.getErrorDesc());
}

TEST(HttpRequestSlot, SharesTheProcessWideAccelerationSlot) {
    EXPECT_EQ(&QXHttpRequest::gZebManagerPtr, &zebManagerSlot());
}

}  // namespace
}  // namespace quorvix

/*
 * Runs the proxy service against real loopback sockets and checks what clients, origins and the
 * observer see. A test asks the service for a transparent or HTTP proxy port, connects a client to
 * it, and compares the bytes at both ends with the recorded callbacks. Timeouts don't run on the
 * clock: a test waits for the callback that shows a connection has got far enough, then fires the
 * timers of a given delay by hand and checks how many ran. Tests that look for log text capture
 * standard output around the traffic. The first test drives start and stop itself, while the
 * others share a fixture that supplies the service and its observer.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/rtc_core/http_proxy.h"
#include "testing/engine/http_test_peer.h"
#include "testing/engine/tcp_echo_peer.h"
#include "testing/engine/zeb_timers_peer.h"
#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

namespace kelto {
namespace zeb {
namespace {

// Read by its exact length in the CONNECT tests, so that whatever the client reads next is relayed
// data and not part of the proxy's answer.
constexpr char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST(KeltoZebServiceStartTest, RefusesBadAppIdsAndRetriesAfterACoreThatDidNotStart) {
  ScopedSilentDeployment deployment;
  ScopedCacheHome home("zeb_start");
  service::KeltoZebService* service = GetKeltoZebProxyService();
  // The JSON is valid, so -3 reports the state and not the input: the same call gives 0 once the
  // service has started and -3 again after Stop.
  EXPECT_EQ(service->SetParameters("{}"), -3);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(service->Start(ServiceConfig("")), -1);
  // An empty id gives -1, while an id of the wrong length gives -4. The two ids here have 31 and
  // 33 characters, one on each side of the accepted length.
  EXPECT_EQ(service->Start(ServiceConfig("0123456789abcdef0123456789abcde")), -4);
  EXPECT_EQ(service->Start(ServiceConfig("0123456789abcdef0123456789abcdef0")), -4);
  // The failed core was released, so a good app id starts a new one.
  EXPECT_EQ(service->Start(ServiceConfig(kAppId32)), 0);
  // A second start with the same id is harmless: it returns 0 and leaves only the debug line
  // "service had init." that is looked for below.
  EXPECT_EQ(service->Start(ServiceConfig(kAppId32)), 0);
  EXPECT_EQ(service->SetParameters(nullptr), -1);
  EXPECT_EQ(service->SetParameters("{}"), 0);
  RecordingProxyObserver observer;
  service->SetObserver(&observer);
  EXPECT_EQ(GetKeltoZebProxyServiceObserver(), &observer);
  service->Stop();
  std::string out = ::testing::internal::GetCapturedStdout();

  // Stop also drops the observer. That matters because the observer is a local of this test and
  // must not be called after it is gone.
  EXPECT_EQ(GetKeltoZebProxyServiceObserver(), nullptr);
  EXPECT_EQ(service->SetParameters("{}"), -3);
  // The expected text stops at the colon before the source line number, so edits that move code in
  // the service don't break this check.
  EXPECT_NE(out.find("[ERROR.ZEB.Start@kelto_zeb_service.cc:"), std::string::npos);
  EXPECT_NE(out.find("]>> No app id\n"), std::string::npos);
  EXPECT_NE(out.find("]>> core init failed\n"), std::string::npos);
  EXPECT_NE(out.find("[DEBUG.ZEB.Start@kelto_zeb_service.cc:"), std::string::npos);
  EXPECT_NE(out.find("]>> service had init.\n"), std::string::npos);
  // The token is masked in the start line.
  EXPECT_NE(out.find("token[secr**************]"), std::string::npos);
  // Searches the whole captured output, so the full token may not show up in some other log line
  // either.
  EXPECT_EQ(out.find("secret-token-value"), std::string::npos);
}

TEST_F(ZebProxyServiceTest, TransparentListenersAreKeptPerChainIdAndFallbackFlag) {
  uint16_t first = 0;
  uint16_t same = 0;
  uint16_t other_flag = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(first, ChainTo("127.0.0.1", 1000, 7, false)), 0);
  ASSERT_EQ(service_->GetTransparentProxyPort(same, ChainTo("10.0.0.1", 2000, 7, false)), 0);
  ASSERT_EQ(service_->GetTransparentProxyPort(other_flag, ChainTo("127.0.0.1", 1000, 7, true)), 0);
  EXPECT_GT(first, 0);
  EXPECT_EQ(same, first);
  EXPECT_NE(other_flag, first);
  uint16_t http = 0;
  uint16_t http_again = 0;
  // The HTTP proxy takes no chain, so repeated calls share one listener.
  ASSERT_EQ(service_->GetHttpProxyPort(http), 0);
  ASSERT_EQ(service_->GetHttpProxyPort(http_again), 0);
  EXPECT_EQ(http, http_again);
}

TEST_F(ZebProxyServiceTest, ASilentEdgeFallsBackAfterTheConnectTimeoutAndRelaysDirectlyWithHalfClose) {
  testing::TcpEchoPeer echo;
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", echo.port(), 7, true)), 0);
  LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  std::string payload(200000, 'x');
  // A repeating alphabet instead of one letter, so that lost or swapped pieces change the text and
  // not just its length.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  client.Send(payload);
  // The client ends its side before any upstream exists. The proxy has to hold both the 200000
  // bytes and the end of stream until the direct connection is made, then pass them on in that
  // order.
  client.HalfClose();

  std::vector<ObservedCall> calls = observer_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "connected");
  EXPECT_STREQ(calls[0].info.proxy_type, "transport");
  EXPECT_EQ(calls[0].info.local_port, port);
  EXPECT_EQ(calls[0].info.dst_port, echo.port());
  EXPECT_EQ(std::string(calls[0].info.connection_id).size(), 32u);
  // No direct dial happens while the edge may still answer; the fallback begins only when the
  // timer fires.
  EXPECT_EQ(echo.accepted(), 0);

  // Fire returns how many timers of that delay it ran. Exactly one shows that this connection has
  // a single connect timer pending.
  EXPECT_EQ(kelto::testing::ZebTimersPeer::Fire(10000), 1);
  calls = observer_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, "fallback");
  EXPECT_EQ(calls[1].reason, ZEB_FAILED_REASON_CONNECT_TIMEOUT);
  // The id given at "connected" is kept through the fallback, so an observer can match the two
  // calls.
  EXPECT_STREQ(calls[1].info.connection_id, calls[0].info.connection_id);
  EXPECT_NE(calls[1].thread, std::this_thread::get_id());
  // Asks for one byte more than was sent, so a duplicated or stray byte after the payload would
  // make the comparison fail.
  EXPECT_EQ(client.Read(payload.size() + 1), payload);
  EXPECT_EQ(echo.received(), payload);
}

TEST_F(ZebProxyServiceTest, ASilentEdgeWithoutFallbackFailsAfterTheTimeoutAndClosesTheClient) {
  testing::TcpEchoPeer echo;
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", echo.port(), 7, false)), 0);
  LoopbackClient client(port);
  // The timer must be pending before it is fired by hand. Waiting for the "connected" call makes
  // sure of that; firing too early would run nothing and the client would stay open.
  ASSERT_EQ(observer_.WaitFor(1).size(), 1u);
  EXPECT_EQ(kelto::testing::ZebTimersPeer::Fire(10000), 1);
  EXPECT_TRUE(client.ClosedByPeer());
  std::vector<ObservedCall> calls = observer_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, "failed");
  EXPECT_EQ(calls[1].reason, ZEB_FAILED_REASON_CONNECT_TIMEOUT);
  // With the flag false, the timeout ends the connection without the origin being dialled at all.
  EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(ZebProxyServiceTest, TooManyConnectionsFailWithoutFallbackAndCloseTheClient) {
  // Must be set before the clients connect: the first one then takes the only slot and the second
  // one goes over the limit.
  ASSERT_EQ(service_->SetParameters("{\"zeb.max_connections\":1}"), 0);
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", 9, 7, false)), 0);
  LoopbackClient first(port);
  // Waits until the first client holds the slot. Without this the two could race, and it would be
  // unclear which one is refused.
  ASSERT_EQ(observer_.WaitFor(1).size(), 1u);
  LoopbackClient second(port);
  // It asks for something: the core's refusal fails it.
  second.Send("x");
  EXPECT_TRUE(second.ClosedByPeer());
  std::vector<ObservedCall> calls = observer_.WaitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  // Two clients produce three calls: the second is first reported as connected and only then as
  // failed. "connected" therefore doesn't mean that the core has accepted the connection.
  EXPECT_EQ(calls[1].kind, "connected");
  EXPECT_EQ(calls[2].kind, "failed");
  EXPECT_EQ(calls[2].reason, ZEB_FAILED_REASON_TOO_MANY_CONNECTIONS);
  // The refused connect still carries its own request id.
  EXPECT_EQ(std::string(calls[2].info.connection_id).size(), 32u);
  EXPECT_STRNE(calls[2].info.connection_id, calls[0].info.connection_id);
}

TEST_F(ZebProxyServiceTest, ConnectIsAnsweredAndTheBytesAfterTheHeadAreRelayedFirst) {
  testing::TcpEchoPeer echo;
  // The only chain is for another host, so origin.test matches none, and the flag true sends such
  // requests on the direct road.
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  uint16_t port = HttpPort();
  LoopbackClient client(port);
  const std::string target = "origin.test:" + std::to_string(echo.port());
  // Head and first payload bytes go out in one write, so the proxy probably reads them together
  // and must keep what follows the empty line. The hex escape ends before "hello" because h is not
  // a hex digit, which makes the payload 3 + 5 = 8 bytes.
  client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n\x16\x03\x01hello");
  EXPECT_EQ(client.Read(strlen(kEstablished)), kEstablished);
  EXPECT_EQ(client.Read(8), "\x16\x03\x01hello");
  client.Send("more");
  EXPECT_EQ(client.Read(4), "more");

  std::vector<ObservedCall> calls = observer_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "fallback");
  EXPECT_EQ(calls[0].reason, ZEB_FAILED_REASON_NO_CHAIN);
  EXPECT_STREQ(calls[0].info.proxy_type, "https");
  EXPECT_STREQ(calls[0].info.address, "origin.test");
  // Without a chain there is no connection id, unlike the 32-character id of a connection that
  // goes through a chain.
  EXPECT_STREQ(calls[0].info.connection_id, "");
  EXPECT_EQ(calls[0].info.dst_port, echo.port());
  EXPECT_EQ(calls[0].info.local_port, port);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  // The CONNECT head is consumed by the proxy: the origin sees only the early bytes followed by
  // "more".
  EXPECT_EQ(echo.received(), "\x16\x03\x01hellomore");
}

// The direct road under load: pieces of every size written back to back while the echo answers, so reads coalesce
// and, with the client's small receive window, both directions stall and resume; every byte reaches the origin and
// comes back once and in order.
TEST_F(ZebProxyServiceTest, PiecesOfEverySizeRelayDirectlyWholeAndInOrder) {
  testing::TcpEchoPeer echo;
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  LoopbackClient client(HttpPort(), 16384);
  const std::string target = "origin.test:" + std::to_string(echo.port());
  client.Send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.Read(strlen(kEstablished)), kEstablished);
  const std::string payload = PatternedBytes(8 << 20);
  const std::string echoed = EchoInPieces(client, payload);
  EXPECT_EQ(echoed.size(), payload.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 8 MiB; the size
  // check above gives the useful detail.
  EXPECT_TRUE(echoed == payload);
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_TRUE(echo.received() == payload);
  EXPECT_EQ(ConnectionsBecome(0), 0u);
}

// Write callback for libcurl. The data is not null-terminated, so its length is size * count, and
// the same number must be returned: any other value makes libcurl abort the transfer with a write
// error.
size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST_F(ZebProxyServiceTest, AnHttpClientThroughTheProxyReachesTheOriginWithItsAbsoluteUrl) {
  testing::HttpTestPeer origin(testing::HttpTestPeer::Mode::kPlain);
  origin.enqueue(testing::HttpReply::ok("origin body"));
  // The chain exists but its edge is silent: the chain's fallback takes the direct road after the connect timeout.
  SetHttpChains({ChainTo("origin.test", origin.port(), 102, true)}, false);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(HttpPort());
  const std::string url = "http://origin.test:" + std::to_string(origin.port()) + "/x?y=1";

  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = CURLE_OK;
  // curl_easy_perform blocks until the reply arrives, and the reply needs the timer that this
  // thread fires. The request therefore runs on a thread of its own.
  std::thread request([&] { code = curl_easy_perform(curl); });
  ASSERT_EQ(observer_.WaitFor(1).size(), 1u);
  EXPECT_EQ(kelto::testing::ZebTimersPeer::Fire(10000), 1);
  // The join comes before code and body are read, since both are written by the request thread.
  request.join();
  curl_easy_cleanup(curl);

  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(body, "origin body");
  ASSERT_EQ(origin.requests().size(), 1u);
  // A client that uses an HTTP proxy puts the absolute URL in its request line, and the proxy
  // passes it on without shortening it to the path "/x?y=1".
  EXPECT_EQ(origin.requests()[0].request_line, "GET " + url + " HTTP/1.1");
  std::vector<ObservedCall> calls = observer_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "connected");
  EXPECT_STREQ(calls[0].info.proxy_type, "http");
  EXPECT_EQ(calls[1].kind, "fallback");
  EXPECT_EQ(calls[1].reason, ZEB_FAILED_REASON_CONNECT_TIMEOUT);
}

TEST_F(ZebProxyServiceTest, AGetRequestReachesTheDestinationByteForByteIncludingTheAbsoluteUrl) {
  testing::TcpEchoPeer echo;
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  LoopbackClient client(HttpPort());
  // Split over two writes: the head is collected until the empty line, then relayed as received.
  const std::string first = "GET http://origin.test:" + std::to_string(echo.port()) + "/x?q=1 HTTP/1.1\r\nHo";
  const std::string second = "st: origin.test\r\nX-Trace: t1\r\n\r\nbody";
  client.Send(first);
  client.Send(second);
  EXPECT_EQ(client.Read(first.size() + second.size()), first + second);
  EXPECT_EQ(echo.received(), first + second);
}

TEST_F(ZebProxyServiceTest, NoChainWithoutFallbackReportsFailureAndCloses) {
  // The two flags differ on purpose. The chain's own fallback is true, but it belongs to a chain
  // that doesn't match; the flag for requests without a chain is false, and that one decides here.
  SetHttpChains({ChainTo("elsewhere", 1, 3, true)}, false);
  LoopbackClient client(HttpPort());
  client.Send("GET http://origin.test:81/x HTTP/1.1\r\nHost: origin.test\r\n\r\n");
  EXPECT_TRUE(client.ClosedByPeer());
  std::vector<ObservedCall> calls = observer_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "failed");
  EXPECT_EQ(calls[0].reason, ZEB_FAILED_REASON_NO_CHAIN);
  EXPECT_EQ(calls[0].info.dst_port, 81);
}

TEST_F(ZebProxyServiceTest, HeadsThatCannotBeUsedCloseWithoutACallback) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
  };
  // Each case names the log line that tells its refusal apart from the others. The first has 65536
  // bytes without an empty line, so it fails by length alone. Port 65536 is one above the largest
  // 16-bit port, 65535.
  const Case cases[] = {
      {"head too long", std::string(65536, 'a'), "]>> too long http header\n"},
      {"no second space", "GET http://origin.test/x\r\n\r\n", "]>> parse request line failed\n"},
      {"CONNECT without port", "CONNECT origin.test HTTP/1.1\r\n\r\n", "]>> no port in url: origin.test\n"},
      {"CONNECT port 0", "CONNECT origin.test:0 HTTP/1.1\r\n\r\n", "]>> parse request line failed\n"},
      {"port out of range", "GET http://origin.test:65536/ HTTP/1.1\r\n\r\n", "]>> parse request line failed\n"},
      {"ends before the head", "GET http://origin.test/ HTTP/1.1\r\n", "]>> incomplete http(s) request\n"},
      {"CONNECT with an empty host", "CONNECT :80 HTTP/1.1\r\n\r\n", "]>> no host name in url\n"},
      {"host with user information", "CONNECT user@origin.test:80 HTTP/1.1\r\n\r\n",
       "]>> bad host name in url: user@origin.test\n"},
  };
  uint16_t port = HttpPort();
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    {
      LoopbackClient client(port);
      client.Send(c.bytes);
      // Only the "ends before the head" case is half-closed, because the proxy would otherwise
      // wait for the rest of that head. The 65536-byte case also lacks an empty line, but the size
      // test leaves it out: it must be refused while the client's side is still open.
      if (c.bytes.size() < 100 && c.bytes.find("\r\n\r\n") == std::string::npos) client.HalfClose();
      EXPECT_TRUE(client.ClosedByPeer()) << c.name;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.log), std::string::npos) << c.name << "\n" << out;
  }
  // These requests fail before a destination is known, so the observer hears nothing about them.
  EXPECT_TRUE(observer_.calls().empty());
  EXPECT_EQ(ConnectionsBecome(0), 0u);
}

// Counts matches that don't overlap, since each search resumes behind the last match: "aa" is
// found once in "aaa". The part must not be empty, or the search would not advance.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Works on its own copy of the text and resumes behind the inserted piece, so a replacement that
// contains the searched text is not replaced again: "aba" with "a" turned into "aa" gives "aabaa".
// The searched text must not be empty.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(ZebProxyServiceTest, ADestinationWrittenAsOneOfTheProxiesIsRefusedBeforeAnyConnectOrAnswer) {
  // Fallback is on, so without the refusal these requests would be dialled directly and the proxy
  // would connect to itself.
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  const std::string http = std::to_string(HttpPort());
  uint16_t transparent_port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(transparent_port, ChainTo("origin.test", 9, 7, true)), 0);
  const std::string transparent = std::to_string(transparent_port);
  struct Case {
    const char* name;
    std::string head;
    std::string log;
  };
  // The ports are known only at run time, so {H} stands for the HTTP proxy's port and {T} for the
  // transparent one. Both are filled in for the request and for the expected log line.
  const Case cases[] = {
      {"GET to the HTTP proxy", "GET http://127.0.0.1:{H}/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.1:{H}"},
      {"CONNECT to the HTTP proxy", "CONNECT 127.0.0.1:{H} HTTP/1.1\r\n\r\n", "127.0.0.1:{H}"},
      {"any address with the HTTP proxy's port", "GET http://0.0.0.0:{H}/ HTTP/1.1\r\n\r\n", "0.0.0.0:{H}"},
      {"GET to a transparent proxy", "GET http://127.0.0.1:{T}/ HTTP/1.1\r\n\r\n", "127.0.0.1:{T}"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    {
      LoopbackClient client(HttpPort());
      client.Send(Replaced(Replaced(c.head, "{H}", http), "{T}", transparent));
      std::string answer;
      // A clean end with no bytes: the CONNECT case must not get its 200 answer before the
      // refusal.
      EXPECT_EQ(client.ReadToEnd(answer), LoopbackClient::End::kFin) << c.name;
      EXPECT_EQ(answer, "") << c.name;
    }
    // Waits for the connection to be gone before the capture ends, so that its log lines are all
    // in the text searched below.
    EXPECT_EQ(ConnectionsBecome(0), 0u) << c.name;
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string refused =
        "]>> refuse a destination that is a local proxy: " + Replaced(Replaced(c.log, "{H}", http), "{T}", transparent);
    EXPECT_EQ(Occurrences(out, refused + "\n"), 1u) << c.name << "\n" << out;
    // One client, one accepted connection: the proxy never dialled itself.
    EXPECT_EQ(Occurrences(out, "]>> receive a http proxy request: fd="), 1u) << c.name << "\n" << out;
  }
  EXPECT_TRUE(observer_.calls().empty());
}

TEST_F(ZebProxyServiceTest, ANameThatResolvesToTheProxyItselfFailsItsFallbackAndCloses) {
  // Resolves self.test to the loopback address and fails for other names. The request head then
  // shows no local address, so the destination can be recognised as the proxy only after the
  // lookup.
  commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
    if (host != "self.test") return false;
    *out = {"127.0.0.1"};
    return true;
  });
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  const uint16_t port = HttpPort();
  ::testing::internal::CaptureStdout();
  {
    LoopbackClient client(port);
    client.Send("GET http://self.test:" + std::to_string(port) + "/ HTTP/1.1\r\nHost: self.test\r\n\r\n");
    std::string answer;
    // A relay that failed resets its client: a clean end would read as an empty answer.
    EXPECT_EQ(client.ReadToEnd(answer), LoopbackClient::End::kReset);
    EXPECT_EQ(answer, "");
  }
  std::vector<ObservedCall> calls = observer_.WaitFor(2);
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(calls.size(), 2u);
  // One request gives two fallback calls: the first reports that the direct road is taken for lack
  // of a chain, the second that this road failed at the name's address.
  EXPECT_EQ(calls[0].kind, "fallback");
  EXPECT_EQ(calls[0].reason, ZEB_FAILED_REASON_NO_CHAIN);
  EXPECT_EQ(calls[1].kind, "fallback");
  EXPECT_EQ(calls[1].reason, ZEB_FAILED_REASON_DNS_QUERY);
  EXPECT_EQ(Occurrences(out, "]>> refuse a destination that is a local proxy: 127.0.0.1:" + std::to_string(port)),
            1u)
      << out;
  EXPECT_EQ(Occurrences(out, "]>> receive a http proxy request: fd="), 1u) << out;
}

TEST_F(ZebProxyServiceTest, AnIncompleteHeadIsDroppedWhenItsTimeRunsOutAndACompleteOneKeepsGoing) {
  testing::TcpEchoPeer echo;
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  LoopbackClient idle(HttpPort());
  idle.Send("GET http://origin.test/ HTTP/1.1\r\nHost:");
  LoopbackClient complete(HttpPort());
  const std::string head = "GET http://origin.test:" + std::to_string(echo.port()) + "/ HTTP/1.1\r\n\r\n";
  complete.Send(head);
  // Reading the echo proves that the complete head was handled, so its timer is already cancelled
  // when the timers are counted next.
  ASSERT_EQ(complete.Read(head.size()), head);
  // The complete head's timer is gone; the idle one's is the only one left.
  EXPECT_EQ(kelto::testing::ZebTimersPeer::Count(ZebHttpProxyAcceptTask::kDefaultHeadTimeoutMs), 1);
  EXPECT_EQ(kelto::testing::ZebTimersPeer::Fire(ZebHttpProxyAcceptTask::kDefaultHeadTimeoutMs), 1);
  std::string answer;
  EXPECT_EQ(idle.ReadToEnd(answer), LoopbackClient::End::kFin);
  EXPECT_EQ(answer, "");
  // Only the idle connection was dropped; the remaining one is the complete request, which still
  // relays below.
  EXPECT_EQ(ConnectionsBecome(1), 1u);
  complete.Send("more");
  EXPECT_EQ(complete.Read(4), "more");
}

TEST_F(ZebProxyServiceTest, TheDestinationsHalfCloseEndsOnlyTheClientsReadSideOnTheDirectRoad) {
  struct Road {
    const char* name;
    bool http;
  };
  // The transparent road has to come first: its wait for one observer call below would return at
  // once if an earlier round had already left a call behind.
  const Road roads[] = {{"transparent proxy after the edge timed out", false}, {"HTTP CONNECT without a chain", true}};
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  std::string payload(65536, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 23);
  for (const Road& road : roads) {
    testing::TcpEchoPeer origin(testing::TcpEchoPeer::Mode::kGreetThenHalfClose);
    uint16_t port = 0;
    if (road.http) {
      port = HttpPort();
    } else {
      ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", origin.port(), 7, true)), 0);
    }
    LoopbackClient client(port);
    if (road.http) {
      client.Send("CONNECT origin.test:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
      ASSERT_EQ(client.Read(strlen(kEstablished)), kEstablished) << road.name;
    } else {
      ASSERT_EQ(observer_.WaitFor(1).size(), 1u);
      ASSERT_EQ(kelto::testing::ZebTimersPeer::Fire(10000), 1);
    }
    std::string greeting;
    // The origin's end of stream must arrive as a clean end and not as a reset, since the client
    // goes on sending afterwards.
    EXPECT_EQ(client.ReadToEnd(greeting), LoopbackClient::End::kFin) << road.name;
    EXPECT_EQ(greeting, "hello") << road.name;
    // The other direction still carries every byte, and the client's end of stream reaches the origin.
    EXPECT_EQ(client.Send(payload), payload.size()) << road.name;
    client.HalfClose();
    EXPECT_TRUE(origin.wait_ended(1)) << road.name;
    EXPECT_EQ(origin.received().size(), payload.size()) << road.name;
    EXPECT_TRUE(origin.received() == payload) << road.name;
    // The connection is released once both directions have ended, not at the first end of stream.
    EXPECT_EQ(ConnectionsBecome(0), 0u) << road.name;
  }
}

TEST_F(ZebProxyServiceTest, AnOriginsResetReachesTheClientAsAResetAfterItsBytes) {
  testing::TcpEchoPeer origin(testing::TcpEchoPeer::Mode::kGreetThenReset);
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  LoopbackClient client(HttpPort());
  client.Send("CONNECT origin.test:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
  std::string bytes;
  EXPECT_EQ(client.ReadToEnd(bytes), LoopbackClient::End::kReset);
  // The answer and the greeting both arrive before the reset: bytes the origin sent first must not
  // be lost to it.
  EXPECT_EQ(bytes, std::string(kEstablished) + "hello");
  EXPECT_EQ(ConnectionsBecome(0), 0u);
}

TEST_F(ZebProxyServiceTest, AClientThatLeftBeforeSendingAnythingIsNotDialledDirectly) {
  testing::TcpEchoPeer echo;
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", echo.port(), 7, true)), 0);
  {
    LoopbackClient client(port);
    ASSERT_EQ(observer_.WaitFor(1).size(), 1u);
    // It leaves with a reset: an end of stream alone is a half-close, and a half-closed client still reads.
    const int fd = FindLoopbackSocket(client.local_port(), port);
    ASSERT_GE(fd, 0);
    // Linger switched on with a time of zero makes the close at the end of this block send a reset
    // instead of a normal end of stream.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  // The time-out finds the client gone: nothing to relay, so the connection ends without a direct dial.
  EXPECT_EQ(kelto::testing::ZebTimersPeer::Fire(10000), 1);
  EXPECT_EQ(ConnectionsBecome(0), 0u);
  EXPECT_EQ(echo.accepted(), 0);
  // Neither a fallback nor a failure is reported for a client that has gone, so "connected" stays
  // the only call.
  std::vector<ObservedCall> calls = observer_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "connected");
}

TEST_F(ZebProxyServiceTest, ProxiedAndUpstreamSocketsSendWithoutDelay) {
  testing::TcpEchoPeer echo;
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", echo.port(), 7, true)), 0);
  LoopbackClient transparent(port);
  transparent.Send("ping");
  ASSERT_EQ(observer_.WaitFor(1).size(), 1u);
  ASSERT_EQ(kelto::testing::ZebTimersPeer::Fire(10000), 1);
  // The echo shows that the first upstream connection is up before the second client starts, which
  // fixes the order of the echo's client ports used below.
  ASSERT_EQ(transparent.Read(4), "ping");
  SetHttpChains({ChainTo("elsewhere", 1, 3, false)}, true);
  LoopbackClient http(HttpPort());
  const std::string head = "GET http://origin.test:" + std::to_string(echo.port()) + "/ HTTP/1.1\r\n\r\n";
  http.Send(head);
  ASSERT_EQ(http.Read(head.size()), head);

  ASSERT_EQ(echo.client_ports().size(), 2u);
  // The first argument is the port on the socket's own side, the second its peer's. Putting the
  // proxy port first selects the socket the proxy accepted and not the client's; the last two
  // checks select the proxy's upstream sockets in the same way.
  EXPECT_EQ(NoDelayOf(FindLoopbackSocket(port, transparent.local_port())), 1);
  EXPECT_EQ(NoDelayOf(FindLoopbackSocket(HttpPort(), http.local_port())), 1);
  EXPECT_EQ(NoDelayOf(FindLoopbackSocket(echo.client_ports()[0], echo.port())), 1);
  EXPECT_EQ(NoDelayOf(FindLoopbackSocket(echo.client_ports()[1], echo.port())), 1);
}

TEST_F(ZebProxyServiceTest, StoppingTheServiceClosesEveryProxiedConnection) {
  testing::TcpEchoPeer echo;
  uint16_t port = 0;
  ASSERT_EQ(service_->GetTransparentProxyPort(port, ChainTo("origin.test", echo.port(), 7, true)), 0);
  LoopbackClient waiting(port);
  // Each client is waited for in turn, so both connect timers are pending when they are fired
  // together.
  ASSERT_EQ(observer_.WaitFor(1).size(), 1u);
  LoopbackClient relayed(port);
  ASSERT_EQ(observer_.WaitFor(2).size(), 2u);
  // Both connect timers run: both clients go direct.
  EXPECT_EQ(kelto::testing::ZebTimersPeer::Fire(10000), 2);
  relayed.Send("ping");
  ASSERT_EQ(relayed.Read(4), "ping");
  service_->Stop();
  // This client never sent anything and the other has relayed data, so Stop has to close idle and
  // active connections alike.
  EXPECT_TRUE(waiting.ClosedByPeer());
  EXPECT_TRUE(relayed.ClosedByPeer());
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

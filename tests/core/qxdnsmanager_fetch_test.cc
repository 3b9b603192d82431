// Server-list fetch (access point, HTTP, TCP resolver), URL, cache check and rotation.
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

#include "testing/release_gate.h"
#include "tests/core/qxdnsmanager_test_support.h"

namespace quorvix {
namespace dnstest {
namespace {

using Host = QXDNSManager::Host;
using testing::FakeAPClientManager;
using testing::TcpResolverPeer;

// The "#" of the app key "org#app" appears as %23, since a bare "#" would start the URL fragment.
// Each test appends the file version it expects.
const std::string kQuery = "?sdk_version=3.2.0&app_key=org%23app&file_version=";

// The report gathers one event per request attempt; the tests read the events back by name to
// check the order, URL and result of each attempt.
class DnsFetchTest : public DnsFixture {
protected:
    std::shared_ptr<QXRequestReport> report = std::make_shared<QXRequestReport>(QXReportEvent::REST_DNSLIST);
};

// ---- URL ----

TEST_F(DnsFetchTest, UrlFromDefaultsResolversAndCustomUrl) {
    // The flag chooses between the first address and the alternate one. With no list held, the
    // version sent is "1".
    EXPECT_EQ(settings.dnsUrl + kQuery + "1", dns->buildUrl(false));
    EXPECT_EQ(settings.dnsIp + kQuery + "1", dns->buildUrl(true));
    EXPECT_EQ("a%20b%23~", QXDNSManager::url_encode("a b#~"));

    // This list has no "file_version", so the query ends in an empty value instead of the "1" used
    // before.
    hold(imList({"a"}));
    EXPECT_EQ(settings.dnsUrl + kQuery, dns->buildUrl(false));

    // Resolvers of the held list come first; with HTTPS only an "http" one is skipped.
    hold(R"({"msync-im":{},"file_version":"3","resolver":{"hosts":[
        {"domain":"r0","protocol":"http","port":"80"},{"domain":"r1","protocol":"https","port":"443"}]}})");
    EXPECT_EQ("http://r0:80/quorvix/server.json" + kQuery + "3", dns->buildUrl(false));
    EXPECT_EQ("https://r1:443/quorvix/server.json" + kQuery + "3", dns->buildUrl(true));
    // Both calls share this index: the first used entry 0, and after the alternate call it rests
    // on entry 1.
    EXPECT_EQ(1, dns->resolverIndex.load());
    options->usingHttpsOnly = true;
    // Back at 0 the index points to the "http" entry r0, so the HTTPS-only search has something to
    // step over before it reaches r1.
    dns->resolverIndex = 0;
    EXPECT_EQ("https://r1:443/quorvix/server.json" + kQuery + "3", dns->buildUrl(false));
    // No entry is usable under HTTPS-only, so the URL comes from the HTTPS default and not from
    // the plain one.
    hold(R"({"msync-im":{},"resolver":{"hosts":[{"domain":"only-http","protocol":"http"}]}})");
    EXPECT_EQ(settings.dnsUrlHttps + kQuery, dns->buildUrl(false));

    // A custom URL is returned exactly as given: the space is not encoded, no query is added, and
    // the alternate attempt gets the same text.
    options->setDnsURL("http://127.0.0.1:1/custom list");
    EXPECT_EQ("http://127.0.0.1:1/custom list", dns->buildUrl(false));
    EXPECT_EQ("http://127.0.0.1:1/custom list", dns->buildUrl(true));
}

// ---- access point ----

TEST_F(DnsFetchTest, AccessPointAnswerIsStoredWithoutHttp) {
    auto ap = std::make_shared<FakeAPClientManager>();
    const std::string list = imList({"ap1", "ap2"}, ",\"enableDataReport\":\"true\"");
    ap->answerWith(list, 200);
    build(ap);
    EXPECT_EQ(1u, ap->listenerCount());

    // The validity is taken from the clock somewhere inside the call, so readings on both sides
    // bracket it. 86400000 ms is 24 hours.
    const int64_t before = nowMs();
    std::shared_ptr<QXError> error = dns->getDnsListFromServer(report);
    const int64_t after = nowMs();

    EXPECT_EQ(0, error->mErrorCode);
    EXPECT_EQ(1, ap->requestCount());
    EXPECT_EQ(0u, http.receivedCount());
    EXPECT_EQ(list, testsupport::readFile(serverFile()));
    const int64_t validBefore = dns->dnsConfig.validBefore.load();
    EXPECT_GE(validBefore, before + 86400000);
    EXPECT_LE(validBefore, after + 86400000);
    EXPECT_EQ(std::to_string(validBefore), dnsTime());
    // The configuration file is written by the background save thread; reading it before this wait
    // could show the old content.
    config->waitForBackgroundSaves();
    EXPECT_NE(std::string::npos, testsupport::readFile(configFile()).find(std::to_string(validBefore)));
    // The list carries "enableDataReport":"true", and that switch is passed on to the access point
    // client exactly once.
    EXPECT_EQ(std::vector<bool>{true}, ap->dataReportSwitches());
    EXPECT_FALSE(dns->dnsFromTcpServer.load());

    // The manager registered itself as a listener when it was built. Once it is gone the client
    // must hold no listener, or a later answer would reach a destroyed object.
    dns.reset();
    config.reset();
    EXPECT_EQ(0u, ap->listenerCount());
}

TEST_F(DnsFetchTest, EmptyAccessPointAnswerFallsBackToHttpAtOnce) {
    auto ap = std::make_shared<FakeAPClientManager>();
    ap->answerWith("", 100);
    build(ap);
    http.enqueue("/quorvix/server.json", 200, imList({"h1"}));
    testsupport::LogCapture log;

    EXPECT_EQ(0, dns->getDnsListFromServer(report)->mErrorCode);
    EXPECT_TRUE(log.waitForText("Get empty dnsconfig from ap server!Use http request again"));
    EXPECT_EQ(1u, http.receivedCount());
    EXPECT_EQ(imList({"h1"}), testsupport::readFile(serverFile()));
    EXPECT_TRUE(ap->dataReportSwitches().empty());

    // A garbage answer is treated the same way.
    ap->answerWith("not a list", 100);
    http.enqueue("/quorvix/server.json", 200, imList({"h2"}));
    // A null report is accepted: the fetch works the same and just records no events.
    EXPECT_EQ(0, dns->getDnsListFromServer(nullptr)->mErrorCode);
    EXPECT_EQ(2u, http.receivedCount());
    EXPECT_EQ(std::vector<std::string>{"h2:6717"}, domains(dns->dnsConfig.imHosts));
}

// ---- HTTP ----

TEST_F(DnsFetchTest, SecondHttpAttemptUsesTheAlternateUrl) {
    // The first answer is a 404, which sends the second attempt to the alternate path. Each path
    // has its own scripted reply, so a request to the wrong one would not receive this list.
    http.enqueue("/quorvix/server.json", 404, "missing");
    http.enqueue("/alt/quorvix/server.json", 200, imList({"alt"}));

    EXPECT_EQ(0, dns->getDnsListFromServer(report)->mErrorCode);

    std::vector<testing::RestTestServer::Received> got = http.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("GET", got[0].method);
    EXPECT_EQ("/quorvix/server.json" + kQuery + "1", got[0].rawPath);
    EXPECT_EQ("/alt/quorvix/server.json" + kQuery + "1", got[1].rawPath);
    auto rest = events(*report, "Rest_ServerDnsList");
    ASSERT_EQ(2u, rest.size());
    // Attempts are numbered from 1, and the failed one stays in the report next to the one that
    // succeeded.
    EXPECT_EQ(1, rest[0].attempt);
    EXPECT_EQ(404, rest[0].code);
    EXPECT_EQ(2, rest[1].attempt);
    EXPECT_EQ(200, rest[1].code);
    EXPECT_EQ("GET", rest[1].method);
    EXPECT_EQ(std::vector<std::string>{"alt:6717"}, domains(dns->dnsConfig.imHosts));
}

TEST_F(DnsFetchTest, StoredListIsWrittenOffTheFetchBeforeAnyLaterReadAndIsNotMarkedValidAfterAClear) {
    const std::string list = imList({"h1"});
    const std::string file = dir.path() + "/server.json";
    test::ReleaseGate hold;
    // The waiter occupies the save thread until the gate is released, so the list write queued by
    // the fetch stays behind it. Without the check that the gate was reached, the write could slip
    // through first.
    config->addBackgroundSave(hold.waiter());
    ASSERT_TRUE(hold.reached());

    // The fetch returns with the list in memory while the save thread is still busy.
    http.enqueue("/quorvix/server.json", 200, list);
    EXPECT_EQ(0, dns->getDnsListFromServer(report)->mErrorCode);
    const int64_t validBefore = dns->dnsConfig.validBefore.load();
    EXPECT_NE(-1, validBefore);
    EXPECT_EQ(std::vector<std::string>{"h1:6717"}, domains(dns->dnsConfig.imHosts));
    EXPECT_FALSE(QXPathUtil::isFileExist(file));

    // A logout's clear returns while the write is still queued, and the write, once it runs, does not
    // mark the list valid again.
    auto clear = std::async(std::launch::async, [&] { dns->clearDnsConfig(); });
    const bool returned = clear.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Sampled before the gate opens; after the release the queued write may create the file at any
    // moment.
    const bool writtenMeanwhile = QXPathUtil::isFileExist(file);
    hold.release();
    clear.wait();
    EXPECT_TRUE(returned) << "the clear waits for the save queue";
    EXPECT_FALSE(writtenMeanwhile);
    // After the queue has drained the file holds the list, but the stored time is still "-1": the
    // write saves the text and leaves out the validity that the clear withdrew.
    config->waitForBackgroundSaves();
    EXPECT_EQ(list, testsupport::readFile(file));
    EXPECT_EQ("-1", dnsTime());
    EXPECT_EQ(-1, dns->dnsConfig.validBefore.load());

    // A read of the stored copy waits for a write still queued.
    testsupport::LogCapture log;
    test::ReleaseGate second;
    config->addBackgroundSave(second.waiter());
    ASSERT_TRUE(second.reached());
    const std::string next = imList({"h2"});
    http.enqueue("/quorvix/server.json", 200, next);
    EXPECT_EQ(0, dns->getDnsListFromServer(nullptr)->mErrorCode);
    // The gate opens once the log shows that the local read has begun. Releasing it earlier could
    // let the write finish first, and the test would then prove nothing about waiting.
    std::thread reader([&] {
        if (log.waitForText("getDnsListFromLocal()")) second.release();
    });
    EXPECT_EQ(0, dns->getDnsListFromLocal()->mErrorCode);
    reader.join();
    // The read returned the hosts of the second list, so it did not pick up the "h1" text that was
    // in the file when it started.
    EXPECT_EQ(std::vector<std::string>{"h2:6717"}, domains(dns->dnsConfig.imHosts));
    EXPECT_EQ(next, testsupport::readFile(file));
}

TEST_F(DnsFetchTest, TcpResolverAnswersWhenHttpFails) {
    TcpResolverPeer res;
    // The extra field contains a space, so comparing the stored file with this text shows that the
    // list passes through the TCP reply unchanged.
    const std::string list = imList({"tcp-im"}, ",\"note\":\"with space\"");
    res.setReply(TcpResolverPeer::replyFor(list));
    ASSERT_TRUE(res.start());
    pointTcpResolverAt(res.port());
    // Both HTTP attempts answer 500 (nothing scripted).

    std::shared_ptr<QXError> error = dns->getDnsListFromServer(report);

    EXPECT_EQ(0, error->mErrorCode);
    // The resolver is the last resort: both HTTP attempts are used up before the single TCP
    // request is made.
    EXPECT_EQ(2u, http.receivedCount());
    EXPECT_EQ(1u, res.requests().size());
    EXPECT_TRUE(dns->dnsFromTcpServer.load());
    EXPECT_EQ(list, testsupport::readFile(serverFile()));
    auto tcp = events(*report, "Msync_TCPServerDnsList");
    ASSERT_EQ(1u, tcp.size());
    EXPECT_EQ("127.0.0.1:" + std::to_string(res.port()), tcp[0].host);
}

TEST_F(DnsFetchTest, CustomUrlNeverFallsBackToTheTcpResolver) {
    TcpResolverPeer res;
    res.setReply(TcpResolverPeer::replyFor(imList({"x"})));
    ASSERT_TRUE(res.start());
    pointTcpResolverAt(res.port());
    options->setDnsURL(refusedUrl("/custom"));

    std::shared_ptr<QXError> error = dns->getDnsListFromServer(report);

    EXPECT_EQ(300, error->mErrorCode);
    auto rest = events(*report, "Rest_ServerDnsList");
    ASSERT_EQ(2u, rest.size());
    // A refused connection has no HTTP status, so the attempt is recorded with -3.
    EXPECT_EQ(-3, rest[0].code);
    // The second attempt repeats the custom URL, as there is no alternate address for it.
    EXPECT_EQ(refusedUrl("/custom"), rest[1].url);
    EXPECT_EQ(0u, res.connectionCount());
    EXPECT_FALSE(QXPathUtil::isFileExist(serverFile()));
    // A failed fetch writes no time at all. That differs from the "-1" which a clear stores.
    EXPECT_EQ("<unset>", dnsTime());
    EXPECT_EQ(-1, dns->dnsConfig.validBefore.load());
}

TEST_F(DnsFetchTest, FailedWriteKeepsTheListButStoresNoValidity) {
    // A directory at the file's path makes the open fail even for root, which a mere change of
    // permissions would not do.
    ASSERT_EQ(0, ::mkdir(serverFile().c_str(), 0755));  // the file cannot be opened for writing
    http.enqueue("/quorvix/server.json", 200, imList({"w"}));
    testsupport::LogCapture log;

    EXPECT_EQ(0, dns->getDnsListFromServer(nullptr)->mErrorCode);

    EXPECT_GT(dns->dnsConfig.validBefore.load(), nowMs());
    // The validity stays in memory only. Storing it would make a later start treat a missing file
    // as a valid list.
    EXPECT_EQ("<unset>", dnsTime());
    EXPECT_TRUE(log.waitForText("write server.json failed"));
    Host out;
    EXPECT_EQ(0, dns->getCurrentHost(QXDNSManager::IM, out, false)->mErrorCode);
    EXPECT_EQ("w", out.domain);
}

// ---- TCP resolver ----

class DnsTcpTest : public DnsFetchTest {};

TEST_F(DnsTcpTest, RequestBytesOnTheWire) {
    TcpResolverPeer res;
    res.setReply(TcpResolverPeer::replyFor(imList({"a"})));
    ASSERT_TRUE(res.start());
    hold(imList({"a"}, ",\"file_version\":\"7\""));

    std::string reply = "stale";
    EXPECT_EQ(0, dns->DownloadDNSFile("127.0.0.1", res.port(), reply)->mErrorCode);

    // The frame starts with a 4-byte big-endian length: 0x57 is 87, the size of the JSON text with
    // its closing CR LF, and 4 + 87 gives the 91 bytes checked below. The explicit length 4 is
    // needed because the header begins with zero bytes, which would end a C string. The version
    // sent is "1" although the held list says "7".
    const std::string expected =
        std::string("\x00\x00\x00\x57", 4) +
        "{\"cmd\": \"dns\",\"payload\" :{\"app_key\": \"org#app\",\"file_version\" : \"1\",\"type\" : \"json\"}}\r\n";
    ASSERT_EQ(1u, res.requests().size());
    EXPECT_EQ(expected, res.requests()[0]);
    EXPECT_EQ(91u, expected.size());
    // The download hands back the whole envelope without its length header; taking the list out of
    // it is the separate step tested by ReplyChecks.
    EXPECT_EQ(TcpResolverPeer::replyFor(imList({"a"})), reply);

    // An app key with JSON specials is escaped, so the request stays one JSON object.
    options->setAppKey("o\"g\\x#a\n");
    EXPECT_EQ("{\"cmd\": \"dns\",\"payload\" :{\"app_key\": \"o\\\"g\\\\x#a\\u000a\",\"file_version\" : \"1\","
              "\"type\" : \"json\"}}\r\n",
              dns->buildReq());
}

TEST_F(DnsTcpTest, ReplyChecks) {
    const std::string list = imList({"a"});
    // Code 303 stands for text that is not JSON, 401 for JSON of the wrong shape, type or status.
    // "cmd" and "type" are compared by their beginning: "dnsx" and "jsonp" pass, while the
    // shortened "dn" and "jso" fail. The status must be the number 200, so the string "200" is
    // turned down.
    struct Case {
        std::string reply;
        int code;
    } cases[] = {
        {TcpResolverPeer::replyFor(list), 0},
        {TcpResolverPeer::replyFor(list, 200, "dnsx", "jsonp"), 0},
        {TcpResolverPeer::replyFor(list, 500), 401},
        {TcpResolverPeer::replyFor(list, 200, "dn"), 401},
        {TcpResolverPeer::replyFor(list, 200, "dns", "jso"), 401},
        {"not json", 303},
        {"[1,2]", 401},
        {"{\"cmd\":\"dns\",\"status\":\"200\",\"payload\":{\"type\":\"json\",\"body\":\"{}\"}}", 401},
        {"{\"cmd\":\"dns\",\"status\":200,\"payload\":\"{}\"}", 401},
        {"{\"cmd\":\"dns\",\"status\":200,\"payload\":{\"type\":\"json\",\"body\":{}}}", 401},
        {"{\"cmd\":\"dns\",\"status\":200,\"payload\":{\"type\":\"json\"}}", 401},
        {"{\"cmd\":5,\"status\":200,\"payload\":{\"type\":\"json\",\"body\":\"x\"}}", 401},
        {"{\"status\":200,\"payload\":{\"type\":\"json\",\"body\":\"x\"}}", 401},
    };
    for (const Case& c : cases) {
        // The text is both input and output, so each case works on a copy. Success replaces the
        // envelope with the list inside it; a failure leaves the envelope as it was.
        std::string text = c.reply;
        std::shared_ptr<QXError> error = dns->parseBodyFromTCPDnsServer(text);
        EXPECT_EQ(c.code, error->mErrorCode) << c.reply;
        EXPECT_EQ(c.code == 0 ? list : c.reply, text) << c.reply;
    }
    EXPECT_EQ("File is invalid", QXError(401).mDescription);
}

TEST_F(DnsTcpTest, MisbehavingResolversFailWithoutStaleText) {
    // A refused connection gives 304, while a peer that accepts and then misbehaves gives 300. The
    // header value matters for the oversized mode: the largest 32-bit length and 4194305, one byte
    // more than 4 MiB, both fail.
    struct Case {
        TcpResolverPeer::Mode mode;
        uint32_t header;
        int code;
    } cases[] = {
        {TcpResolverPeer::Mode::kRefuse, 0, 304},
        {TcpResolverPeer::Mode::kAcceptAndClose, 0, 300},
        {TcpResolverPeer::Mode::kSilent, 0, 300},
        {TcpResolverPeer::Mode::kShortFrame, 0, 300},
        {TcpResolverPeer::Mode::kOversizedHeader, 0xFFFFFFFFu, 300},
        {TcpResolverPeer::Mode::kOversizedHeader, 4u * 1024 * 1024 + 1, 300},
    };
    // 300000 microseconds are 0.3 seconds, which keeps the silent peer from holding up the test
    // for the normal reply timeout.
    settings.tcpReplyTimeoutMicros = 300000;
    dns->setSettings(settings);
    for (const Case& c : cases) {
        TcpResolverPeer res;
        res.setReply(TcpResolverPeer::replyFor(imList({"a"})));
        res.setOversizedLength(c.header);
        ASSERT_TRUE(res.start(c.mode));
        std::string reply = "stale text of an earlier attempt";
        std::shared_ptr<QXError> error = dns->DownloadDNSFile("127.0.0.1", res.port(), reply);
        EXPECT_EQ(c.code, error->mErrorCode) << static_cast<int>(c.mode);
        // The caller's text is emptied on failure too, so a leftover from an earlier attempt
        // cannot be parsed as this resolver's answer.
        EXPECT_EQ("", reply) << static_cast<int>(c.mode);
    }
}

TEST_F(DnsTcpTest, NextResolverAfterARefusal) {
    TcpResolverPeer refusing;
    ASSERT_TRUE(refusing.start(TcpResolverPeer::Mode::kRefuse));
    TcpResolverPeer answering;
    answering.setReply(TcpResolverPeer::replyFor(imList({"from-second"})));
    ASSERT_TRUE(answering.start());
    const std::string held = "{\"msync-im\":{},\"tcp_resolver\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" +
                             std::to_string(refusing.port()) + "\"},{\"ip\":\"127.0.0.1\",\"port\":\"" +
                             std::to_string(answering.port()) + "\"}]}}";
    // The list goes both to disk and into memory, since the fallback loads the stored copy again
    // before it picks a resolver.
    testsupport::writeFile(serverFile(), held);
    hold(held);
    dns->randomOffer();  // the fallback reloads the stored order itself

    std::string response;
    EXPECT_EQ(0, dns->getDnsListFromTCPServer(response, report)->mErrorCode);

    EXPECT_EQ(imList({"from-second"}), response);
    auto tcp = events(*report, "Msync_TCPServerDnsList");
    // One refusal is enough to move on: attempt 1 ends with 304 at the first port, attempt 2
    // succeeds at the second, and no third event follows.
    ASSERT_EQ(2u, tcp.size());
    EXPECT_EQ(1, tcp[0].attempt);
    EXPECT_EQ(304, tcp[0].code);
    EXPECT_EQ("127.0.0.1:" + std::to_string(refusing.port()), tcp[0].host);
    EXPECT_EQ(2, tcp[1].attempt);
    EXPECT_EQ(0, tcp[1].code);
    // Besides handing back the text, the call has already loaded it into the model.
    EXPECT_EQ(std::vector<std::string>{"from-second:6717"}, domains(dns->dnsConfig.imHosts));
}

TEST_F(DnsTcpTest, WithoutAListTheBuiltInResolverIsTriedThreeTimes) {
    TcpResolverPeer res;
    ASSERT_TRUE(res.start(TcpResolverPeer::Mode::kAcceptAndClose));
    pointTcpResolverAt(res.port());

    std::string response;
    EXPECT_NE(0, dns->getDnsListFromTCPServer(response, report)->mErrorCode);

    // The peer counts connections on its own side, perhaps a little after the client has given up,
    // so the count is waited for before it is compared.
    EXPECT_TRUE(res.waitForConnections(3, 3000));
    EXPECT_EQ(3u, res.connectionCount());
    auto tcp = events(*report, "Msync_TCPServerDnsList");
    ASSERT_EQ(3u, tcp.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i + 1, tcp[i].attempt);
        EXPECT_EQ("127.0.0.1:" + std::to_string(res.port()), tcp[i].host);
    }
}

TEST_F(DnsTcpTest, FailingFallbackIsBoundedAndDoesNotNest) {
    TcpResolverPeer a;
    TcpResolverPeer b;
    ASSERT_TRUE(a.start(TcpResolverPeer::Mode::kRefuse));
    ASSERT_TRUE(b.start(TcpResolverPeer::Mode::kRefuse));
    const std::string held = "{\"msync-im\":{},\"tcp_resolver\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" +
                             std::to_string(a.port()) + "\"},{\"ip\":\"127.0.0.1\",\"port\":\"" +
                             std::to_string(b.port()) + "\"}]}}";
    testsupport::writeFile(serverFile(), held);
    hold(held);
    // Start at the two built-in resolvers, so the third attempt wraps to the list's start.
    dns->tcpResolverIndex = 2;

    std::shared_ptr<QXError> error = dns->getDnsListFromServer(report);

    EXPECT_NE(0, error->mErrorCode);
    EXPECT_EQ(2u, http.receivedCount());  // a nested fetch would have asked HTTP again
    auto tcp = events(*report, "Msync_TCPServerDnsList");
    // The list holds a, b and two built-in resolvers at positions 0 to 3. Starting at 2, the three
    // attempts use positions 2, 3 and then 4 modulo 4 = 0, which is a. Position 1 is never
    // reached, so b sees no connection.
    ASSERT_EQ(3u, tcp.size());
    EXPECT_EQ("127.0.0.1:" + std::to_string(refusingPort()), tcp[0].host);
    EXPECT_EQ("127.0.0.1:" + std::to_string(refusingPort()), tcp[1].host);
    EXPECT_EQ("127.0.0.1:" + std::to_string(a.port()), tcp[2].host);
    EXPECT_EQ(0u, b.connectionCount());
    // A fetch that fails throughout leaves the stored list in place.
    EXPECT_EQ(held, testsupport::readFile(serverFile()));
}

// ---- cache check and rotation ----

class DnsCacheTest : public DnsFetchTest {};

TEST_F(DnsCacheTest, ValidStoredListIsLoadedWithoutTraffic) {
    auto ap = std::make_shared<FakeAPClientManager>();
    build(ap);
    testsupport::writeFile(serverFile(), imList({"i1", "i2", "i3"}));
    // The validity lies ten minutes ahead, so the stored copy counts as current and neither the
    // access point nor HTTP is asked.
    const int64_t until = nowMs() + 600000;
    config->setConfig(KEY_DNS_TIME, std::to_string(until));
    dns->imIndex = 2;
    dns->restIndex = 1;
    dns->tcpResolverIndex = 1;
    dns->resolverIndex = 1;
    dns->monitorIndex = 3;

    dns->checkDNS();

    EXPECT_EQ(0u, http.receivedCount());
    EXPECT_EQ(0, ap->requestCount());
    EXPECT_EQ(until, dns->dnsConfig.validBefore.load());
    std::vector<std::string> loaded = domains(dns->dnsConfig.imHosts);
    // Loading may change the order of the hosts, so the names are compared sorted.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ((std::vector<std::string>{"i1:6717", "i2:6717", "i3:6717"}), loaded);
    EXPECT_EQ(0, dns->imIndex.load());
    EXPECT_EQ(0, dns->restIndex.load());
    EXPECT_EQ(0, dns->tcpResolverIndex.load());
    EXPECT_EQ(0, dns->resolverIndex.load());
    // Loading puts the other positions back to 0, but the monitor position is left alone.
    EXPECT_EQ(3, dns->monitorIndex.load());

    // Valid in memory: nothing at all happens.
    testsupport::writeFile(serverFile(), imList({"changed"}));
    // The validity in memory is still good, so the changed file is not even read and the three
    // hosts remain.
    dns->checkDNS();
    EXPECT_EQ(3u, dns->dnsConfig.imHosts.size());
}

TEST_F(DnsCacheTest, MissingOrExpiredValidityFetches) {
    testsupport::writeFile(serverFile(), imList({"old"}));
    // Each value must count as "no valid list": the cleared marker, an empty text, a text that is
    // no number, and a time one second after the epoch, long past.
    for (const char* stored : {"-1", "", "abc", "1000"}) {
        config->waitForBackgroundSaves();  // the last round's write records its own validity first
        http.clearReceived();
        // Without this the validity left by the round before would end the check early, and the
        // stored value would not be looked at.
        dns->dnsConfig.validBefore = -1;
        config->setConfig(KEY_DNS_TIME, std::string(stored));
        http.enqueue("/quorvix/server.json", 200, imList({"fresh"}));
        dns->checkDNS();
        EXPECT_EQ(1u, http.receivedCount()) << stored;
        EXPECT_EQ(std::vector<std::string>{"fresh:6717"}, domains(dns->dnsConfig.imHosts)) << stored;
        EXPECT_GT(dns->dnsConfig.validBefore.load(), nowMs()) << stored;
        // Puts the old hosts back into the model, so "fresh" in the next round can only come from
        // a new fetch.
        ASSERT_EQ(0, dns->parseDnsServer(imList({"old"}), false)->mErrorCode);
    }
}

TEST_F(DnsCacheTest, UnreadableStoredListIsFetchedAgain) {
    config->setConfig(KEY_DNS_TIME, std::to_string(nowMs() + 600000));
    // No "server.json"; the fetch fails as well.
    dns->checkDNS();
    // Both HTTP attempts were made and failed. The validity that promised a readable file is then
    // withdrawn in memory and in the configuration, so the next check fetches again.
    EXPECT_EQ(2u, http.receivedCount());
    EXPECT_EQ(-1, dns->dnsConfig.validBefore.load());
    EXPECT_EQ("-1", dnsTime());

    // Here the file exists but does not parse, which leads to a download just as a missing file
    // does.
    testsupport::writeFile(serverFile(), "{broken");
    config->setConfig(KEY_DNS_TIME, std::to_string(nowMs() + 600000));
    http.enqueue("/quorvix/server.json", 200, imList({"repaired"}));
    dns->checkDNS();
    EXPECT_EQ(std::vector<std::string>{"repaired:6717"}, domains(dns->dnsConfig.imHosts));
    EXPECT_EQ(imList({"repaired"}), testsupport::readFile(serverFile()));
}

TEST_F(DnsCacheTest, SandboxOrListSwitchedOffChecksNothing) {
    testsupport::LogCapture log;
    options->isSandboxMode = true;
    dns->checkDNS();
    EXPECT_TRUE(log.waitForText("QXSessionManager::checkDNS(), dns is not enabled"));
    options->isSandboxMode = false;
    // Turning off the server list in the private options has the same effect as sandbox mode: no
    // load and no request.
    options->privateConfigs()->enableDnsConfig = false;
    dns->checkDNS();
    EXPECT_EQ(0u, http.receivedCount());
    EXPECT_FALSE(log.containsText("no saved dns list, download it"));
}

TEST_F(DnsCacheTest, EndOfTheListDownloadsAgain) {
    hold(imList({"old1", "old2", "old3"}));
    // Position 2 is the last of three hosts, so asking for the next one runs off the end and
    // triggers the download.
    dns->imIndex = 2;
    http.enqueue("/quorvix/server.json", 200, imList({"new1", "new2"}));
    testsupport::LogCapture log;

    Host out;
    EXPECT_EQ(0, dns->getNextAvailableHost(QXDNSManager::IM, out, false)->mErrorCode);

    EXPECT_TRUE(log.waitForText("tried all candidates, download again"));
    EXPECT_EQ(1u, http.receivedCount());
    EXPECT_EQ(0, dns->imIndex.load());
    // The new list may be shuffled, so the result is compared with whatever host now stands first.
    EXPECT_EQ(dns->dnsConfig.imHosts[0].domain, out.domain);
    EXPECT_TRUE(out.domain == "new1" || out.domain == "new2") << out.domain;

    // A failed download is returned, with the position back at the start.
    dns->imIndex = 1;
    EXPECT_EQ(304, dns->getNextAvailableHost(QXDNSManager::IM, out, false)->mErrorCode);
    EXPECT_EQ(0, dns->imIndex.load());
}

TEST_F(DnsCacheTest, GzipCopyOfTheStoredList) {
    const std::string gz = dir.path() + "/dns.gz";
    // The target path is returned even though there is no stored list to compress, so the return
    // value does not tell whether the file was written.
    EXPECT_EQ(gz, dns->compress2GZfile(gz));
    EXPECT_FALSE(QXPathUtil::isFileExist(gz));
    testsupport::writeFile(serverFile(), imList({"z"}));
    EXPECT_EQ(gz, dns->compress2GZfile(gz));
    const std::string bytes = testsupport::readFile(gz);
    ASSERT_GE(bytes.size(), 2u);
    // 0x1f 0x8b are the two bytes that open every gzip file.
    EXPECT_EQ('\x1f', bytes[0]);
    EXPECT_EQ('\x8b', bytes[1]);
}

}  // namespace
}  // namespace dnstest
}  // namespace quorvix

// Server-list model, document parser and host selection.
#include <algorithm>

#include "tests/core/qxdnsmanager_test_support.h"

namespace quorvix {
namespace dnstest {
namespace {

using Host = QXDNSManager::Host;

class DnsParserTest : public DnsFixture {};

TEST_F(DnsParserTest, MinimalListHoldsOnlyTheBuiltInTcpResolvers) {
    // Replaces the fixture's resolver settings, which point at a local port that refuses
    // connections, so that the real defaults can be compared.
    dns->setSettings(QXDNSManager::builtinSettings());
    const QXDNSManager::Settings builtin = QXDNSManager::builtinSettings();

    std::shared_ptr<QXError> error = dns->parseDnsServer("{\"msync-im\":{}}", false);

    EXPECT_EQ(0, error->mErrorCode);
    // The TCP resolvers are left out of this loop because they are the one kind that a list
    // without hosts still fills.
    for (auto kind : {QXDNSManager::RESOLVER, QXDNSManager::IM, QXDNSManager::REST, QXDNSManager::MONITOR}) {
        EXPECT_TRUE(dns->dnsConfig.hosts(kind).empty()) << kind;
        EXPECT_TRUE(dns->dnsConfig.priorityMap(kind).empty()) << kind;
    }
    ASSERT_EQ(2u, dns->dnsConfig.tcpResolverHosts.size());
    for (size_t i = 0; i < 2; ++i) {
        const Host& h = dns->dnsConfig.tcpResolverHosts[i];
        EXPECT_EQ(builtin.resolverDomain, h.domain);
        // Both built-in entries share the domain and port and differ in the address alone.
        EXPECT_EQ(i == 0 ? builtin.resolverIp1 : builtin.resolverIp2, h.ip);
        EXPECT_EQ(2020, h.port);
        EXPECT_EQ("", h.protocol);
        EXPECT_EQ("", h.channel);
        EXPECT_EQ("", h.chainId);
    }
    // Built-in resolvers carry no priority, so they can be reached through the list but not
    // through a priority group.
    EXPECT_TRUE(dns->dnsConfig.tcpResolverPriorityMap.empty());
    EXPECT_TRUE(dns->dnsConfig.urlChannelMap.empty());
    EXPECT_EQ("", dns->dnsConfig.fileVersion);
    EXPECT_EQ((std::vector<std::string>{"clear", "start"}), zeb->calls());
}

TEST_F(DnsParserTest, RejectedDocumentsLeaveTheModelAsItWas) {
    // Fills the model with values that differ from the defaults, so a rejected document that reset
    // anything would be noticed.
    ASSERT_EQ(0, dns->parseDnsServer(imList({"kept"}, ",\"file_version\":\"9\",\"gcm_enabled\":\"true\""), false)
                     ->mErrorCode);
    const std::vector<std::string> before = domains(dns->dnsConfig.imHosts);
    const size_t tcpBefore = dns->dnsConfig.tcpResolverHosts.size();

    // The texts fail in different ways: an array at the top, no "msync-im", a missing brace, no
    // text at all, a bare string, and a "msync-im" that is not an object.
    const char* rejected[] = {
        "[]",
        "{\"rest\":{}}",
        "{\"msync-im\":{}",
        "",
        "\"msync-im\"",
        "{\"msync-im\":[]}",
        "{\"msync-im\":\"x\"}",
    };
    for (const char* text : rejected) {
        // The recorder keeps adding up calls, so it is emptied for each text.
        zeb->clearCalls();
        std::shared_ptr<QXError> error = dns->parseDnsServer(text, false);
        EXPECT_EQ(303, error->mErrorCode) << text;
        EXPECT_EQ("Unknown server error", error->mDescription) << text;
        // "clear" is missing here, while an accepted document produces it first. The old state is
        // therefore dropped after the document has passed its checks, not before.
        EXPECT_EQ(std::vector<std::string>{"start"}, zeb->calls()) << text;
        EXPECT_EQ(before, domains(dns->dnsConfig.imHosts)) << text;
        EXPECT_EQ(tcpBefore, dns->dnsConfig.tcpResolverHosts.size()) << text;
        EXPECT_EQ("9", dns->dnsConfig.fileVersion) << text;
        EXPECT_TRUE(dns->gcmEnabled.load()) << text;
    }
}

TEST_F(DnsParserTest, HttpsFilterDropsLowerCaseHttpsButRegistersTheRestChain) {
    // With HTTPS off, entries whose protocol is exactly "https" are dropped. The comparison
    // respects case, so those marked "HTTPS" stay in the list.
    options->usingHttps = false;
    const std::string doc = R"({
      "resolver":{"hosts":[{"domain":"res.s","protocol":"https"},{"domain":"res.S","protocol":"HTTPS"}]},
      "rest":{"hosts":[{"domain":"rest.s","port":"443","protocol":"https","chainId":"7","channel":"c1","priority":"1"},
                       {"domain":"rest.S","ip":"10.0.0.9","port":"443","protocol":"HTTPS","chainId":"8"}]},
      "msync-im":{"hosts":[{"domain":"im.s","ip":"10.0.0.1","port":"443","protocol":"https","chainId":"3"}]},
      "mserver-im":{"hosts":[{"domain":"mon.s","ip":"10.0.0.7","protocol":"https"},{"domain":"mon.S","protocol":"HTTPS"}]}
    })";

    ASSERT_EQ(0, dns->parseDnsServer(doc, false)->mErrorCode);

    EXPECT_EQ(std::vector<std::string>{"res.S:-1"}, domains(dns->dnsConfig.resolverHosts));
    // When a host has both an ip and a domain, the ip is used as its address.
    EXPECT_EQ(std::vector<std::string>{"10.0.0.9:443"}, domains(dns->dnsConfig.restHosts));
    // A dropped host does not enter its priority group either, otherwise a lookup by priority
    // would still return it.
    EXPECT_TRUE(dns->dnsConfig.restPriorityMap.empty());
    // The message-sync section is not filtered by protocol, so its "https" host is kept.
    EXPECT_EQ(std::vector<std::string>{"10.0.0.1:443"}, domains(dns->dnsConfig.imHosts));
    // The monitor section reads no "ip".
    EXPECT_EQ(std::vector<std::string>{"mon.S:-1"}, domains(dns->dnsConfig.monitorHosts));
    EXPECT_EQ("", dns->getUrlChannel("rest.s:443"));
    // Checked after the lookup above, so it also shows that asking for an unknown address does not
    // insert an empty entry.
    EXPECT_EQ(0u, dns->dnsConfig.urlChannelMap.count("rest.s:443"));
    EXPECT_EQ(0u, dns->dnsConfig.urlChannelMap.count("res.s"));
    // The chain of the filtered "rest.s" is registered all the same. REST chains are keyed by
    // domain even where an ip is given, as for "rest.S", while the message-sync chain is keyed by
    // its ip.
    EXPECT_EQ((std::vector<std::string>{"clear", "setRestChain(rest.s,443,7)", "setRestChain(rest.S,443,8)",
                                        "setIMChain(10.0.0.1,443,3)", "start"}),
              zeb->calls());
}

TEST_F(DnsParserTest, ResolverHostsAreCopiedToTheTcpResolversUnlessTheUrlIsCustom) {
    const std::string doc = R"({"tcp_resolver":{"hosts":[{"domain":"t1","port":"3030","protocol":"https"}]},
      "resolver":{"hosts":[{"domain":"r1","port":"80","channel":"ch","priority":"0"}]},"msync-im":{}})";

    ASSERT_EQ(0, dns->parseDnsServer(doc, false)->mErrorCode);
    EXPECT_EQ(std::vector<std::string>{"r1:80"}, domains(dns->dnsConfig.resolverHosts));
    // The order is fixed: the document's own TCP resolvers, then copies of the HTTP resolvers,
    // then the two built-in ones. A copy trades its port for 2020, so r1:80 becomes r1:2020.
    EXPECT_EQ((std::vector<std::string>{"t1:3030", "r1:2020", "127.0.0.1:" + std::to_string(refusingPort()),
                                        "127.0.0.1:" + std::to_string(refusingPort())}),
              domains(dns->dnsConfig.tcpResolverHosts));
    EXPECT_EQ("", dns->dnsConfig.tcpResolverHosts[0].protocol);  // not read for TCP resolvers
    // The channel is entered under both ports, so a lookup finds it whichever way the resolver was
    // reached.
    EXPECT_EQ("ch", dns->getUrlChannel("r1:80"));
    EXPECT_EQ("ch", dns->getUrlChannel("r1:2020"));
    // Priority "0" is a valid group. It stays with the HTTP resolver and is not carried over to
    // the copy.
    EXPECT_EQ(1u, dns->dnsConfig.resolverPriorityMap.size());
    EXPECT_TRUE(dns->dnsConfig.tcpResolverPriorityMap.empty());

    options->setDnsURL("http://127.0.0.1:1/custom");
    ASSERT_EQ(0, dns->parseDnsServer(doc, false)->mErrorCode);
    EXPECT_EQ(std::vector<std::string>{"r1:80"}, domains(dns->dnsConfig.resolverHosts));
    // With a custom URL even t1, which the document names itself, is left out, and so are the
    // built-in entries. This leaves nothing for a TCP fallback to use.
    EXPECT_TRUE(dns->dnsConfig.tcpResolverHosts.empty());
}

TEST_F(DnsParserTest, TlsSectionReplacesTheMessageSyncHostsButNotTheirPriorities) {
    const std::string doc = R"({"msync-im":{"hosts":[{"domain":"plain1","port":"6717","priority":"1"},
                                                   {"domain":"plain2","port":"6717","priority":"2"}]},
      "msync-im-tls":{"hosts":[{"domain":"tls1","ip":"10.1.1.1","port":"443","chainId":"5"}]}})";

    ASSERT_EQ(0, dns->parseDnsServer(doc, false)->mErrorCode);
    EXPECT_EQ(std::vector<std::string>{"10.1.1.1:443"}, domains(dns->dnsConfig.imHosts));
    EXPECT_TRUE(dns->imTls.load());
    // The priority groups come from "msync-im" alone, so they still name the two plain hosts
    // although the list now holds just the TLS one.
    ASSERT_EQ(2u, dns->dnsConfig.imPriorityMap.size());
    EXPECT_EQ("plain1", dns->dnsConfig.imPriorityMap[1][0].domain);
    EXPECT_EQ("plain2", dns->dnsConfig.imPriorityMap[2][0].domain);
    // One chain is registered, that of the TLS host, under its ip.
    EXPECT_EQ((std::vector<std::string>{"clear", "setIMChain(10.1.1.1,443,5)", "start"}), zeb->calls());

    // Without "hosts" the section still empties the list, and TLS stays off.
    ASSERT_EQ(0, dns->parseDnsServer(R"({"msync-im":{"hosts":[{"domain":"p"}]},"msync-im-tls":{}})", false)
                     ->mErrorCode);
    EXPECT_TRUE(dns->dnsConfig.imHosts.empty());
    EXPECT_FALSE(dns->imTls.load());
}

TEST_F(DnsParserTest, HostsOutsideTheDnsOrIpFormAndBadPortsAreSkippedWithALogLine) {
    // An entry may name a domain, an ip or both, and each address given must be a plain host form.
    // A missing port is kept as -1, while a port that is given must lie within 1 to 65535. An
    // address that smuggles in a port, path, query, user name, blank or control character is
    // skipped.
    struct Case {
        std::string entry;  // as written in the document
        std::string kept;   // address:port in the list, "" when skipped
    } cases[] = {
        {R"({"domain":"rest-1.example_2.com","port":"443"})", "rest-1.example_2.com:443"},
        {R"({"domain":"plain"})", "plain:-1"},
        {R"({"ip":"127.0.0.1","port":"8080"})", "127.0.0.1:8080"},
        {R"({"ip":"[::1]","port":"8080"})", "[::1]:8080"},
        {R"({"ip":"::1"})", "::1:-1"},
        {R"({"domain":"h","port":"1"})", "h:1"},
        {R"({"domain":"h","port":"65535"})", "h:65535"},
        {R"({"ip":"::1","port":"8080"})", ""},  // IPv6 before a port needs brackets
        {R"({"ip":"[::1","port":"8080"})", ""},
        {R"({"ip":"[not-v6]","port":"8080"})", ""},
        {R"({"domain":"127.0.0.1:8080/../../admin?","port":"8080"})", ""},
        {R"({"domain":"h/path"})", ""},
        {R"({"domain":"h?q=1"})", ""},
        {R"({"domain":"user@h"})", ""},
        {R"({"domain":"h x"})", ""},
        {R"({"domain":"h\u0001x"})", ""},
        {R"({"domain":"h\r\nx"})", ""},
        {R"({"domain":"h#x"})", ""},
        {R"({"domain":"good","ip":"bad/ip"})", ""},  // either address must pass
        {R"({"domain":"h","port":"0"})", ""},
        {R"({"domain":"h","port":"70000"})", ""},
        {R"({"domain":"h","port":"-5"})", ""},
    };
    std::string entries;
    std::vector<std::string> kept;
    size_t skipped = 0;
    for (const Case& c : cases) {
        // The cases are joined into one "rest" section, which also shows that a bad entry takes
        // out itself and not its neighbours.
        entries += (entries.empty() ? "" : ",") + c.entry;
        if (c.kept.empty()) {
            ++skipped;
        } else {
            kept.push_back(c.kept);
        }
    }
    testsupport::LogCapture log;
    ASSERT_EQ(0, dns->parseDnsServer(R"({"rest":{"hosts":[)" + entries +
                                         R"(]},"msync-im":{"hosts":[{"domain":"im/x"},{"domain":"im"}]}})",
                                     false)
                     ->mErrorCode);
    // 7 of the 22 entries remain, in document order.
    EXPECT_EQ(kept, domains(dns->dnsConfig.restHosts));
    EXPECT_EQ(std::vector<std::string>{"im:-1"}, domains(dns->dnsConfig.imHosts));

    // Log lines arrive with a delay. This marker is written last, so once it shows up the earlier
    // lines are there too and the counts below are final.
    QXLog::getInstance(0).getErrorLogStream() << "host table done";
    ASSERT_TRUE(log.waitForSuffix("host table done"));
    size_t restLines = 0;
    size_t imLines = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("server list: a host of \"rest\" skipped: unusable host or port") != std::string::npos) ++restLines;
        if (line.find("server list: a host of \"msync-im\" skipped: unusable host or port") != std::string::npos) {
            ++imLines;
        }
    }
    // Exactly one line per skipped entry: 15 for "rest", and 1 for "msync-im", where "im/x" is
    // turned down.
    EXPECT_EQ(skipped, restLines);
    EXPECT_EQ(1u, imLines);
}

TEST_F(DnsParserTest, SwitchesPrioritiesAndDecimalTexts) {
    // The document mixes valid values with ones of the wrong type or form. None of them rejects
    // the document; each falls back to a default or drops its own entry.
    const std::string doc = R"({"gcm_enabled":"TRUE","enableDataReport":true,"enableZeb":"true","zebAppId":"z1",
      "deploy_name":"d","file_version":"4",
      "rest":{"hosts":[{"domain":"num","priority":1},{"domain":"x","priority":"x"},{"domain":"neg","priority":"-1"},
                       {"domain":"big","port":"99999999999","priority":"2"},{"domain":"abc","port":"abc"},
                       7,"text",{"domain":"bad","port":443,"channel":["c"]}]},
      "msync-im":{"hosts":{"domain":"not-an-array"}},
      "mserver-im":[{"domain":"not-an-object"}],
      "serving_config":{"serving_type":"1","idle_seconds":"30"},
      "heartbeat_time":{"mobile_heartbeat":{"min_interval":"1000"},"wifi_heartbeat":"no"},
      "ext_config":{"gd_discover_key":"has space","gd_location_key":5}})";

    ASSERT_EQ(0, dns->parseDnsServer(doc, false)->mErrorCode);

    // The text must be lower-case "true", so "TRUE" leaves the switch off.
    EXPECT_FALSE(dns->gcmEnabled.load());
    // This switch was given as a JSON boolean here; the text form "true" is accepted as well.
    EXPECT_TRUE(dns->dnsConfig.enableDataReport);
    EXPECT_TRUE(dns->dnsConfig.enableZeb);
    EXPECT_EQ("z1", dns->dnsConfig.zebAppId);
    EXPECT_EQ("d", dns->dnsConfig.deployName);
    EXPECT_EQ("4", dns->dnsConfig.fileVersion);
    // Ports out of 1..65535 ("big", and "abc" read as 0) skip their entries.
    EXPECT_EQ((std::vector<std::string>{"num:-1", "x:-1", "neg:-1", "bad:-1"}), domains(dns->dnsConfig.restHosts));
    EXPECT_EQ("", dns->dnsConfig.restHosts[3].channel);
    // Just one group results. The numeric priority of "num" is not read, "-1" is refused, and
    // "big" was skipped together with its priority "2". The text "x" reads as 0, which puts that
    // host in group 0.
    ASSERT_EQ(1u, dns->dnsConfig.restPriorityMap.size());
    EXPECT_EQ(std::vector<std::string>{"x:-1"}, domains(dns->dnsConfig.restPriorityMap[0]));
    EXPECT_TRUE(dns->dnsConfig.imHosts.empty());
    EXPECT_TRUE(dns->dnsConfig.monitorHosts.empty());
    EXPECT_EQ(1, dns->servingConfig.servingType);
    EXPECT_EQ(30, dns->servingConfig.idleSeconds);
    // "delay_seconds" is not in the document, so the default 180 applies next to the values that
    // were read.
    EXPECT_EQ(180, dns->servingConfig.delaySeconds);
    EXPECT_EQ(1000, dns->heartbeatConfig.mobileMinInterval);
    EXPECT_EQ(180000, dns->heartbeatConfig.mobileDefaultInterval);
    // Both heartbeat records must be objects for this to be set. Here the wifi record is a text,
    // although the mobile minimum was still taken over.
    EXPECT_FALSE(dns->heartbeatConfig.configured);
    EXPECT_EQ("has space", dns->extDiscoverKey);
    EXPECT_EQ("", dns->extLocationKey);
    EXPECT_EQ((std::vector<std::string>{"clear", "enable(1)", "setAppId(z1)", "start"}), zeb->calls());

    // A later document keeps the zeb switch and app id it does not name, resets the serving
    // record, and a zeb switch of another type switches with the former value.
    zeb->clearCalls();
    // The value 5 is neither a boolean nor a text, so the switch keeps its former state and is
    // still announced again with enable(1).
    ASSERT_EQ(0, dns->parseDnsServer(R"({"msync-im":{},"enableZeb":5,
      "heartbeat_time":{"mobile_heartbeat":{},"wifi_heartbeat":{"max_interval":"9"}}})", false)->mErrorCode);
    EXPECT_TRUE(dns->dnsConfig.enableZeb);
    EXPECT_EQ("z1", dns->dnsConfig.zebAppId);
    // Unlike the zeb fields, the data report switch falls back to off when a document does not
    // name it.
    EXPECT_FALSE(dns->dnsConfig.enableDataReport);
    EXPECT_EQ(0, dns->servingConfig.servingType);
    // The empty mobile record resets the minimum from 1000 to the default 30000 instead of keeping
    // the former value.
    EXPECT_EQ(30000, dns->heartbeatConfig.mobileMinInterval);
    EXPECT_EQ(9, dns->heartbeatConfig.wifiMaxInterval);
    EXPECT_TRUE(dns->heartbeatConfig.configured);
    EXPECT_EQ((std::vector<std::string>{"clear", "enable(1)", "start"}), zeb->calls());
}

TEST_F(DnsParserTest, StoredFileIsReadWholeSoSpacesSurvive) {
    testsupport::writeFile(serverFile(),
                           "{\n  \"msync-im\" : {\n    \"hosts\" : [ { \"domain\" : \"im.one\" } ]\n  },\n"
                           "  \"deploy_name\" : \"a  b\"\n}\n");
    ASSERT_EQ(0, dns->LoadDNSConfig()->mErrorCode);
    EXPECT_EQ(std::vector<std::string>{"im.one:-1"}, domains(dns->dnsConfig.imHosts));
    // Both blanks inside the text are still there; reading the file word by word would have lost
    // them.
    EXPECT_EQ("a  b", dns->dnsConfig.deployName);

    testsupport::writeFile(serverFile(), "{\"msync-im\":{} garbage");
    EXPECT_EQ(303, dns->LoadDNSConfig()->mErrorCode);
    // Both loaders refuse a broken file with the same code and leave the earlier hosts in place.
    EXPECT_EQ(303, dns->getDnsListFromLocal()->mErrorCode);
    EXPECT_EQ(std::vector<std::string>{"im.one:-1"}, domains(dns->dnsConfig.imHosts));

    ::unlink(serverFile().c_str());
    std::shared_ptr<QXError> missing = dns->getDnsListFromLocal();
    // The two loaders differ for a missing file: this one notices it and answers 400, while
    // LoadDNSConfig reports 303, as for unreadable text.
    EXPECT_EQ(400, missing->mErrorCode);
    EXPECT_EQ("File is not found.", missing->mDescription);
    EXPECT_EQ(303, dns->LoadDNSConfig()->mErrorCode);
    EXPECT_EQ(std::vector<std::string>{"im.one:-1"}, domains(dns->dnsConfig.imHosts));
}

// ---- model ----

TEST_F(DnsParserTest, ChannelMapKeysAndFirstEntryWins) {
    Host byIp;
    byIp.ip = "A";
    byIp.domain = "ignored";
    byIp.channel = "C";
    Host byDomain;
    byDomain.domain = "D";
    byDomain.port = 443;
    byDomain.channel = "E";
    Host empty;
    empty.channel = "nothing";

    // The key is the ip if there is one, else the domain, with ":port" added when a port is set.
    // That gives "A" and "D:443"; a host without an address adds nothing.
    dns->urlChannelMapping(byIp);
    dns->urlChannelMapping(byDomain);
    dns->urlChannelMapping(empty);
    Host again = byIp;
    again.channel = "other";
    dns->urlChannelMapping(again);

    EXPECT_EQ("C", dns->getUrlChannel("A"));
    EXPECT_EQ("E", dns->getUrlChannel("D:443"));
    // The port is part of the key, so the bare domain does not match.
    EXPECT_EQ("", dns->getUrlChannel("D"));
    EXPECT_EQ("", dns->getUrlChannel("never"));
    // Counted after the failed lookups, which have added no entries; the repeated "A" did not add
    // one either.
    EXPECT_EQ(2u, dns->dnsConfig.urlChannelMap.size());

    Host fresh;
    EXPECT_EQ(-1, fresh.port);
    EXPECT_EQ("http", fresh.getProtocol());
}

TEST_F(DnsParserTest, ClearForgetsTheCacheInMemoryOnly) {
    // The starting value is 120000, whereas a clear leaves 30000, so clearing does not simply
    // restore the state of a new manager.
    EXPECT_EQ(120000, dns->heartbeatConfig.mobileMinInterval);
    hold(imList({"a", "b"}));
    dns->imIndex = 1;
    dns->restIndex = 1;
    dns->monitorIndex = 2;
    dns->setServingType(2);
    // Saves first, so that there is a current file to compare with after the clear.
    config->saveConfigs();
    const std::string configBefore = testsupport::readFile(configFile());

    dns->clearDnsConfig();

    EXPECT_EQ(-1, dns->dnsConfig.validBefore.load());
    EXPECT_EQ("-1", dnsTime());
    // The "-1" is set in the configuration in memory, and the clear does not save it to disk.
    EXPECT_EQ(configBefore, testsupport::readFile(configFile()));
    EXPECT_EQ(30000, dns->heartbeatConfig.mobileMinInterval);
    EXPECT_EQ(0, dns->servingType());
    EXPECT_EQ(0, dns->imIndex.load());
    EXPECT_EQ(0, dns->restIndex.load());
    EXPECT_EQ(2, dns->monitorIndex.load());
    // The hosts themselves stay usable; it is the validity that is gone, which makes the next
    // check load or fetch a list again.
    EXPECT_EQ((std::vector<std::string>{"a:6717", "b:6717"}), domains(dns->dnsConfig.imHosts));
    EXPECT_FALSE(dns->isCustomDns());
    // Any text that is not empty counts as a custom URL; "x" need not be a valid one.
    options->setDnsURL("x");
    EXPECT_TRUE(dns->isCustomDns());
}

TEST_F(DnsParserTest, RandomServersKeepsEveryHost) {
    QXVector<Host> list;
    // The empty list and the single host come first, as these are the sizes where picking a
    // position to swap with can go wrong.
    dns->randomServers(list);
    EXPECT_TRUE(list.empty());
    Host one;
    one.domain = "only";
    list.push_back(one);
    dns->randomServers(list);
    EXPECT_EQ(std::vector<std::string>{"only:-1"}, domains(list));
    for (int i = 0; i < 5; ++i) {
        Host h;
        h.domain = "h" + std::to_string(i);
        list.push_back(h);
    }
    dns->randomServers(list);
    std::vector<std::string> shuffled = domains(list);
    // The order is random, so sorting is what allows a check that no host was lost or doubled.
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ((std::vector<std::string>{"h0:-1", "h1:-1", "h2:-1", "h3:-1", "h4:-1", "only:-1"}), shuffled);
}

// ---- host selection ----

class DnsSelectionTest : public DnsFixture {};

TEST_F(DnsSelectionTest, PriorityGroupsAndTheNextHost) {
    hold(R"({"msync-im":{},"rest":{"hosts":[{"domain":"A","priority":"1"},{"domain":"B","priority":"1"},
                                         {"domain":"C","priority":"2"}]}})");
    testsupport::LogCapture log;
    Host out;

    EXPECT_EQ(0, dns->getHostWithPriority(1, QXDNSManager::REST, out, true)->mErrorCode);
    EXPECT_EQ("A", out.domain);
    // A hit in a priority group does not move the position in the full list.
    EXPECT_EQ(0, dns->restIndex.load());
    EXPECT_EQ(0, dns->getHostWithPriority(2, QXDNSManager::REST, out, false)->mErrorCode);
    EXPECT_EQ("C", out.domain);

    // There is no group 3, so the call falls back to the next host of the full list: position 0
    // moves to 1, which is B. The end of the list is not reached, so nothing is downloaded.
    EXPECT_EQ(0, dns->getHostWithPriority(3, QXDNSManager::REST, out, false)->mErrorCode);
    EXPECT_EQ("B", out.domain);
    EXPECT_EQ(1, dns->restIndex.load());
    EXPECT_TRUE(log.waitForText("no rest host with priority, using next host"));
    EXPECT_EQ(0u, http.receivedCount());

    EXPECT_EQ(0, dns->getCurrentHost(QXDNSManager::REST, out, true)->mErrorCode);
    EXPECT_EQ("B", out.domain);
}

TEST_F(DnsSelectionTest, HttpsRestHostInRingOrder) {
    hold(R"({"msync-im":{},"rest":{"hosts":[{"domain":"X","protocol":"http"},{"domain":"Y","protocol":"https"},
                                         {"domain":"Z","protocol":"https"}]}})");
    Host out;
    // The search begins at the current position: X at 0 is not https, so Y at 1 is returned and
    // the position moves there. With the second argument true it begins one further on and finds Z
    // at 2.
    EXPECT_EQ(0, dns->getHttpsRestHost(out, false, false)->mErrorCode);
    EXPECT_EQ("Y", out.domain);
    EXPECT_EQ(1, dns->restIndex.load());
    EXPECT_EQ(0, dns->getHttpsRestHost(out, true, false)->mErrorCode);
    EXPECT_EQ("Z", out.domain);
    EXPECT_EQ(2, dns->restIndex.load());

    hold(R"({"msync-im":{},"rest":{"hosts":[{"domain":"P","protocol":"http"},{"domain":"Q"}]}})");
    dns->restIndex = 0;
    Host untouched;
    untouched.domain = "mine";
    // With no https host in the list the call still returns 0 and leaves the argument alone, so
    // the code by itself does not tell whether a host was found.
    EXPECT_EQ(0, dns->getHttpsRestHost(untouched, false, false)->mErrorCode);
    EXPECT_EQ("mine", untouched.domain);
    EXPECT_EQ(0, dns->getHttpsHostWithPriority(untouched, 1, false)->mErrorCode);
    EXPECT_EQ("Q", untouched.domain);  // no group 1: the next REST host, whatever its protocol

    // With a group, its first https host from restIndex on; restIndex takes the position in the group.
    hold(R"({"msync-im":{},"rest":{"hosts":[{"domain":"g0","protocol":"http","priority":"2"},
        {"domain":"other","protocol":"https"},{"domain":"g1","protocol":"https","priority":"2"}]}})");
    dns->restIndex = 0;
    Host grouped;
    EXPECT_EQ(0, dns->getHttpsHostWithPriority(grouped, 2, false)->mErrorCode);
    EXPECT_EQ("g1", grouped.domain);
    // g1 is third in the full list but second in group 2, so the position becomes 1. In the full
    // list that same position is "other".
    EXPECT_EQ(1, dns->restIndex.load());
    EXPECT_FALSE(dns->isEnabledGCM());
}

TEST_F(DnsSelectionTest, NoListDisabledServingAndBadPositions) {
    Host out;
    out.domain = "mine";
    // With no list at all the calls fail with 304 and do not touch the caller's host.
    EXPECT_EQ(304, dns->getCurrentHost(QXDNSManager::IM, out, false)->mErrorCode);
    EXPECT_EQ(304, dns->getNextAvailableHost(QXDNSManager::IM, out, false)->mErrorCode);
    EXPECT_EQ(304, dns->getHttpsRestHost(out, false, false)->mErrorCode);
    EXPECT_EQ("mine", out.domain);

    hold(imList({"a"}));
    // An index outside the list is refused, never answered with the caller's old host.
    EXPECT_EQ(304, dns->getHost(QXDNSManager::IM, out, 5)->mErrorCode);
    EXPECT_EQ(304, dns->getHost(QXDNSManager::IM, out, -1)->mErrorCode);
    EXPECT_EQ("mine", out.domain);

    // Serving type 2 turns serving off. The list is still held, but each lookup below is refused
    // with 305 before a host is chosen.
    dns->setServingType(2);
    std::shared_ptr<QXError> disabled = dns->getCurrentHost(QXDNSManager::IM, out, false);
    EXPECT_EQ(305, disabled->mErrorCode);
    EXPECT_EQ("Serving is disabled", disabled->mDescription);
    EXPECT_EQ(305, dns->getHostWithPriority(1, QXDNSManager::IM, out, false)->mErrorCode);
    EXPECT_EQ("mine", out.domain);
}

TEST_F(DnsSelectionTest, PrivateDeploymentHosts) {
    auto priv = options->privateConfigs();
    // With the server list switched off, hosts come from the private options, where the chat
    // server has a separate port field and the REST server is one text to be split up.
    priv->enableDnsConfig = false;
    priv->setChatServer("chat.local");
    priv->chatPort = 6717;

    // A second colon after the host makes the text unusable. Without a scheme the protocol stays
    // empty, without a port it stays -1, and "80x" is read up to the first character that is no
    // digit, giving 80.
    struct Case {
        std::string server;
        int code;
        std::string ip;
        int port;
        std::string protocol;
    } cases[] = {
        {"http://A:1:2", 304, "", -1, "http"},
        {"A", 0, "A", -1, ""},
        {"https://A:8443", 0, "A", 8443, "https"},
        {"https://A:8443", 0, "A", 8443, "https"},  // the cached host
        {"http://B:80x", 0, "B", 80, "http"},
    };
    for (const Case& c : cases) {
        priv->setRestServer(c.server);
        // A new host for each case, so a refused text shows the default values and not those of
        // the case before.
        Host out;
        EXPECT_EQ(c.code, dns->getPrivateHost(QXDNSManager::REST, out)->mErrorCode) << c.server;
        EXPECT_EQ(c.ip, out.ip) << c.server;
        EXPECT_EQ(c.port, out.port) << c.server;
        EXPECT_EQ(c.protocol, out.protocol) << c.server;
    }
    Host plain;
    priv->setRestServer("A");
    dns->getPrivateHost(QXDNSManager::REST, plain);
    // An empty protocol is written as "http", and a port of -1 is left out of the URL.
    EXPECT_EQ("http://A", plain.toUrl());

    Host im;
    EXPECT_EQ(0, dns->getCurrentHost(QXDNSManager::IM, im, true)->mErrorCode);
    EXPECT_EQ("chat.local", im.ip);
    EXPECT_EQ(6717, im.port);
    // Private options describe chat and REST servers; the other kinds have no source there and
    // give 304.
    for (auto kind : {QXDNSManager::TCP_RESOLVER, QXDNSManager::MONITOR, QXDNSManager::RESOLVER}) {
        Host none;
        EXPECT_EQ(304, dns->getNextAvailableHost(kind, none, false)->mErrorCode) << kind;
    }
    Host https;
    priv->setRestServer("https://r:1");
    EXPECT_EQ(0, dns->getHttpsRestHost(https, false, true)->mErrorCode);
    EXPECT_EQ("r", https.ip);
    priv->setRestServer("http://x:1:2");
    // The same malformed text gives 304 from getPrivateHost but 1 through this call.
    EXPECT_EQ(1, dns->getHttpsHostWithPriority(https, 1, true)->mErrorCode);
    EXPECT_EQ(0u, http.receivedCount());
}

TEST_F(DnsSelectionTest, MissingPrivateOptionsAreReported) {
    testsupport::LogCapture log;
    options->setPrivateConfigs(nullptr);
    Host out;
    // Missing private options end in code 1, and the lookup does not turn to the server list or
    // the network instead.
    EXPECT_EQ(1, dns->getCurrentHost(QXDNSManager::IM, out, true)->mErrorCode);
    EXPECT_EQ(1, dns->getHostWithPriority(1, QXDNSManager::REST, out, true)->mErrorCode);
    EXPECT_TRUE(log.waitForText("QXDNSManager::getCurrentHost: has parameters are null"));
    EXPECT_EQ(0u, http.receivedCount());
}

}  // namespace
}  // namespace dnstest
}  // namespace quorvix

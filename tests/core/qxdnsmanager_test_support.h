// Fixture of the server-list manager tests: a fresh work path, a configuration
// manager whose server-list manager talks only to loopback peers, and the
// recording acceleration manager in the process-wide slot.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/only_push/qxdatabase.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxutils.h"
#include "testing/fake_ap_client_manager.h"
#include "testing/recording_zeb_manager.h"
#include "testing/rest_test_server.h"
#include "testing/tcp_resolver_peer.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace dnstest {

// A loopback port that is bound for the life of the process but never listens:
// every connect to it is refused, and no other socket can take it.
inline int refusingPort() {
    static int port = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return 1;  // privileged and unused here: refused as well
        }
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}

inline std::string refusedUrl(const std::string& path = "/quorvix/server.json") {
    return "http://127.0.0.1:" + std::to_string(refusingPort()) + path;
}

// Every server-list manager of this test program starts with refused loopback
// endpoints and short waits, so no test (of this or any other unit) can reach
// the service's real endpoints or wait out their time-outs.
inline QXDNSManager::Settings loopbackDefaults() {
    QXDNSManager::Settings s = QXDNSManager::builtinSettings();
    s.dnsUrl = refusedUrl();
    s.dnsUrlHttps = refusedUrl();
    s.dnsIp = refusedUrl("/alt/quorvix/server.json");
    s.resolverDomain = "resolver.test";
    s.resolverIp1 = "127.0.0.1";
    s.resolverIp2 = "127.0.0.1";
    s.tcpResolverAddress = "127.0.0.1";
    s.tcpResolverPort = refusingPort();
    s.apWaitMs = 5000;
    s.httpTimeoutSeconds = 5;
    s.tcpConnectTimeoutSeconds = 5;
    s.tcpReplyTimeoutMicros = 2000000;
    return s;
}

inline const bool kLoopbackDefaultsInstalled = [] {
    QXDNSManager::setDefaultSettings(loopbackDefaults());
    return true;
}();

inline int64_t nowMs() { return QXTimeUtil::intTimestamp(); }

// One accepted list document with the given message-sync hosts.
inline std::string imList(const std::vector<std::string>& domains, const std::string& extra = "") {
    std::string hosts;
    for (const std::string& d : domains) {
        if (!hosts.empty()) hosts += ",";
        hosts += "{\"domain\":\"" + d + "\",\"port\":\"6717\"}";
    }
    return "{\"msync-im\":{\"hosts\":[" + hosts + "]}" + extra + "}";
}

inline std::vector<std::string> domains(QXVector<QXDNSManager::Host>& list) {
    std::vector<std::string> out;
    std::lock_guard<std::recursive_mutex> lock(list.mutex());
    for (size_t i = 0; i < list.size(); ++i) out.push_back(list[i].address() + ":" + std::to_string(list[i].port));
    return out;
}

inline std::vector<QXRequestReport::SubRequestServerApi> events(const QXRequestReport& report,
                                                                const std::string& name) {
    std::vector<QXRequestReport::SubRequestServerApi> out;
    for (const auto& e : report.subRequests()) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

class DnsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kLoopbackDefaultsInstalled);
        zeb = testing::RecordingZebManager::install();
        ASSERT_TRUE(http.start());
        options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 0);
        build(nullptr);
    }

    void TearDown() override {
        dns.reset();
        config.reset();
        testing::RecordingZebManager::uninstall();
    }

    // (Re)creates the configuration manager and with it the server-list manager.
    void build(std::shared_ptr<QXAPClientManagerInterface> ap) {
        dns.reset();
        config.reset();
        auto paths = std::make_shared<QXPathUtil>(dir.path(), "", "");
        config = std::make_shared<QXConfigManager>(std::make_shared<QXDatabase>(paths), paths, ap);
        config->init(options);
        dns = config->getDnsManager();
        settings = QXDNSManager::defaultSettings();
        settings.dnsUrl = http.baseUrl() + "/quorvix/server.json";
        settings.dnsUrlHttps = settings.dnsUrl;
        settings.dnsIp = http.baseUrl() + "/alt/quorvix/server.json";
        dns->setSettings(settings);
    }

    void pointTcpResolverAt(int port) {
        settings.tcpResolverPort = port;
        dns->setSettings(settings);
    }

    // Parses the document and marks the list valid for an hour, without shuffling.
    void hold(const std::string& document) {
        ASSERT_EQ(0, dns->parseDnsServer(document, false)->mErrorCode) << document;
        dns->dnsConfig.validBefore = nowMs() + 3600000;
    }

    // The stored list is written on the configuration's save thread: the path once that has caught up.
    std::string serverFile() const {
        if (config) config->waitForBackgroundSaves();
        return dir.path() + "/server.json";
    }
    std::string configFile() const { return dir.path() + "/config.json"; }

    std::string dnsTime() {
        if (config) config->waitForBackgroundSaves();
        std::string value;
        return config->getConfig<std::string>(KEY_DNS_TIME, value) ? value : "<unset>";
    }

    testsupport::TempDir dir;
    testing::RestTestServer http;
    std::shared_ptr<testing::RecordingZebManager> zeb;
    std::shared_ptr<QXChatConfigs> options;
    std::shared_ptr<QXConfigManager> config;
    std::shared_ptr<QXDNSManager> dns;
    QXDNSManager::Settings settings;
};

}  // namespace dnstest
}  // namespace quorvix

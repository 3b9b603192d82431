// The real server-list manager over the real access-point bridge: the list comes from P-AP, not over HTTP.
#include <algorithm>

#include "bridges/qxapclientmanager.h"
#include "tests/bridges/qxbridges_test_support.h"
#include "tests/core/qxdnsmanager_test_support.h"

namespace quorvix {
namespace dnstest {
namespace {

class DnsBridgeTest : public DnsFixture {};

// Checks that the list sent by the access point is stored unchanged and turned into hosts, with no
// HTTP request received.
TEST_F(DnsBridgeTest, TheServerListComesFromTheAccessPointAndNotOverHttp) {
    bridgetest::LoopbackDeployment deployment;
    const std::string list = imList({"ap1", "ap2"});
    deployment.ap.set_configuration(list, "0", "");
    auto ap = std::make_shared<QXAPClientManager>(dir.path());
    // The server-list manager is built around the bridge before init() sends the request.
    build(ap);
    ap->init("org#app", "GLOBAL");
    auto report = std::make_shared<QXRequestReport>(QXReportEvent::REST_DNSLIST);
    std::shared_ptr<QXError> error = dns->getDnsListFromServer(report);
    EXPECT_EQ(0, error->mErrorCode);
    EXPECT_EQ(0u, http.receivedCount());
    EXPECT_EQ(list, testsupport::readFile(serverFile()));
    EXPECT_EQ(std::vector<std::string>({"ap1:6717", "ap2:6717"}), [&] {
        auto hosts = domains(dns->dnsConfig.imHosts);
        // Sorted because the order of the hosts is not part of the check.
        std::sort(hosts.begin(), hosts.end());
        return hosts;
    }());
    // These are fixture members and would outlive the local deployment, so they are released while
    // the peers still run.
    dns.reset();
    config.reset();
}

}  // namespace
}  // namespace dnstest
}  // namespace quorvix

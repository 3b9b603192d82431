/*
 * Checks which default addresses and host names PredefineIpList gives for an area mask, first from
 * tables written into the global DeploymentSettings, then from lists a running service has fetched
 * as remote configuration. The table tests map addresses back to area names, so an expected list
 * fixes the order of areas while the order of addresses inside one area stays free. The remote
 * test sets the reply, starts the service, waits for the fetch to end and then reads the list on
 * the major worker. Its log lines, compared in order, show how bad entries are treated.
 */
#include "engine/facilities/miscellaneous/predefine_ip_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/runtime/commons/ip.h"
#include "engine/utils/tools/ref_counted_object.h"
#include "tests/engine/config/config_test_support.h"

namespace kelto {
namespace rtc {
namespace {

using base::ApIpType;
using base::DomainType;
using configtest::OnMajor;
using configtest::WaitOnMajor;

// Area codes with the short names the test data carries.
const std::map<uint32_t, std::string> kAreas = {{1, "cn"},   {8, "as"},   {2, "us"},   {4, "eu"},
                                                {16, "jp"},  {32, "in"},  {64, "oc"},  {128, "sa"},
                                                {256, "af"}, {0xFFFFFFFE, "os"}, {0xFFFFFFFF, "gl"}};

// Test data with the table's number of entries per kind and area: addresses "10.<kind>.<area code % 256>.<n>" are
// named back to their area, host names are "<kind>-<area>-<n>".
class PredefineIpListTableTest : public ::testing::Test {
 protected:
  // The settings are one global object, so they are copied first and put back in TearDown;
  // otherwise later tests would run with these tables.
  void SetUp() override {
    saved_ = DeploymentSettings::Get();
    DeploymentSettings& s = DeploymentSettings::Get();
    const std::vector<uint32_t> order = {1, 8, 2, 4, 16, 32, 64, 128, 256, 0xFFFFFFFE};
    const int ip_counts[4][10] = {{4, 2, 2, 2, 2, 2, 0, 0, 0, 3},
                                  {2, 2, 2, 2, 1, 0, 0, 0, 0, 3},
                                  {2, 2, 2, 2, 0, 0, 0, 0, 0, 3},
                                  {2, 2, 2, 2, 0, 0, 0, 0, 0, 3}};
    s.predefined_ips.clear();
    for (int kind = 0; kind < 4; ++kind) {
      for (size_t a = 0; a < order.size(); ++a) {
        // Indexing creates the entry even when the count is 0, so area 64 exists with an empty
        // list and must add nothing to a result.
        auto& list = s.predefined_ips[kind][order[a]];
        for (int n = 1; n <= ip_counts[kind][a]; ++n) {
          // The third number is the position in order, not the area code: the first plain address
          // of area 4, at position 3, is 10.0.3.1.
          std::string ip = "10." + std::to_string(kind) + "." + std::to_string(a) + "." + std::to_string(n);
          names_[ip] = kAreas.at(order[a]);
          list.push_back(ip);
        }
      }
    }
    s.predefined_ipv6 = {"2001:db8::1", "2001:db8::2"};
    names_["2001:db8::1"] = "v6";
    names_["2001:db8::2"] = "v6";
    s.predefined_domains.clear();
    for (int kind = 0; kind < 7; ++kind) {
      for (const auto& area : kAreas) {
        // The host name table also has entries for 0xFFFFFFFF, which the address table lacks. That
        // is why the global mask expects a "gl" name but a mix of addresses from single areas.
        s.predefined_domains[kind][area.first] = {std::to_string(kind) + "-" + area.second + "-1",
                                                  std::to_string(kind) + "-" + area.second + "-2"};
      }
    }
  }
  void TearDown() override { DeploymentSettings::Get() = saved_; }

  // An address that is not in the test data comes out as "?" plus itself, so a failed comparison
  // shows the stray address instead of an empty name.
  std::vector<std::string> Areas(const std::list<std::string>& ips) {
    std::vector<std::string> areas;
    for (const auto& ip : ips) areas.push_back(names_.count(ip) ? names_[ip] : "?" + ip);
    return areas;
  }
  // The area of a host name "<kind>-<area>-<n>", or "" for no name.
  static std::string DomainArea(const std::string& name) { return name.empty() ? "" : name.substr(2, 2); }

  std::map<std::string, std::string> names_;
  DeploymentSettings saved_;
};

// Addresses are taken in rounds, one from each selected area that still has some, and the IPv6
// ones follow at the end. For mask 6 (2 | 4) that gives us, eu, us, eu, v6, v6, while the host
// name comes from us alone. In the global row six areas run out after two rounds, except cn, whose
// four addresses leave two more at the end. The "os" addresses appear just for their own code,
// 0xFFFFFFFE.
TEST_F(PredefineIpListTableTest, AreaCodesPickAddressesEvenlyAndOneHostNameOfTheirArea) {
  struct Row {
    const char* name;
    uint32_t area;
    std::vector<std::string> plain;  // areas of the plain list, in order
    std::string domain;              // area of every host name, "" for none
  } rows[] = {
      {"global",
       0xFFFFFFFF,
       {"cn", "as", "us", "eu", "jp", "in", "cn", "as", "us", "eu", "jp", "in", "cn", "cn", "v6", "v6"},
       "gl"},
      {"us", 2, {"us", "us", "v6", "v6"}, "us"},
      {"overseas", 0xFFFFFFFE, {"os", "os", "os", "v6", "v6"}, "os"},
      {"none", 0, {"v6", "v6"}, ""},
      {"unknown bit", 512, {"v6", "v6"}, ""},
      {"us and eu", 6, {"us", "eu", "us", "eu", "v6", "v6"}, "us"},
  };
  for (const Row& row : rows) {
    PredefineIpList* list = new RefCountedObject<PredefineIpList>(nullptr, row.area);
    // The reference keeps the counted object alive for this round of the loop and releases it at
    // the end.
    kelto_refptr<PredefineIpList> ref(list);
    EXPECT_EQ(row.plain, Areas(list->GetDefaultIps(ApIpType::kPlain))) << row.name;
    // The static functions take the mask directly and must agree with the object built for the
    // same mask.
    EXPECT_EQ(row.plain, Areas(PredefineIpList::DefaultPredefineIpList(ApIpType::kPlain, row.area))) << row.name;
    for (int kind = 0; kind < 7; ++kind) {
      std::string name = list->GetDefaultDomain(static_cast<DomainType>(kind));
      EXPECT_EQ(row.domain, DomainArea(name)) << row.name << " kind " << kind;
      if (!name.empty()) {
        // The first character is the kind, so this catches a name taken from another kind's table
        // even when its area is right.
        EXPECT_EQ(std::to_string(kind), name.substr(0, 1)) << row.name;
      }
      EXPECT_EQ(row.domain, DomainArea(PredefineIpList::DefaultDomain(static_cast<DomainType>(kind), row.area)));
    }
  }
  // Each area's addresses are all there, in an order of their own.
  PredefineIpList* list = new RefCountedObject<PredefineIpList>(nullptr, 0xFFFFFFFF);
  kelto_refptr<PredefineIpList> ref(list);
  std::list<std::string> tls = list->GetDefaultIps(ApIpType::kTls);
  // The second row of counts applies here: jp has one address and drops out after the first round,
  // and in has none, so 2+2+2+2+1 addresses and two IPv6 ones make 11.
  EXPECT_EQ((std::vector<std::string>{"cn", "as", "us", "eu", "jp", "cn", "as", "us", "eu", "v6", "v6"}), Areas(tls));
  std::set<std::string> plain;
  for (const auto& ip : list->GetDefaultIps(ApIpType::kPlain)) plain.insert(ip);
  for (const auto& ip : DeploymentSettings::Get().predefined_ips[0][1]) EXPECT_EQ(1u, plain.count(ip)) << ip;
  // A set drops repeats, so a size of 16 (4 for cn, 2 for each of five areas, 2 for IPv6) proves
  // that no address was given twice.
  EXPECT_EQ(16u, plain.size());
}

// The full mask has a single name of its own instead of a list of areas. A bit without a name,
// such as 512, adds nothing, so alone it gives the same empty text as 0.
TEST(AreaNameTest, NamesBitsInTableOrder) {
  EXPECT_EQ("GLOBAL", AreaName(0xFFFFFFFF));
  EXPECT_EQ("US,EU", AreaName(6));
  EXPECT_EQ("CN,AS,AF", AreaName(1 | 8 | 256));
  EXPECT_EQ("", AreaName(512));
  EXPECT_EQ("", AreaName(0));
}

class PredefineIpListRemoteTest : public configtest::ServiceFixture {};

TEST_F(PredefineIpListRemoteTest, RemoteListsReplaceAreasOfApprovedKeysOnly) {
  // The reply is set before Start so that the fetch of the starting service finds it. It mixes
  // usable values with an empty and a repeated address, a zero area code, text that is not JSON
  // and a number in place of a string.
  ap_.set_remote_configuration({{"T", R"(["C",{"rtc.ip_cn_area":["127.0.0.5","","127.0.0.5","127.0.0.6"],)"
                                      R"("rtc.ip_jp_area":["127.0.0.9"],"rtc.ip_area_code":"0",)"
                                      R"("rtc.ip_tls_cn_area":"not json","rtc.ip_tls_na_area":[1,""]}])"}});
  Start();
  // A null task means that the fetch is over; reading the list earlier could still show the values
  // from the settings.
  ASSERT_TRUE(WaitOnMajor([this] { return config_service()->task() == nullptr; }));
  std::list<std::string> plain;
  std::list<std::string> tls;
  uint32_t area = 0;
  OnMajor([&] {
    base::PredefineIpListRef list = service_->getPredefineIpList();
    plain = list->GetDefaultIps(ApIpType::kPlain);
    tls = list->GetDefaultIps(ApIpType::kTls);
    area = list->area_code();
  });
  // The order of addresses inside an area is not fixed, so the list is sorted before it is
  // compared.
  plain.sort();
  EXPECT_EQ((std::list<std::string>{"127.0.0.5", "127.0.0.6"}), plain);
  EXPECT_EQ((std::list<std::string>{"127.0.0.1"}), tls);
  EXPECT_EQ(0xFFFFFFFFu, area);
  EXPECT_EQ("", config_service()->GetTdsValue("rtc.ip_jp_area"));

  const std::string a = commons::ip::to_desensitize_string("127.0.0.5");
  const std::string b = commons::ip::to_desensitize_string("127.0.0.6");
  // An address is logged as found before it is checked for repeats, hence the second "found" line
  // ahead of the "duplicate" one. The number 1 and the empty string both count as empty addresses,
  // which leaves the list of area 2 without entries.
  std::vector<std::string> expected = {
      "[PIP]: invalid area code:0",
      "[PIP]: found config ip " + a + " for area:1 with type:0",
      "[PIP]: empty ip found for area code:1 with type:0",
      "[PIP]: found config ip " + a + " for area:1 with type:0",
      "[PIP]: duplicate ip " + a + " found for area:1 with type:0",
      "[PIP]: found config ip " + b + " for area:1 with type:0",
      "[PIP]: invalid json format for ip list:not json",
      "[PIP]: empty ip found for area code:2 with type:1",
      "[PIP]: empty ip found for area code:2 with type:1",
      "[PIP]: ip list empty for area:2 with type:1",
  };
  std::vector<std::string> seen;
  for (const auto& line : log_.recorder().lines()) {
    // Lines of the destructor are left out, because lists may be destroyed while the service runs
    // and these lines are no part of the parsing.
    if (line.second.rfind("[PIP]: ", 0) == 0 && line.second.find("~PredefineIpList") == std::string::npos) {
      seen.push_back(line.second);
    }
  }
  EXPECT_EQ(expected, seen);
}

}  // namespace
}  // namespace rtc
}  // namespace kelto

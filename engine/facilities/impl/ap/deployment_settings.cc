#include "engine/facilities/impl/ap/deployment_settings.h"

namespace kelto {
namespace {

// Area codes of the predefined tables: CN, AS, US, EU, JP, IN, OC, SA, AF, overseas, global.
constexpr uint32_t kAreas[] = {1, 8, 2, 4, 16, 32, 64, 128, 256, 0xFFFFFFFE, 0xFFFFFFFF};
constexpr const char* kAreaNames[] = {"cn", "as", "na", "eu", "jp", "in", "oc", "sa", "af", "os", "gl"};

// Addresses per area (CN .. overseas) of each address kind.
constexpr int kIpCounts[4][10] = {
    {4, 2, 2, 2, 2, 2, 0, 0, 0, 3}, {2, 2, 2, 2, 1, 0, 0, 0, 0, 3}, {2, 2, 2, 2, 0, 0, 0, 0, 0, 3},
    {2, 2, 2, 2, 0, 0, 0, 0, 0, 3}};
// Host names per area (CN .. global) of each domain kind.
constexpr int kDomainCounts[7][11] = {
    {1, 4, 4, 4, 3, 3, 2, 2, 2, 2, 5}, {1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 5},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}};
constexpr const char* kDomainKinds[] = {"ap", "ap6", "tls-ap", "proxy", "tls-proxy", "service", "report"};

}  // namespace

DeploymentSettings DeploymentSettings::Defaults() {
  DeploymentSettings s;
  // Placeholders from the documentation ranges; a deployment replaces them with its own.
  s.embedded_ips = {"192.0.2.1",    "192.0.2.2",    "192.0.2.3",    "192.0.2.4",    "198.51.100.1", "198.51.100.2",
                    "198.51.100.3", "198.51.100.4", "203.0.113.1",  "203.0.113.2",  "203.0.113.3",  "203.0.113.4",
                    "2001:db8::1",  "2001:db8::2",  "2001:db8::3",  "2001:db8::4"};
  s.embedded_tls_ips = {"192.0.2.11",    "192.0.2.12",    "192.0.2.13",   "198.51.100.11", "198.51.100.12",
                        "198.51.100.13", "203.0.113.11", "203.0.113.12", "2001:db8::11"};
  s.ap_host_names = {"ap1.example.invalid", "ap2.example.invalid", "ap3.example.invalid", "ap4.example.invalid",
                     "ap5.example.invalid"};
  s.token = "7395184620";
  s.plain_ports = {1080, 8000, 25000};
  s.kut_port = 8443;
  s.tls_port = 8443;
  s.report_kut_port = 8130;
  s.report_tcp_port = 8913;
  s.tds_scramble_key = "Kt7pQ2x";
  s.tds_scramble_mask = 0x5A;
  // Benchmark-range placeholders: 198.18.<kind>.<area * 10 + n>.
  for (int kind = 0; kind < 4; ++kind) {
    for (int area = 0; area < 10; ++area) {
      std::vector<std::string>& list = s.predefined_ips[kind][kAreas[area]];
      for (int n = 1; n <= kIpCounts[kind][area]; ++n) {
        list.push_back("198.18." + std::to_string(kind) + "." + std::to_string(area * 10 + n));
      }
    }
  }
  s.predefined_ipv6 = {"2001:db8::100", "2001:db8::101"};
  for (int kind = 0; kind < 7; ++kind) {
    for (int area = 0; area < 11; ++area) {
      std::vector<std::string>& list = s.predefined_domains[kind][kAreas[area]];
      for (int n = 1; n <= kDomainCounts[kind][area]; ++n) {
        list.push_back(std::string(kDomainKinds[kind]) + std::to_string(n) + "." + kAreaNames[area] +
                       ".example.invalid");
      }
    }
  }
  s.zeb_ap_plain_ports = {8000, 1080, 25000};
  s.crash_upload_host = "crash.example.invalid";
  return s;
}

DeploymentSettings& DeploymentSettings::Get() {
  static DeploymentSettings settings = Defaults();
  return settings;
}

}  // namespace kelto

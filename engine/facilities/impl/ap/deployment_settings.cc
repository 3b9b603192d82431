#include "engine/facilities/impl/ap/deployment_settings.h"

namespace kelto {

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
  // The predefined access-point lists and host names stay empty until a deployment supplies its own.
  s.zeb_ap_plain_ports = {8000, 1080, 25000};
  s.crash_upload_host = "crash.example.invalid";
  s.log_upload_host = "log.example.invalid";
  s.log_upload_token = "9b3f1e7a-52c8-4d6e-a1f9-3e8b27c4d05a";
  return s;
}

DeploymentSettings& DeploymentSettings::Get() {
  // Never destroyed: threads of a client the host never released still read it while the process exits.
  static DeploymentSettings* settings = new DeploymentSettings(Defaults());
  return *settings;
}

}  // namespace kelto

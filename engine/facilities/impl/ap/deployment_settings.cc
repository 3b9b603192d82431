#include "engine/facilities/impl/ap/deployment_settings.h"

namespace kelto {

DeploymentSettings DeploymentSettings::Defaults() {
  DeploymentSettings s;
  // No access point or host name is built in: a deployment supplies its own, and without them the access-point
  // clients have nothing to dial. The token only names this client to the access points and the reporting link.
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

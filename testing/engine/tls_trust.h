#pragma once
// Makes the test authority a trusted root for TLS clients without certificate names: its certificate goes to a file
// named by SSL_CERT_FILE before the first store reads the default locations, and "localhost" is the expected host.
// The file lies in a temporary directory that goes when the process exits.

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/transport/network_transport_helper.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace access_point {
namespace testsupport {

inline const std::string& TestAuthorityFile() {
  static const std::string path = [] {
    const std::string name = testing::make_temp_directory() + "/authority.pem";
    std::ofstream(name, std::ios::binary) << testing::TestCa::Shared().cert_pem();
    setenv("SSL_CERT_FILE", name.c_str(), 1);
    return name;
  }();
  transport::TlsSettings::DefaultHost() = "localhost";
  transport::TlsSettings::OnPremisesHost() = "localhost";
  transport::TlsSettings::OnPremisesRootPath() = path;
  return path;
}

}  // namespace testsupport
}  // namespace access_point
}  // namespace kelto

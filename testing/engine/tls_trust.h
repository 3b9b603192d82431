#pragma once
// Makes the test authority a trusted root for TLS clients without certificate names: its certificate goes to a file
// named by SSL_CERT_FILE before the first store reads the default locations, and "localhost" is the expected host.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/transport/network_transport_helper.h"
#include "testing/engine/test_ca.h"

namespace kelto {
namespace access_point {
namespace testsupport {

inline const std::string& TestAuthorityFile() {
  static const std::string path = [] {
    char name[] = "/tmp/ap_ca_XXXXXX";
    int fd = mkstemp(name);
    const std::string& pem = testing::TestCa::Shared().cert_pem();
    ssize_t written = write(fd, pem.data(), pem.size());
    (void)written;
    close(fd);
    setenv("SSL_CERT_FILE", name, 1);
    return std::string(name);
  }();
  transport::TlsSettings::DefaultHost() = "localhost";
  transport::TlsSettings::OnPremisesHost() = "localhost";
  transport::TlsSettings::OnPremisesRootPath() = path;
  return path;
}

}  // namespace testsupport
}  // namespace access_point
}  // namespace kelto

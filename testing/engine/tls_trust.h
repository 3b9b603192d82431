#pragma once
// Makes the test authority a trusted root for TLS clients without certificate names: its certificate goes to a file
// named by SSL_CERT_FILE before the first store reads the default locations, and "localhost" is the expected host.
// The file lies in a temporary directory that goes when the process exits.

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/transport/network_transport_helper.h"
#include "engine/utils/crypto/cert_collection.h"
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

// The same for another process's authority, `pem`, and for kut clients too (benchmarks whose edge runs apart).
inline void TrustAuthority(const std::string& pem) {
  const std::string name = testing::make_temp_directory() + "/authority.pem";
  std::ofstream(name, std::ios::binary) << pem;
  setenv("SSL_CERT_FILE", name.c_str(), 1);
  transport::TlsSettings::DefaultHost() = "localhost";
  transport::TlsSettings::OnPremisesHost() = "localhost";
  transport::TlsSettings::OnPremisesRootPath() = name;
  utils::crypto::internal::CertCollection::SetOnPremisesRootCA(pem);
}

}  // namespace testsupport
}  // namespace access_point
}  // namespace kelto

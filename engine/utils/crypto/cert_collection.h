#pragma once

#include <string>
#include <vector>

namespace kelto::utils::crypto::internal {

// The built-in certificates and their names. The on-premises root belongs to the deployment: it is a setting, empty
// until one is given, and every lookup of "user:OnPremisesRootCA" reads it.
class CertCollection {
 public:
  static constexpr const char* kCertGoDaddyRootCAG2 = "system:GoDaddyRootCAG2";
  static constexpr const char* kCertDigiCertGlobalRootCA = "system:DigiCertGlobalRootCA";
  static constexpr const char* kCertOnPremisesRootCA = "user:OnPremisesRootCA";

  // PEM texts of the two system roots; they live until the process ends.
  static const char* GoDaddyRootG2();
  static const char* DigiCertGlobalRootCA();
  // The configured on-premises root PEM, empty when none is set. Any thread.
  static std::string OnPremisesRootCA();
  static void SetOnPremisesRootCA(const std::string& pem);
  // The PEM of a system name, null for any other name.
  static const char* SystemPem(const std::string& name);
  // The PEM of a user name, empty for any other name or when none is set.
  static std::string UserPem(const std::string& name);
  // The system names, Go Daddy first.
  static std::vector<std::string> SystemNames();
};

}  // namespace kelto::utils::crypto::internal

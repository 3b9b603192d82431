#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace kelto::testing {

// A throw-away certificate authority made in memory at run time, and the leaf certificates it signs. Keys are P-256;
// nothing is written to disk.
struct TestLeaf {
  std::string cert_pem;
  std::string key_pem;
};

struct LeafOptions {
  std::string common_name;                     // may hold a zero byte
  std::vector<std::string> subject_alt_names;  // "DNS:name" or "IP:address"
  long valid_from_seconds = -3600;             // relative to now
  long valid_until_seconds = 2 * 24 * 3600;
};

// A TLS server context presenting the leaf; the caller frees it (SSL_CTX_free).
SSL_CTX* ServerContext(const TestLeaf& leaf);

class TestCa {
 public:
  // Aborts when the library cannot make the authority.
  explicit TestCa(const std::string& common_name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // One authority for the whole binary.
  static const TestCa& Shared();
  // A leaf for "localhost" (also naming 127.0.0.1) signed by the shared authority, made once.
  static const TestLeaf& SharedServerLeaf();
  // A leaf signed by nobody but itself.
  static TestLeaf SelfSigned(const LeafOptions& options);

  const std::string& cert_pem() const { return cert_pem_; }
  TestLeaf Issue(const LeafOptions& options) const;

 private:
  EVP_PKEY* key_;
  X509* cert_;
  std::string cert_pem_;
};

}  // namespace kelto::testing

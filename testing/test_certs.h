#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace quorvix::test {

// A throw-away certificate authority and one server certificate it signed, made in memory
// when asked for. Nothing here is ever written to disk.
struct TestCertificates {
  std::string caCertPem;
  std::string caCertDer;
  std::string serverCertPem;
  std::string serverCertDer;
  std::string serverKeyPem;  // PKCS#8
  std::string hostName;      // DNS name in the server certificate (it also names 127.0.0.1 and ::1)
};

// Makes a fresh CA and server certificate (P-256 keys, valid from an hour ago for two days).
// The server certificate carries DNS:<hostName>, IP:127.0.0.1 and IP:::1.
// Returns false only when OpenSSL fails.
bool makeTestCertificates(TestCertificates& out, const std::string& hostName = "localhost");

// One set made on first use and shared by the whole process (key generation is not free
// under the sanitizers). Aborts if OpenSSL cannot make it.
const TestCertificates& sharedTestCertificates();

// A TLS server context presenting the server certificate with the CA in its chain.
// The caller owns the context (SSL_CTX_free). Null on failure.
SSL_CTX* makeServerContext(const TestCertificates& certs);

// Verifies a chain as a TLS client sees it (leaf first, DER) against the set's CA only,
// including the host name or IP address. This is the check a test certificate listener makes.
bool verifyDerChain(const std::vector<std::string>& derChain, const TestCertificates& certs,
                    const std::string& host);

}  // namespace quorvix::test

#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelto::utils::crypto::internal {

// One X.509 certificate, immutable after creation, so it may be read from several threads.
class Certificate {
 public:
  // A user name ("user:OnPremisesRootCA", while a root is configured) or a system name; null for any other.
  static std::shared_ptr<Certificate> CreateByName(const std::string& name);
  static std::shared_ptr<Certificate> CreateBySystemName(const std::string& name);
  // The first certificate of the PEM text or file; null when there is none.
  static std::shared_ptr<Certificate> CreateFromPem(const std::string& pem);
  static std::shared_ptr<Certificate> CreateFromPemFile(const std::string& path);
  static std::shared_ptr<Certificate> CreateFromDer(const uint8_t* der, size_t len);
  // The names of the built-in certificates, in order.
  static std::vector<std::string> GetAllCerts();

  virtual ~Certificate() = default;
  // The issuer in the library's one-line form ("/C=US/O=..."), empty when absent.
  virtual std::string IssuerName() const = 0;
  // Name matching of RFC 6125: subject alternative names first, a wildcard covering one left-most label.
  virtual bool VerifyHost(const std::string& host) const = 0;
  // SHA-256 signature over the data with the certificate's key (RSA PKCS #1 v1.5 or DER ECDSA).
  virtual bool VerifySignature(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) const = 0;
  // The DER encoding.
  virtual std::vector<uint8_t> Export() const = 0;
};

class CertificateGeneric : public Certificate {
 public:
  // Takes ownership of the certificate.
  explicit CertificateGeneric(X509* x509) : x509_(x509) {}
  ~CertificateGeneric() override { X509_free(x509_); }
  CertificateGeneric(const CertificateGeneric&) = delete;
  CertificateGeneric& operator=(const CertificateGeneric&) = delete;

  std::string IssuerName() const override;
  bool VerifyHost(const std::string& host) const override;
  bool VerifySignature(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature) const override;
  std::vector<uint8_t> Export() const override;

 private:
  X509* x509_;
};

// The library certificate of DER bytes; the caller frees it. Null when the bytes do not parse.
X509* ParseDer(const std::vector<uint8_t>& der);

}  // namespace kelto::utils::crypto::internal

struct rte_cert_s {
  std::shared_ptr<kelto::utils::crypto::internal::Certificate> cert;
};

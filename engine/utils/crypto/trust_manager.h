#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/utils/crypto/certificate.h"

namespace kelto::utils::crypto::internal {

// Evaluates a chain given leaf first. Anchors are the library's default locations, the built-in roots and the
// configured on-premises root; the certificates after the first are untrusted intermediates.
class TrustManager {
 public:
  // Null for an empty list or when any text holds no PEM certificate. The host is not stored.
  static std::shared_ptr<TrustManager> CreateFromCerts(const std::vector<std::string>& pems, const std::string& host);

  virtual ~TrustManager() = default;
  // Builds and frees its own store on every call.
  virtual bool Evaluate() const = 0;
};

class TrustManagerGeneric : public TrustManager {
 public:
  explicit TrustManagerGeneric(std::vector<std::shared_ptr<Certificate>> certs) : certs_(std::move(certs)) {}
  bool Evaluate() const override;

 private:
  std::vector<std::shared_ptr<Certificate>> certs_;
};

}  // namespace kelto::utils::crypto::internal

struct rte_trust_s {
  std::shared_ptr<kelto::utils::crypto::internal::TrustManager> trust;
};

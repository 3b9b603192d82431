#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Checks a server's proof: its chain leads to a trusted root, its leaf is valid for the host and signed the
// server config together with the client hello.
class ProofVerifier {
 public:
  static std::unique_ptr<ProofVerifier> Create();

  virtual ~ProofVerifier() = default;
  virtual bool VerifyProof(const std::string& hostname, uint16_t port, strings::StringPiece server_config,
                           strings::StringPiece client_hello, const std::vector<std::string>& certs,
                           strings::StringPiece signature, std::string* error_details) = 0;
};

// Verifies through the engine's certificate and trust services.
class SystemProofVerifier : public ProofVerifier {
 public:
  bool VerifyProof(const std::string& hostname, uint16_t port, strings::StringPiece server_config,
                   strings::StringPiece client_hello, const std::vector<std::string>& certs,
                   strings::StringPiece signature, std::string* error_details) override;
};

}  // namespace kut
}  // namespace kelto

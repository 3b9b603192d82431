/*
 * Decides whether a server's proof holds for a hostname. VerifyProof evaluates the certificate
 * chain, matches the leaf against the host, then rebuilds the signed message and checks the
 * signature with the leaf; the first step to fail ends the check with false. No state is kept
 * between calls.
 */
#include "engine/kut/crypto/system_crypto/sys_proof_verifier.h"

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/server/proof_source.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "engine/utils/tools/hex.h"

namespace kelto {
namespace kut {

std::unique_ptr<ProofVerifier> ProofVerifier::Create() { return std::make_unique<SystemProofVerifier>(); }

// The port plays no part in the decision, and the error string is left untouched, so a caller
// learns only the result.
bool SystemProofVerifier::VerifyProof(const std::string& hostname, uint16_t, strings::StringPiece server_config,
                                      strings::StringPiece client_hello, const std::vector<std::string>& certs,
                                      strings::StringPiece signature, std::string*) {
  std::unique_ptr<rte_digest_t, void (*)(rte_digest_t*)> digest(rte_digest_create(RTE_DIGEST_SHA256),
                                                                 rte_digest_destroy);
  if (!digest) {
    KUT_LOG(1) << "Failed to create digest";
    return false;
  }
  if (certs.empty()) {
    KUT_LOG(1) << "Not found cert for proof material";
    return false;
  }
  std::vector<const char*> pems;
  // These pointers borrow the strings in certs, which must stay unchanged while the trust object
  // is created from them.
  for (const std::string& cert : certs) pems.push_back(cert.c_str());
  std::unique_ptr<rte_trust_t, void (*)(rte_trust_t*)> trust(
      rte_trust_create(pems.data(), pems.size(), hostname.data(), hostname.size()), rte_trust_destroy);
  if (!trust) return false;
  // The chain is judged before the leaf is used, so a signature is not even looked at when its
  // certificate is not trusted.
  if (!rte_trust_evaluate(trust.get())) {
    KUT_LOG(1) << "Fail to verify cert from remote";
    return false;
  }
  // The chain is ordered leaf first, so entry 0 is the certificate whose key must have signed; the
  // empty check above makes the index valid.
  std::unique_ptr<rte_cert_t, void (*)(rte_cert_t*)> leaf(rte_cert_import_pem_content(certs[0].c_str()),
                                                           rte_cert_destroy);
  if (!leaf) {
    KUT_LOG(1) << "Fail to create system certificate handle";
    return false;
  }
  // The hostname was already given to the trust object; this separate match on the leaf must pass
  // as well.
  if (!rte_cert_verify_host(leaf.get(), hostname.c_str())) {
    KUT_LOG(1) << "Fail to verify hostname: " << hostname
               << ", from content: " << base::BinaryToHexString(certs[0].data(), certs[0].size());
    return false;
  }
  std::string hello_digest(rte_digest_get_digest_size(digest.get()), '\0');
  rte_digest_update(digest.get(), reinterpret_cast<const uint8_t*>(client_hello.data()), client_hello.size());
  rte_digest_final(digest.get(), reinterpret_cast<uint8_t*>(&hello_digest[0]));
  // Must equal, byte for byte, what ProofMessage builds for the signer: prefix, hello digest,
  // config. For a 300-byte config that is 92 + 32 + 300 = 424 bytes.
  std::string message = KutSignaturePrefix() + hello_digest;
  message.append(server_config.data(), server_config.size());
  if (!rte_cert_verify_signature(leaf.get(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                 reinterpret_cast<const uint8_t*>(signature.data()), signature.size())) {
    KUT_LOG(1) << "Fail to verify signature: " << base::BinaryToHexString(signature.data(), signature.size())
               << ", from content: " << certs[0]
               << ", client_hello: " << base::BinaryToHexString(client_hello.data(), client_hello.size())
               << ", server_config: " << base::BinaryToHexString(server_config.data(), server_config.size());
    return false;
  }
  return true;
}

}  // namespace kut
}  // namespace kelto

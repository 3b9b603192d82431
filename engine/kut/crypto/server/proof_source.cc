/*
 * Produces the server's proof: a signature over a fixed prefix, the hash of the client hello and
 * the server config, delivered with a PEM chain. ProofSource::Create wraps the first usable
 * configured certificate in a signer, whose GetProof builds the message, signs it and runs the
 * callback before returning. The verifier rebuilds the same message on its own, so a change to the
 * prefix or layout has to be made on both sides.
 */
#include "engine/kut/crypto/server/proof_source.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/server/server_config_cache.h"

namespace kelto {
namespace kut {

namespace {

const char kKutSignatureInitialPadding[] =
    "                                                                ";
const char kKutSignatureContextString[] = "KUT server config signature";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr ReadPrivateKey(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem has to stay alive until the key is
  // parsed below.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Signs with the configured leaf's private key; the chain travels as configured.
class SigningProofSource : public ProofSource {
 public:
  SigningProofSource(std::vector<std::string> chain, PkeyPtr key) : chain_(std::move(chain)), key_(std::move(key)) {}

  void GetProof(const NetworkAddress&, const std::string&, strings::StringPiece server_config,
                std::unique_ptr<Callback> callback, strings::StringPiece client_hello) override {
    std::string message = ProofMessage(client_hello, server_config);
    std::string signature;
    bool ok = Sign(message, &signature);
    // The callback runs on failure too, with ok false and an empty chain, so the requester gets an
    // answer either way.
    callback->Run(ok, ok ? chain_ : std::vector<std::string>(), signature);
  }

 private:
  bool Sign(const std::string& message, std::string* signature) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    // The first EVP_DigestSign has no output buffer and only reports an upper bound for the
    // signature size; the second one signs.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return false;
    }
    signature->resize(length);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&(*signature)[0]), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      return false;
    }
    // Length now holds the real size, which can be below the bound: a P-256 ECDSA key reports 72
    // bytes while a signature may take 70, and the unused tail must not be sent.
    signature->resize(length);
    return true;
  }

  std::vector<std::string> chain_;
  PkeyPtr key_;
};

}  // namespace

// Both constants are appended as C strings, which drops their own terminators; the explicit zero
// byte is therefore the only one, giving 64 + 27 + 1 = 92.
const std::string& KutSignaturePrefix() {
  // Never destroyed: a handshake on an engine worker may still sign or verify while the process exits.
  static const std::string& kKutSignaturePrefix =
      *new std::string(std::string(kKutSignatureInitialPadding) + kKutSignatureContextString + '\0');
  return kKutSignaturePrefix;
}

// The prefix and hash have fixed sizes, so the config needs no length field: a 500-byte config
// gives 92 + 32 + 500 = 624 bytes. Hashing the client hello ties the proof to that one hello.
std::string ProofMessage(strings::StringPiece client_hello, strings::StringPiece server_config) {
  std::string message = KutSignaturePrefix();
  message += Sha256(client_hello);
  message.append(server_config.data(), server_config.size());
  return message;
}

std::vector<std::string> SplitPemChain(const std::string& text) {
  constexpr char kEnd[] = "-----END CERTIFICATE-----";
  std::vector<std::string> certs;
  size_t pos = 0;
  while (true) {
    size_t begin = text.find("-----BEGIN CERTIFICATE-----", pos);
    if (begin == std::string::npos) break;
    size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) break;
    // Moves past the 25-character end marker; sizeof also counts the terminator, hence the minus
    // one. Text between two blocks is dropped, and a begin marker without an end marker stops the
    // scan.
    end += sizeof(kEnd) - 1;
    certs.push_back(text.substr(begin, end - begin) + "\n");
    pos = end;
  }
  return certs;
}

scoped_refptr<ProofSource> ProofSource::Create(
    PlatformInterface*, uint32_t, time::Time::Delta,
    const std::vector<KutConfig::ProofSourceConfig::Certificate>& certificates) {
  for (const auto& certificate : certificates) {
    std::vector<std::string> chain = SplitPemChain(certificate.chain);
    PkeyPtr key = ReadPrivateKey(certificate.key);
    // Configuration order is the preference order. An entry without a PEM block or a readable key
    // is passed over, and the next one is tried.
    if (!chain.empty() && key) {
      return scoped_refptr<ProofSource>(new SigningProofSource(std::move(chain), std::move(key)));
    }
  }
  KUT_LOG(2) << "no available proof source can be used";
  return scoped_refptr<ProofSource>();
}

}  // namespace kut
}  // namespace kelto

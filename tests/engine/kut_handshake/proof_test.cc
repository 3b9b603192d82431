/*
 * Checks both ends of the server's proof: a ProofSource that signs the handshake bytes and a
 * ProofVerifier that accepts or refuses the signature, chain and host name. The fixture installs
 * the test CA as the root, so its leaf certificates verify. SignRaw signs with OpenSSL directly,
 * which lets a case sign a wrong message with the right key. Since a refusal is only a false
 * result, the log lines are counted to tell which check refused.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "engine/kut/crypto/server/proof_source.h"
#include "engine/kut/crypto/server/server_config_cache.h"
#include "engine/kut/crypto/system_crypto/sys_proof_verifier.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/kut_log_capture.h"
#include "testing/engine/test_ca.h"

namespace kelto::kut {
namespace {

using testing::TestCa;
using utils::crypto::internal::CertCollection;

// Signs the bytes with SHA-256 and the PEM private key.
std::string SignRaw(const std::string& key_pem, const std::string& message) {
  // The BIO reads the string's own memory without copying it, so key_pem must stay alive until the
  // key is parsed.
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // With a null buffer this only reports the largest size the signature may have; the second call
  // signs.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // The second call sets length to the bytes really written, which can be fewer than that maximum.
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signature;
}

// Keeps what a proof source reported.
struct ProofResult {
  // Tells a source that never answered from one that answered with a failure.
  bool called = false;
  bool ok = false;
  std::vector<std::string> chain;
  std::string signature;
};

class RecordingProofCallback : public ProofSource::Callback {
 public:
  explicit RecordingProofCallback(ProofResult* result) : result_(result) {}
  // Copies everything, as the result is read after the callback and its arguments may be gone.
  void Run(bool ok, const std::vector<std::string>& chain, const std::string& signature) override {
    *result_ = ProofResult{true, ok, chain, signature};
  }

 private:
  ProofResult* result_;
};

class ProofTest : public ::testing::Test {
 protected:
  void SetUp() override { CertCollection::SetOnPremisesRootCA(TestCa::Shared().cert_pem()); }
  // The root is set by a static call and not on an object of this fixture, so it would otherwise
  // carry over into later tests.
  void TearDown() override { CertCollection::SetOnPremisesRootCA(""); }

  bool Verify(const std::string& host, const std::string& config, const std::string& hello,
              const std::vector<std::string>& certs, const std::string& signature) {
    return verifier_->VerifyProof(host, 443, config, hello, certs, signature, nullptr);
  }

  std::unique_ptr<ProofVerifier> verifier_ = ProofVerifier::Create();
  const std::string hello_ = "client hello bytes";
  const std::string config_ = "server config bytes";
};

TEST_F(ProofTest, SignaturePrefixIsPaddingLabelAndZero) {
  const std::string& prefix = KutSignaturePrefix();
  // 64 spaces, 27 label characters and one zero byte. The zero counts, so the prefix must be
  // handled with its length and not as a C string.
  ASSERT_EQ(92u, prefix.size());
  EXPECT_EQ(std::string(64, ' '), prefix.substr(0, 64));
  EXPECT_EQ("KUT server config signature", prefix.substr(64, 27));
  EXPECT_EQ('\0', prefix[91]);
}

TEST_F(ProofTest, ConfiguredProofSourceSignsWhatTheVerifierAccepts) {
  const testing::TestLeaf& leaf = TestCa::SharedServerLeaf();
  // The leaf and CA certificates are joined into one PEM text, which the source splits into a
  // chain of two, leaf first.
  auto source = ProofSource::Create(nullptr, 0, time::Time::Delta::FromMilliseconds(100),
                                    {{leaf.cert_pem + TestCa::Shared().cert_pem(), leaf.key_pem}});
  ASSERT_TRUE(source);
  ProofResult result;
  source->GetProof(NetworkAddress(), "localhost", config_, std::make_unique<RecordingProofCallback>(&result), hello_);
  ASSERT_TRUE(result.called && result.ok);
  ASSERT_EQ(2u, result.chain.size());
  EXPECT_TRUE(Verify("localhost", config_, hello_, result.chain, result.signature));
  // The leaf alone is enough, because its issuer is the root installed in SetUp.
  EXPECT_TRUE(Verify("localhost", config_, hello_, {result.chain[0]}, result.signature));
}

TEST_F(ProofTest, AnyChangedByteOfTheSignedMessageFails) {
  testing::ScopedLogCapture log;
  const testing::TestLeaf& leaf = TestCa::SharedServerLeaf();
  std::vector<std::string> chain = {leaf.cert_pem};
  std::string good = SignRaw(leaf.key_pem, ProofMessage(hello_, config_));
  ASSERT_TRUE(Verify("localhost", config_, hello_, chain, good));

  std::string other_prefix = KutSignaturePrefix();
  other_prefix[3] = 'x';
  struct Case {
    const char* name;
    std::string config, hello, signature;
  };
  // The first two cases keep the good signature and change what the verifier is told. The last two
  // keep the verifier's input and sign another message with the right key: one with a changed
  // padding byte, one with the hello itself where its SHA-256 digest belongs.
  const Case cases[] = {
      {"hello", config_, "client hello bytez", good},
      {"config", "server config bytez", hello_, good},
      {"prefix", config_, hello_, SignRaw(leaf.key_pem, other_prefix + Sha256(hello_) + config_)},
      {"raw hello", config_, hello_, SignRaw(leaf.key_pem, KutSignaturePrefix() + hello_ + config_)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Verify("localhost", c.config, c.hello, chain, c.signature)) << c.name;
  }
  // One line per case: all four got as far as the signature check, and the good signature above
  // logged nothing.
  EXPECT_EQ(4, log.Count("Fail to verify signature: "));
}

TEST_F(ProofTest, RefusalsNameTheirCause) {
  testing::ScopedLogCapture log;
  const testing::TestLeaf& leaf = TestCa::SharedServerLeaf();
  std::string signature = SignRaw(leaf.key_pem, ProofMessage(hello_, config_));

  EXPECT_FALSE(Verify("localhost", config_, hello_, {}, signature));
  EXPECT_EQ(1, log.Count("Not found cert for proof material"));
  // An empty chain is refused before any certificate is checked.
  EXPECT_EQ(0, log.Count("Fail to verify cert from remote"));

  EXPECT_FALSE(Verify("example.test", config_, hello_, {leaf.cert_pem}, signature));
  EXPECT_EQ(1, log.Count("Fail to verify hostname: example.test, from content: "));

  testing::LeafOptions options;
  options.common_name = "localhost";
  options.subject_alt_names = {"DNS:localhost"};
  // Name and signature are both right for this certificate, so only the missing trust in its
  // issuer can refuse it.
  testing::TestLeaf untrusted = TestCa::SelfSigned(options);
  EXPECT_FALSE(Verify("localhost", config_, hello_, {untrusted.cert_pem},
                      SignRaw(untrusted.key_pem, ProofMessage(hello_, config_))));
  EXPECT_EQ(1, log.Count("Fail to verify cert from remote"));
}

TEST_F(ProofTest, NoUsableCertificateGivesNoProofSource) {
  testing::ScopedLogCapture log;
  EXPECT_FALSE(ProofSource::Create(nullptr, 0, time::Time::Delta::Zero(), {}));
  // An entry that cannot be parsed ends like an empty list: a null source and one log line.
  EXPECT_FALSE(ProofSource::Create(nullptr, 0, time::Time::Delta::Zero(), {{"not a pem", "no key"}}));
  EXPECT_EQ(2, log.Count("no available proof source can be used"));
}

}  // namespace
}  // namespace kelto::kut

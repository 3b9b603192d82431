/*
 * Tests loading certificates by name, DER, PEM text and file, then reading their issuer, checking
 * signatures and host names, and evaluating chains. Certificates that need a known key, name or
 * lifetime are issued on the spot by a test CA; the others are the built-in roots. The on-premises
 * root is shared state in CertCollection, so the tests that set it do so through a scoped object.
 * Creation functions return null on failure, and the checks return 1 or 0.
 */
#include "engine/utils/crypto/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "testing/engine/test_ca.h"
#include "tests/engine/crypto/crypto_test_support.h"

namespace kelto::testing {
namespace {

using utils::crypto::internal::CertCollection;

struct CertDeleter {
  void operator()(rte_cert_t* cert) const { rte_cert_destroy(cert); }
};
struct TrustDeleter {
  void operator()(rte_trust_t* trust) const { rte_trust_destroy(trust); }
};
using Cert = std::unique_ptr<rte_cert_t, CertDeleter>;
using Trust = std::unique_ptr<rte_trust_t, TrustDeleter>;

// The reported size leaves out the terminating zero, but the getter needs room for it. One byte is
// therefore added before the call and removed afterwards.
std::string IssuerOf(rte_cert_t* cert) {
  std::string issuer(rte_cert_get_issuer_name_size(cert) + 1, '\0');
  if (rte_cert_get_issuer_name(cert, &issuer[0], issuer.size()) != 1) return {};
  issuer.pop_back();
  return issuer;
}

// Separates a trust that could not be created (-1) from one that was evaluated as untrusted (0) or
// trusted (1). The text pointers refer to the strings in pems, which outlive the call. The 9 is
// the length of "localhost".
int Evaluate(const std::vector<std::string>& pems) {
  std::vector<const char*> texts;
  for (const std::string& pem : pems) texts.push_back(pem.c_str());
  Trust trust(rte_trust_create(texts.data(), texts.size(), "localhost", 9));
  if (!trust) return -1;
  return rte_trust_evaluate(trust.get());
}

// Sets the on-premises root for one test and clears it after.
class OnPremisesRoot {
 public:
  // The destructor clears the root instead of restoring an earlier one, so two of these objects
  // must not overlap.
  explicit OnPremisesRoot(const std::string& pem) { CertCollection::SetOnPremisesRootCA(pem); }
  ~OnPremisesRoot() { CertCollection::SetOnPremisesRootCA(""); }
};

TEST(CertificateTest, NamesGiveTheBuiltInRoots) {
  Cert digicert(rte_cert_create_by_name("system:DigiCertGlobalRootCA"));
  ASSERT_NE(digicert, nullptr);
  EXPECT_EQ(IssuerOf(digicert.get()), "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Global Root CA");
  Cert go_daddy(rte_cert_create_by_system_name("system:GoDaddyRootCAG2"));
  ASSERT_NE(go_daddy, nullptr);
  // The text compared is the issuer, not the subject, so it differs from the name the certificate
  // was asked for by.
  EXPECT_EQ(IssuerOf(go_daddy.get()),
            "/C=US/O=The Go Daddy Group, Inc./OU=Go Daddy Class 2 Certification Authority");
  // The prefix is part of the name: without "system:" the same root is not found.
  EXPECT_EQ(rte_cert_create_by_name("DigiCertGlobalRootCA"), nullptr);
  EXPECT_EQ(rte_cert_create_by_name(""), nullptr);
  EXPECT_EQ(rte_cert_create_by_name(nullptr), nullptr);
  EXPECT_STREQ(rte_get_root_cert(), CertCollection::GoDaddyRootG2());
  Cert from_text(rte_cert_import_pem_content(rte_cert_get_digi_cert_global_root_ca()));
  EXPECT_EQ(IssuerOf(from_text.get()), IssuerOf(digicert.get()));
}

TEST(CertificateTest, OnPremisesRootIsTheConfiguredCertificate) {
  EXPECT_STREQ(rte_cert_get_on_premises_root_ca(), "user:OnPremisesRootCA");
  // The name is valid from the start, but it gives no certificate until a root has been
  // configured.
  EXPECT_EQ(rte_cert_create_by_name("user:OnPremisesRootCA"), nullptr);
  OnPremisesRoot root(TestCa::Shared().cert_pem());
  Cert by_name(rte_cert_create_by_name("user:OnPremisesRootCA"));
  Cert embedded(rte_cert_get_embeded_cert("user:OnPremisesRootCA"));
  ASSERT_NE(by_name, nullptr);
  ASSERT_NE(embedded, nullptr);
  EXPECT_EQ(IssuerOf(by_name.get()), "/O=Engine test/CN=Engine Test CA");
  EXPECT_EQ(IssuerOf(embedded.get()), IssuerOf(by_name.get()));
  // The two narrower lookups do not overlap: one refuses "user:" names, the other "system:" names.
  EXPECT_EQ(rte_cert_create_by_system_name("user:OnPremisesRootCA"), nullptr);
  EXPECT_EQ(rte_cert_get_embeded_cert("system:DigiCertGlobalRootCA"), nullptr);
}

// The function fills the array up to its capacity and returns how many entries it wrote. Slots
// beyond that stay null, as the initialiser left them, and the caller must destroy each
// certificate it got.
TEST(CertificateTest, AllCertsStopsAtTheCapacity) {
  rte_cert_t* certs[5] = {};
  ASSERT_EQ(rte_cert_get_all_certs(certs, 1), 1u);
  EXPECT_NE(IssuerOf(certs[0]).find("Go Daddy Class 2"), std::string::npos);
  EXPECT_EQ(certs[1], nullptr);
  // Destroyed before the next call, which writes a new certificate into the same slot.
  rte_cert_destroy(certs[0]);
  ASSERT_EQ(rte_cert_get_all_certs(certs, 5), 2u);
  EXPECT_NE(IssuerOf(certs[1]).find("DigiCert Global Root CA"), std::string::npos);
  EXPECT_EQ(certs[2], nullptr);
  rte_cert_destroy(certs[0]);
  rte_cert_destroy(certs[1]);
  EXPECT_EQ(rte_cert_get_all_certs(nullptr, 5), 0u);
  EXPECT_EQ(rte_cert_get_all_certs(certs, 0), 0u);
}

TEST(CertificateTest, IssuerNeedsRoomForItsTerminatingZero) {
  Cert cert(rte_cert_create_by_name("system:DigiCertGlobalRootCA"));
  size_t size = rte_cert_get_issuer_name_size(cert.get());
  ASSERT_EQ(size, std::string("/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Global Root CA").size());
  std::string buffer(size + 1, 'x');
  // One byte too few fails without writing anything, so the fill characters must all still be
  // there.
  EXPECT_EQ(rte_cert_get_issuer_name(cert.get(), &buffer[0], size), 0);
  EXPECT_EQ(buffer, std::string(size + 1, 'x'));
  EXPECT_EQ(rte_cert_get_issuer_name(cert.get(), &buffer[0], size + 1), 1);
  EXPECT_EQ(buffer[size], '\0');
  EXPECT_EQ(rte_cert_get_issuer_name_size(nullptr), 0u);
}

TEST(CertificateTest, ImportsFromDerPemAndFilesAndRefusesGarbage) {
  Cert root(rte_cert_create_by_name("system:DigiCertGlobalRootCA"));
  size_t size = rte_cert_get_x509_size(root.get());
  Bytes der(size);
  ASSERT_EQ(rte_cert_export_x509(root.get(), der.data(), der.size()), 1);
  // 0x30 is the DER tag of a SEQUENCE, the outermost element of a certificate.
  EXPECT_EQ(der[0], 0x30);
  Cert from_der(rte_cert_import_x509(der.data(), der.size()));
  ASSERT_NE(from_der, nullptr);
  EXPECT_EQ(IssuerOf(from_der.get()), IssuerOf(root.get()));
  uint8_t head[4];
  // A short buffer still counts as success and receives the leading bytes. A return of 1 therefore
  // does not mean the whole certificate was copied; take the size from rte_cert_get_x509_size
  // first.
  EXPECT_EQ(rte_cert_export_x509(root.get(), head, sizeof head), 1);
  EXPECT_EQ(ToHex(head, 4), ToHex(der.data(), 4));

  // Each of the next inputs spoils one thing: the outer tag, the length (cut in half) or the
  // presence of data at all.
  Bytes zero_first = der;
  zero_first[0] = 0;
  EXPECT_EQ(rte_cert_import_x509(zero_first.data(), zero_first.size()), nullptr);
  EXPECT_EQ(rte_cert_import_x509(der.data(), der.size() / 2), nullptr);
  EXPECT_EQ(rte_cert_import_x509(der.data(), 0), nullptr);
  EXPECT_EQ(rte_cert_import_pem_content("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"),
            nullptr);
  EXPECT_EQ(rte_cert_import_pem_content(""), nullptr);

  std::string path = ::testing::TempDir() + "engine_crypto_root.pem";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(rte_cert_get_digi_cert_global_root_ca(), file);
  std::fclose(file);
  Cert from_file(rte_cert_import_pem_file(path.c_str()));
  // Removed before the assertion, so a failed import leaves no file behind. The path is then used
  // once more as that of a missing file.
  std::remove(path.c_str());
  ASSERT_NE(from_file, nullptr);
  EXPECT_EQ(IssuerOf(from_file.get()), IssuerOf(root.get()));
  EXPECT_EQ(rte_cert_import_pem_file(path.c_str()), nullptr);
}

TEST(CertificateTest, SignatureVerifiesWithTheCertificateKey) {
  TestLeaf leaf = TestCa::Shared().Issue({"signer.example.com", {"DNS:signer.example.com"}});
  // The BIO reads straight from the string in leaf without copying it, so leaf must stay in place
  // until the key has been parsed.
  BIO* bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  Bytes data = BytesOf("server proof payload"), signature(128);
  // Holds the capacity on the way into EVP_DigestSign and the real signature length on the way
  // out. The checks below must use this value and not signature.size().
  size_t signature_len = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, signature.data(), &signature_len, data.data(), data.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  Cert cert(rte_cert_import_pem_content(leaf.cert_pem.c_str()));
  EXPECT_EQ(rte_cert_verify_signature(cert.get(), data.data(), data.size(), signature.data(), signature_len), 1);
  // One changed bit in the signed data must make the same signature fail.
  data[0] ^= 1;
  EXPECT_EQ(rte_cert_verify_signature(cert.get(), data.data(), data.size(), signature.data(), signature_len), 0);
  EXPECT_EQ(rte_cert_verify_signature(cert.get(), data.data(), 0, signature.data(), signature_len), 0);
  EXPECT_EQ(rte_cert_verify_signature(cert.get(), data.data(), data.size(), nullptr, signature_len), 0);
}

// Names follow RFC 6125 matching. Rows that differ from a common-name-only, multi-label wildcard matcher:
// a.b.example.com (one label only), a.EXAMPLE.com (case folds everywhere) and the certificates whose names sit
// in their subject alternative names.
TEST(CertificateTest, HostCheckUsesAlternativeNamesAndOneLabelWildcards) {
  // A wildcard stands for part or all of one leftmost label and needs at least two labels after
  // it, so "*.com" matches only itself, character by character. A name starting with "xn--" is
  // likewise compared literally. Once a DNS alternative name is present, the common name no longer
  // counts: "cn.example.com" fails in a certificate that lists "san.example.com".
  struct Case {
    std::string common_name;
    std::vector<std::string> alt_names;
    const char* host;
    int matches;
  } cases[] = {
      {"*.example.com", {}, "a.example.com", 1},
      {"*.example.com", {}, "A.example.com", 1},
      {"*.example.com", {}, "a.EXAMPLE.com", 1},
      {"*.example.com", {}, "a.b.example.com", 0},
      {"*.example.com", {}, "example.com", 0},
      {"f*.example.com", {}, "foo.example.com", 1},
      {"f*.example.com", {}, "bar.example.com", 0},
      {"*.com", {}, "a.com", 0},
      {"*.com", {}, "*.com", 1},
      {"xn--*.example.com", {}, "xn--abc.example.com", 0},
      {"xn--*.example.com", {}, "xn--*.example.com", 1},
      {std::string("a.example.com\0.evil.com", 23), {}, "a.example.com", 0},
      {"Other Name", {"DNS:san.example.com"}, "san.example.com", 1},
      {"cn.example.com", {"DNS:san.example.com"}, "cn.example.com", 0},
      {"cn.example.com", {"DNS:*.san.example.com"}, "x.san.example.com", 1},
  };
  for (const Case& c : cases) {
    // Each row gets a certificate of its own, issued with exactly the names of that row.
    TestLeaf leaf = TestCa::Shared().Issue({c.common_name, c.alt_names});
    Cert cert(rte_cert_import_pem_content(leaf.cert_pem.c_str()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(rte_cert_verify_host(cert.get(), c.host), c.matches) << c.common_name << " / " << c.host;
  }
  Cert cert(rte_cert_create_by_name("system:DigiCertGlobalRootCA"));
  EXPECT_EQ(rte_cert_verify_host(cert.get(), ""), 0);
  EXPECT_EQ(rte_cert_verify_host(cert.get(), nullptr), 0);
  EXPECT_EQ(rte_cert_verify_host(nullptr, "a.example.com"), 0);
}

TEST(TrustTest, CreationNeedsCertificates) {
  const char* garbage[] = {"not a certificate"};
  // One unreadable entry makes the whole creation fail, even next to a good certificate; it is not
  // skipped.
  const char* mixed[] = {rte_cert_get_digi_cert_global_root_ca(), "not a certificate"};
  EXPECT_EQ(rte_trust_create(garbage, 0, nullptr, 0), nullptr);
  EXPECT_EQ(rte_trust_create(nullptr, 1, nullptr, 0), nullptr);
  EXPECT_EQ(rte_trust_create(garbage, 1, nullptr, 0), nullptr);
  EXPECT_EQ(rte_trust_create(mixed, 2, nullptr, 0), nullptr);
  EXPECT_EQ(rte_trust_evaluate(nullptr), 0);
}

TEST(TrustTest, ChainsMustEndAtATrustedRoot) {
  const TestCa& ca = TestCa::Shared();
  TestLeaf leaf = TestCa::SharedServerLeaf();
  // The two offsets put the validity between 259200 and 86400 seconds ago, so this leaf differs
  // from a good one in its dates and not in its issuer.
  TestLeaf expired = ca.Issue({"localhost", {"DNS:localhost"}, -3 * 24 * 3600, -24 * 3600});
  TestLeaf stranger = TestCa::SelfSigned({"stranger.example.com", {"DNS:stranger.example.com"}});
  TestCa other_ca("Other Test CA");
  // Carries the same host name as the shared leaf, so only its issuer can be the reason for a
  // refusal.
  TestLeaf foreign = other_ca.Issue({"localhost", {"DNS:localhost"}});

  // A built-in root needs no configuration, while a self-signed certificate from elsewhere is not
  // trusted for vouching for itself.
  EXPECT_EQ(Evaluate({rte_cert_get_digi_cert_global_root_ca()}), 1);
  EXPECT_EQ(Evaluate({stranger.cert_pem}), 0);
  // Without the configured root, a leaf is not trusted by being supplied, nor with its CA as an intermediate.
  EXPECT_EQ(Evaluate({leaf.cert_pem}), 0);
  EXPECT_EQ(Evaluate({leaf.cert_pem, ca.cert_pem()}), 0);

  // The root stays set until the end of the test, so the checks that rely on its absence have to
  // come before this line.
  OnPremisesRoot root(ca.cert_pem());
  EXPECT_EQ(Evaluate({leaf.cert_pem}), 1);
  EXPECT_EQ(Evaluate({expired.cert_pem}), 0);
  EXPECT_EQ(Evaluate({foreign.cert_pem}), 0);
  // Supplying the foreign CA completes the chain but does not make that CA a trusted root.
  EXPECT_EQ(Evaluate({foreign.cert_pem, other_ca.cert_pem()}), 0);
}

}  // namespace
}  // namespace kelto::testing

/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and passes them on as PEM text.
 * The authority's constructor and SignLeaf go through the same steps: make a key, fill in a
 * certificate, set its issuer, add extensions, then sign. Signing has to come last because the
 * signature covers everything set before it. A failure in these steps ends the process through
 * Die, so callers get no error to check.
 */
#include "testing/engine/test_ca.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace kelto::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

// The value is in OpenSSL's configuration syntax. The context carries the subject and issuer
// because a value such as "hash" is computed from the subject's public key, which must therefore
// be set already. X509_add_ext stores a copy, so the local extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("extension");
  X509_EXTENSION_free(ext);
}

// Returns a certificate that still lacks issuer, extensions and signature; the caller owns it.
// Both times are offsets in seconds from now, so a negative one lies in the past.
X509* MakeCert(EVP_PKEY* key, const std::string& common_name, long from, long until) {
  X509* cert = X509_new();
  unsigned char serial[8];
  if (cert == nullptr || RAND_bytes(serial, sizeof serial) != 1) Die("certificate");
  // With the top bit clear, a first byte of 0xff becomes 0x7f, and the serial encodes without an
  // extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr) Die("serial");
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions need. The name belongs
  // to the certificate, so entries go straight into it. The common name is passed with its length,
  // which keeps a zero byte inside it from cutting it short.
  if (X509_set_version(cert, 2) != 1 || X509_gmtime_adj(X509_getm_notBefore(cert), from) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), until) == nullptr || X509_set_pubkey(cert, key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Engine test"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    Die("certificate fields");
  }
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) Die("PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes still belong to the BIO, so they are copied before it is freed.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read back without a password.
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) Die("key");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

// A null issuer and issuer key make the leaf its own signer; they must be null together, or the
// issuer name and the signature would disagree.
TestLeaf SignLeaf(const LeafOptions& options, EVP_PKEY* issuer_key, X509* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("leaf key");
  X509* cert = MakeCert(key, options.common_name, options.valid_from_seconds, options.valid_until_seconds);
  X509* signer = issuer == nullptr ? cert : issuer;
  if (X509_set_issuer_name(cert, X509_get_subject_name(signer)) != 1) Die("issuer");
  AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  if (!options.subject_alt_names.empty()) {
    std::string sans;
    for (const std::string& san : options.subject_alt_names) sans += (sans.empty() ? "" : ",") + san;
    AddExtension(cert, signer, NID_subject_alt_name, sans);
  }
  // X509_sign returns the signature's size, so success is any positive number, not just 1.
  if (X509_sign(cert, issuer_key == nullptr ? key : issuer_key, EVP_sha256()) <= 0) Die("leaf signature");
  TestLeaf leaf{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) : key_(EVP_EC_gen("P-256")) {
  if (key_ == nullptr) Die("CA key");
  // Valid from one hour ago, which tolerates a slightly slow clock, until 30 days (2,592,000
  // seconds) from now.
  cert_ = MakeCert(key_, common_name, -3600, 30L * 24 * 3600);
  if (X509_set_issuer_name(cert_, X509_get_subject_name(cert_)) != 1) Die("CA issuer");
  AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  if (X509_sign(cert_, key_, EVP_sha256()) <= 0) Die("CA signature");
  cert_pem_ = CertPem(cert_);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

const TestCa& TestCa::Shared() {
  // A function-local static is built on first use, once even when several threads arrive together.
  static const TestCa ca("Engine Test CA");
  return ca;
}

const TestLeaf& TestCa::SharedServerLeaf() {
  static const TestLeaf leaf = Shared().Issue({"localhost", {"DNS:localhost", "IP:127.0.0.1"}});
  return leaf;
}

SSL_CTX* ServerContext(const TestLeaf& leaf) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and key, so the local ones can be
  // freed below.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

TestLeaf TestCa::SelfSigned(const LeafOptions& options) { return SignLeaf(options, nullptr, nullptr); }

TestLeaf TestCa::Issue(const LeafOptions& options) const { return SignLeaf(options, key_, cert_); }

}  // namespace kelto::testing

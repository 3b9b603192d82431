/*
 * Makes a CA and a server certificate signed by it in memory with OpenSSL, and gives tests a TLS
 * server context and a chain check built from them. The set travels as PEM and DER strings, so the
 * later steps parse their own OpenSSL objects back and share none with the maker. Extensions go
 * onto a certificate before it is signed, and the CA is finished before the server certificate,
 * which takes its issuer name and key identifier from it. The one piece of shared state is the
 * process-wide set, built on first use.
 */
#include "testing/test_certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvix::test {
namespace {

// One deleter for the OpenSSL types held here; the pointer type picks the overload. The stack's
// overload also frees the certificates inside it, so whatever is pushed onto such a stack belongs
// to it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// Builds the extension from OpenSSL's configuration text and appends it. The context names issuer
// and subject because some values are computed from them: "hash" from the subject's public key,
// "keyid:always" from the issuer's key identifier. X509_add_ext stores a copy, so the local
// extension is freed whether or not that worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Fills in everything but extensions and signature, which the caller adds. After the first failure
// the chained ok skips the remaining setters, and the result is null.
Ptr<X509> makeCert(EVP_PKEY* key, const char* commonName, X509* issuer) {
  Ptr<X509> cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear, the serial fits eight DER bytes without a leading zero byte: 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // Both offsets count from now: one hour back and 48 hours ahead.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Loopback test"), -1,
                                        -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                        0) == 1;
  // Without an issuer the certificate names itself, as a self-signed root does. The name is
  // copied, so this must follow the subject entries above.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  if (!ok) return nullptr;
  return cert;
}

std::string toPem(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string toDer(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string keyToPem(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted and can be read back without a
  // passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Ptr<X509> fromPem(const std::string& pem) {
  // The BIO reads straight from the string's memory, which must outlive it; the parsed certificate
  // does not depend on either.
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Ptr<X509> fromDer(const std::string& der) {
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets this local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool makeTestCertificates(TestCertificates& out, const std::string& hostName) {
  Ptr<EVP_PKEY> caKey(EVP_EC_gen("P-256"));
  Ptr<EVP_PKEY> serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return false;

  Ptr<X509> ca = makeCert(caKey.get(), "Loopback Test CA", nullptr);
  if (!ca) return false;
  // The signature covers the extensions, so signing comes last. The subject key identifier has to
  // be present before the server certificate asks for its authority key identifier.
  if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0)
    return false;

  Ptr<X509> server = makeCert(serverKey.get(), hostName.c_str(), ca.get());
  if (!server) return false;
  std::string san = "DNS:" + hostName + ",IP:127.0.0.1,IP:::1";
  if (!addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !addExtension(server.get(), ca.get(), NID_subject_alt_name, san.c_str()) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0)
    return false;

  // Reached once both certificates are signed; until then out is untouched. An encoder that fails
  // leaves an empty string, which the return below turns into false.
  out.caCertPem = toPem(ca.get());
  out.caCertDer = toDer(ca.get());
  out.serverCertPem = toPem(server.get());
  out.serverCertDer = toDer(server.get());
  out.serverKeyPem = keyToPem(serverKey.get());
  out.hostName = hostName;
  return !out.caCertPem.empty() && !out.caCertDer.empty() && !out.serverCertPem.empty() &&
         !out.serverCertDer.empty() && !out.serverKeyPem.empty();
}

const TestCertificates& sharedTestCertificates() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it.
  static const TestCertificates certs = [] {
    TestCertificates made;
    if (!makeTestCertificates(made)) {
      std::fprintf(stderr, "test certificates could not be made\n");
      std::abort();
    }
    return made;
  }();
  return certs;
}

SSL_CTX* makeServerContext(const TestCertificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  Ptr<X509> leaf = fromPem(certs.serverCertPem);
  Ptr<X509> ca = fromPem(certs.caCertPem);
  Ptr<BIO> keyBio(BIO_new_mem_buf(certs.serverKeyPem.data(),
                                  static_cast<int>(certs.serverKeyPem.size())));
  Ptr<EVP_PKEY> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                           : nullptr);
  // The context takes its own references to the leaf, the key and, through the add1 call, the CA,
  // so the local owners may free theirs on return. The key check compares the key with the
  // certificate set just before.
  bool ok = leaf && ca && key && SSL_CTX_use_certificate(ctx, leaf.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1 &&
            SSL_CTX_add1_chain_cert(ctx, ca.get()) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool verifyDerChain(const std::vector<std::string>& derChain, const TestCertificates& certs,
                    const std::string& host) {
  if (derChain.empty()) return false;
  Ptr<X509> leaf = fromDer(derChain[0]);
  Ptr<X509> ca = fromDer(certs.caCertDer);
  Ptr<X509_STORE> store(X509_STORE_new());
  Ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
  if (!leaf || !ca || !store || !untrusted || X509_STORE_add_cert(store.get(), ca.get()) != 1)
    return false;
  // The certificates after the leaf only help to build a path; the trust anchor is the set's CA in
  // the store.
  for (size_t i = 1; i < derChain.size(); ++i) {
    Ptr<X509> c = fromDer(derChain[i]);
    if (!c || sk_X509_push(untrusted.get(), c.get()) == 0) return false;
    // The stack owns the certificate once the push has succeeded, so releasing it here avoids a
    // double free; on a failed push c still frees it.
    c.release();
  }
  // The context borrows the store, leaf and stack. Declared after them, it is destroyed before
  // them.
  Ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
    return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  int hostOk = isIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (hostOk != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace quorvix::test

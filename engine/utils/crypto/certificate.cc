/*
 * Turns PEM text, PEM files, DER bytes and built-in names into certificate objects, and offers
 * them to C callers as opaque handles. The factories parse into a library X509 and pass it to
 * Wrap, whose object then owns it; a name is first resolved to PEM text through CertCollection.
 * The C functions check their arguments, forward to the C++ class and report failure as null or 0.
 * A handle they return belongs to the caller until rte_cert_destroy.
 */
#include "engine/utils/crypto/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {
namespace {

// Takes ownership of the parsed certificate. A failed parse arrives as null and stays null, so the
// factories need no check of their own and no CertificateGeneric holds a null pointer.
std::shared_ptr<Certificate> Wrap(X509* x509) {
  if (x509 == nullptr) return nullptr;
  return std::make_shared<CertificateGeneric>(x509);
}

}  // namespace

X509* ParseDer(const std::vector<uint8_t>& der) {
  // The INT_MAX bound keeps the cast to long exact on platforms where long has 32 bits.
  if (der.empty() || der.size() > INT_MAX) return nullptr;
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* cursor = der.data();
  return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
}

std::shared_ptr<Certificate> Certificate::CreateByName(const std::string& name) {
  // With no on-premises root configured, its name yields an empty PEM here and falls through to
  // the system lookup, which does not know it and gives null.
  std::string user_pem = CertCollection::UserPem(name);
  if (!user_pem.empty()) return CreateFromPem(user_pem);
  return CreateBySystemName(name);
}

std::shared_ptr<Certificate> Certificate::CreateBySystemName(const std::string& name) {
  const char* pem = CertCollection::SystemPem(name);
  return pem == nullptr ? nullptr : CreateFromPem(pem);
}

std::shared_ptr<Certificate> Certificate::CreateFromPem(const std::string& pem) {
  if (pem.empty() || pem.size() > INT_MAX) return nullptr;
  // The BIO reads straight from the string's memory without copying it, so the string must stay
  // unchanged until BIO_free. Its length parameter is an int, hence the INT_MAX check above.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Wrap(x509);
}

std::shared_ptr<Certificate> Certificate::CreateFromPemFile(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return nullptr;
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Wrap(x509);
}

std::shared_ptr<Certificate> Certificate::CreateFromDer(const uint8_t* der, size_t len) {
  // A DER certificate opens with the SEQUENCE tag 0x30, so a leading zero byte is refused before
  // anything is copied.
  if (der == nullptr || len == 0 || der[0] == 0) return nullptr;
  return Wrap(ParseDer(std::vector<uint8_t>(der, der + len)));
}

std::vector<std::string> Certificate::GetAllCerts() { return CertCollection::SystemNames(); }

std::string CertificateGeneric::IssuerName() const {
  X509_NAME* issuer = X509_get_issuer_name(x509_);
  if (issuer == nullptr) return {};
  // With a null buffer the library allocates the line itself, so the name is not cut to a fixed
  // size, but the result must go back through OPENSSL_free.
  char* line = X509_NAME_oneline(issuer, nullptr, 0);
  if (line == nullptr) return {};
  std::string text(line);
  OPENSSL_free(line);
  return text;
}

bool CertificateGeneric::VerifyHost(const std::string& host) const {
  if (host.empty()) return false;
  // X509_check_host returns 1 for a match, 0 for none and a negative value for an error. Comparing
  // with 1 keeps an error from counting as a match.
  return X509_check_host(x509_, host.data(), host.size(), 0, nullptr) == 1;
}

bool CertificateGeneric::VerifySignature(const std::vector<uint8_t>& data,
                                         const std::vector<uint8_t>& signature) const {
  if (data.empty() || signature.empty()) return false;
  // A get0 call lends the key without adding a reference: the certificate still owns it, and it
  // must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(x509_);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls can return negative values on error, so only an exact 1 counts as verified. The
  // chain stops at the first failure, and EVP_MD_CTX_free accepts the null left by a failed
  // allocation.
  bool verified = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return verified;
}

std::vector<uint8_t> CertificateGeneric::Export() const {
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer, which is copied into the vector
  // and then released.
  int len = i2d_X509(x509_, &der);
  if (len <= 0) return {};
  std::vector<uint8_t> bytes(der, der + len);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::CertCollection;
using kelto::utils::crypto::internal::Certificate;

namespace {

// The handle is a heap object holding one shared reference to the certificate. An empty pointer
// becomes a null handle, so a non-null handle can be used without checking its cert field.
rte_cert_t* WrapHandle(std::shared_ptr<Certificate> cert) { return cert ? new rte_cert_t{std::move(cert)} : nullptr; }

}  // namespace

rte_cert_t* rte_cert_create_by_name(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return WrapHandle(Certificate::CreateByName(name));
}

rte_cert_t* rte_cert_create_by_system_name(const char* name) {
  if (name == nullptr) return nullptr;
  return WrapHandle(Certificate::CreateBySystemName(name));
}

rte_cert_t* rte_cert_import_pem_file(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  return WrapHandle(Certificate::CreateFromPemFile(path));
}

rte_cert_t* rte_cert_import_pem_content(const char* pem) {
  if (pem == nullptr || *pem == '\0') return nullptr;
  return WrapHandle(Certificate::CreateFromPem(pem));
}

rte_cert_t* rte_cert_import_x509(const uint8_t* der, size_t len) {
  return WrapHandle(Certificate::CreateFromDer(der, len));
}

rte_cert_t* rte_cert_get_embeded_cert(const char* name) {
  if (name == nullptr) return nullptr;
  // Only user names resolve here: a system name gives an empty PEM and so null, unlike in
  // rte_cert_create_by_name.
  std::string pem = CertCollection::UserPem(name);
  return pem.empty() ? nullptr : WrapHandle(Certificate::CreateFromPem(pem));
}

// Fills the array from the front and returns how many handles were stored; the caller must destroy
// each of them.
size_t rte_cert_get_all_certs(rte_cert_t** certs, size_t capacity) {
  if (certs == nullptr || capacity == 0) return 0;
  size_t stored = 0;
  for (const std::string& name : Certificate::GetAllCerts()) {
    // Checked before the handle is created, so none is made that has no slot. With capacity 1, the
    // first certificate is stored and the loop ends at the second name.
    if (stored == capacity) break;
    // A name whose certificate cannot be created takes no slot, so the stored handles have no null
    // between them.
    if (rte_cert_t* cert = rte_cert_create_by_name(name.c_str())) certs[stored++] = cert;
  }
  return stored;
}

void rte_cert_destroy(rte_cert_t* cert) { delete cert; }

size_t rte_cert_get_issuer_name_size(rte_cert_t* cert) { return cert == nullptr ? 0 : cert->cert->IssuerName().size(); }

int rte_cert_get_issuer_name(rte_cert_t* cert, char* out, size_t capacity) {
  if (cert == nullptr || out == nullptr) return 0;
  std::string issuer = cert->cert->IssuerName();
  // The size function does not count the final zero, so a 40-character issuer needs a capacity of
  // 41. A smaller buffer is left untouched.
  if (issuer.size() + 1 > capacity) return 0;
  std::memcpy(out, issuer.c_str(), issuer.size() + 1);
  return 1;
}

int rte_cert_verify_host(rte_cert_t* cert, const char* host) {
  if (cert == nullptr || host == nullptr || *host == '\0') return 0;
  return cert->cert->VerifyHost(host);
}

int rte_cert_verify_signature(rte_cert_t* cert, const uint8_t* data, size_t data_len, const uint8_t* signature,
                              size_t signature_len) {
  if (cert == nullptr || data == nullptr || data_len == 0 || signature == nullptr || signature_len == 0) return 0;
  return cert->cert->VerifySignature(std::vector<uint8_t>(data, data + data_len),
                                     std::vector<uint8_t>(signature, signature + signature_len));
}

size_t rte_cert_get_x509_size(rte_cert_t* cert) { return cert == nullptr ? 0 : cert->cert->Export().size(); }

int rte_cert_export_x509(rte_cert_t* cert, uint8_t* out, size_t capacity) {
  if (cert == nullptr || out == nullptr || capacity == 0) return 0;
  std::vector<uint8_t> der = cert->cert->Export();
  if (der.empty()) return 0;
  std::copy(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(std::min(der.size(), capacity)), out);
  return 1;
}

const char* rte_get_root_cert(void) { return CertCollection::GoDaddyRootG2(); }

const char* rte_cert_get_digi_cert_global_root_ca(void) { return CertCollection::DigiCertGlobalRootCA(); }

const char* rte_cert_get_on_premises_root_ca(void) { return CertCollection::kCertOnPremisesRootCA; }

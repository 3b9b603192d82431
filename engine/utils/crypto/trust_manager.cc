/*
 * Judges a certificate chain with the OpenSSL verifier and offers the verdict to C callers through
 * a handle. Creation parses the PEM texts once and keeps the certificates. Each evaluation gathers
 * the anchors in a new store, parses the kept certificates again as X509 objects and lets the
 * verifier look for a path from the first one to an anchor. Apart from the on-premises root, a
 * set-up step that fails gives false, just like a rejected chain.
 */
#include "engine/utils/crypto/trust_manager.h"

#include <openssl/x509_vfy.h>

#include "engine/utils/crypto/cert_collection.h"
#include "engine/utils/crypto/default_anchors.h"
#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::utils::crypto::internal {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* x509) const { X509_free(x509); }
};
struct StackFree {
  // Frees the certificates along with the stack, so the stack must own every element pushed onto
  // it.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool AddAnchor(X509_STORE* store, const std::shared_ptr<Certificate>& cert) {
  if (!cert) return false;
  X509Ptr x509(ParseDer(cert->Export()));
  // The store takes its own reference, so x509 may release its one on return.
  return x509 && X509_STORE_add_cert(store, x509.get()) == 1;
}

}  // namespace

std::shared_ptr<TrustManager> TrustManager::CreateFromCerts(const std::vector<std::string>& pems,
                                                            const std::string&) {
  // Evaluate calls certs_.front(), which needs at least one certificate.
  if (pems.empty()) return nullptr;
  std::vector<std::shared_ptr<Certificate>> certs;
  for (const std::string& pem : pems) {
    std::shared_ptr<Certificate> cert = Certificate::CreateFromPem(pem);
    if (!cert) return nullptr;
    certs.push_back(std::move(cert));
  }
  return std::make_shared<TrustManagerGeneric>(std::move(certs));
}

bool TrustManagerGeneric::Evaluate() const {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || !AddDefaultLocations(store.get())) return false;
  for (const std::string& name : Certificate::GetAllCerts()) {
    // A built-in root that cannot be loaded ends the evaluation, so no verdict rests on a partial
    // set of them.
    if (!AddAnchor(store.get(), Certificate::CreateByName(name))) return false;
  }
  std::string on_premises = CertCollection::OnPremisesRootCA();
  // The result is ignored on purpose of flow: a configured root that does not parse adds no
  // anchor, and the chain is judged by the others.
  if (!on_premises.empty()) AddAnchor(store.get(), Certificate::CreateFromPem(on_premises));

  X509Ptr leaf(ParseDer(certs_.front()->Export()));
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!leaf || !untrusted) return false;
  // Starts at 1 because the first certificate is the leaf. With three certificates, the second and
  // third go in here; they can link the path but do not end it as anchors.
  for (size_t i = 1; i < certs_.size(); ++i) {
    X509Ptr intermediate(ParseDer(certs_[i]->Export()));
    if (!intermediate || sk_X509_push(untrusted.get(), intermediate.get()) == 0) return false;
    // The push stores the bare pointer without adding a reference. Releasing only after it
    // succeeds hands ownership over once: earlier would leak on failure, and not at all would free
    // the certificate twice.
    intermediate.release();
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return false;
  // The verifier can also return a negative value on an internal error, so only 1 counts as
  // success.
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace kelto::utils::crypto::internal

using kelto::utils::crypto::internal::TrustManager;

rte_trust_t* rte_trust_create(const char** pems, size_t count, const char* host, size_t host_len) {
  if (pems == nullptr || count == 0) return nullptr;
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    // Building a std::string from a null pointer is undefined, so a null entry refuses the whole
    // call first.
    if (pems[i] == nullptr) return nullptr;
    texts.emplace_back(pems[i]);
  }
  std::string host_text = host == nullptr ? std::string() : std::string(host, host_len);
  std::shared_ptr<TrustManager> trust = TrustManager::CreateFromCerts(texts, host_text);
  return trust ? new rte_trust_t{std::move(trust)} : nullptr;
}

void rte_trust_destroy(rte_trust_t* trust) { delete trust; }

// The inner pointer needs no test, since rte_trust_create makes a handle only around a non-null
// manager.
int rte_trust_evaluate(rte_trust_t* trust) { return trust != nullptr && trust->trust->Evaluate(); }

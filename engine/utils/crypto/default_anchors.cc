#include "engine/utils/crypto/default_anchors.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace kelto::utils::crypto::internal {
namespace {

const char* Location(const char* env_name, const char* fallback) {
  const char* configured = std::getenv(env_name);
  return configured != nullptr ? configured : fallback;
}

// Kept until the process ends; read once, shared by every store.
STACK_OF(X509) * DefaultFileCerts() {
  static STACK_OF(X509)* const certs = [] {
    STACK_OF(X509)* read = nullptr;
    X509_STORE* scratch = X509_STORE_new();
    if (scratch != nullptr &&
        X509_STORE_load_file(scratch, Location(X509_get_default_cert_file_env(), X509_get_default_cert_file())) == 1) {
      read = X509_STORE_get1_all_certs(scratch);
    }
    X509_STORE_free(scratch);
    // A missing bundle is not an error here: the store simply has fewer anchors.
    ERR_clear_error();
    return read;
  }();
  return certs;
}

}  // namespace

bool AddDefaultLocations(X509_STORE* store) {
  if (store == nullptr) return false;
  if (STACK_OF(X509)* certs = DefaultFileCerts()) {
    for (int i = 0; i < sk_X509_num(certs); ++i) X509_STORE_add_cert(store, sk_X509_value(certs, i));
  }
  X509_STORE_load_path(store, Location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  ERR_clear_error();
  return true;
}

}  // namespace kelto::utils::crypto::internal

#pragma once

#include <openssl/x509_vfy.h>

namespace kelto::utils::crypto::internal {

// Adds the library's default certificate locations to a store: the default file's certificates, read once per
// process (reading the system bundle costs tens of milliseconds), and the default directory, looked up on demand.
// The usual environment overrides apply. False when the store refuses them.
bool AddDefaultLocations(X509_STORE* store);

}  // namespace kelto::utils::crypto::internal

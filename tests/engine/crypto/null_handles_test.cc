/*
 * Calls the crypto C interface with null handles and null inputs, one family after another:
 * symmetric, digest, asymmetric, certificate and TLS engine. Functions whose result is checked
 * must give null or 0, and the others pass by returning at all. No handle is ever created, so the
 * calls do not depend on each other.
 */
#include <gtest/gtest.h>

#include "engine/utils/crypto/rte_crypto.h"

namespace kelto::testing {
namespace {

// Every entry point answers a null handle with null, 0 or nothing, never a crash.
TEST(CryptoInterfaceTest, EveryEntryPointToleratesNullHandles) {
  // These buffers are real and have room, so a 0 result cannot be put down to a missing output
  // buffer.
  uint8_t buffer[64] = {};
  char text[64] = {};
  rte_symmetric_key_destroy(nullptr);
  EXPECT_EQ(rte_symmetric_key_export(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_EQ(rte_symmetric_key_get(nullptr), nullptr);
  EXPECT_EQ(rte_symmetric_key_is_valid(nullptr), 0);
  EXPECT_EQ(rte_symmetric_key_get_length(nullptr), 0u);
  rte_symmetric_destroy(nullptr);
  EXPECT_EQ(rte_symmetric_set_key(nullptr, nullptr), 0);
  EXPECT_EQ(rte_symmetric_decrypt(nullptr, buffer, 16, nullptr, 0, nullptr, 0, buffer, 64, nullptr, 0), 0u);

  rte_digest_destroy(nullptr);
  rte_digest_final(nullptr, buffer);

  rte_asymm_key_pair_destroy(nullptr);
  EXPECT_EQ(rte_asymm_key_pair_get_public(nullptr), nullptr);
  EXPECT_EQ(rte_asymm_key_pair_get_private(nullptr), nullptr);
  EXPECT_EQ(rte_asymm_key_pair_get_key_length(nullptr), 0u);
  EXPECT_EQ(rte_asymm_key_pair_get_public_key_size(nullptr), 0u);
  EXPECT_EQ(rte_asymm_key_pair_export_public(nullptr, text, sizeof text), 0u);
  rte_asymmetric_destroy(nullptr);
  EXPECT_EQ(rte_asymmetric_encrypt(nullptr, nullptr, buffer, 16, buffer, 64), 0u);
  EXPECT_EQ(rte_asymmetric_decrypt(nullptr, nullptr, buffer, 16, buffer, 64), 0u);
  EXPECT_EQ(rte_asymmetric_share_secret(nullptr, nullptr, nullptr, buffer, 64), 0u);
  // These four take key data rather than a handle. The pointer is null while the length is not, so
  // a length alone must not lead to a read.
  EXPECT_EQ(rte_ecc_public_key_ansi_size(nullptr, 10), 0u);
  EXPECT_EQ(rte_ecc_public_key_der_to_ansi(nullptr, 10, buffer, sizeof buffer), 0u);
  EXPECT_EQ(rte_ecc_public_key_der_size(nullptr, 65), 0u);
  EXPECT_EQ(rte_ecc_public_key_ansi_to_der(nullptr, 65, text, sizeof text), 0u);

  rte_cert_destroy(nullptr);
  // Here the null argument is the name, the file or the certificate data, and the answer has to be
  // a null handle.
  EXPECT_EQ(rte_cert_create_by_system_name(nullptr), nullptr);
  EXPECT_EQ(rte_cert_import_pem_file(nullptr), nullptr);
  EXPECT_EQ(rte_cert_import_pem_content(nullptr), nullptr);
  EXPECT_EQ(rte_cert_import_x509(nullptr, 10), nullptr);
  EXPECT_EQ(rte_cert_get_embeded_cert(nullptr), nullptr);
  EXPECT_EQ(rte_cert_get_issuer_name(nullptr, text, sizeof text), 0);
  EXPECT_EQ(rte_cert_verify_signature(nullptr, buffer, 1, buffer, 1), 0);
  EXPECT_EQ(rte_cert_get_x509_size(nullptr), 0u);
  EXPECT_EQ(rte_cert_export_x509(nullptr, buffer, sizeof buffer), 0);
  rte_trust_destroy(nullptr);

  rte_ssl_engine_destroy(nullptr);
  rte_ssl_engine_set_user_data(nullptr, buffer);
}

}  // namespace
}  // namespace kelto::testing

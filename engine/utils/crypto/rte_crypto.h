#pragma once

// The engine's crypto interface in plain C. Handles are heap records; every function tolerates a null
// handle and answers a null handle or 0 on failure, logging nothing.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Digests, HMAC, key derivation, random bytes, Base64 ----

typedef int32_t rte_digest_alg_t;
enum {
  RTE_DIGEST_MD5 = 1,
  RTE_DIGEST_SHA1 = 2,
  RTE_DIGEST_SHA256 = 3,
  RTE_DIGEST_SHA224 = 4,
  RTE_DIGEST_SHA384 = 5,
  RTE_DIGEST_SHA512 = 6,
};

typedef struct rte_digest_s rte_digest_t;

rte_digest_t* rte_digest_create(rte_digest_alg_t alg);
// Keyed with a copy of the key; a null key is refused, a zero length with a non-null key is allowed.
rte_digest_t* rte_digest_create_hmac(rte_digest_alg_t alg, const uint8_t* key, size_t key_len);
void rte_digest_destroy(rte_digest_t* digest);
void rte_digest_update(rte_digest_t* digest, const uint8_t* data, size_t len);
// Writes digest-size bytes; the digest must be reset before it is fed again.
void rte_digest_final(rte_digest_t* digest, uint8_t* out);
void rte_digest_reset(rte_digest_t* digest);
size_t rte_digest_get_digest_size(rte_digest_t* digest);
size_t rte_digest_get_block_size(rte_digest_t* digest);

typedef int32_t rte_symmetric_cipher_t;

// Writes the cipher's key length to key_out and its IV length to iv_out (either may be null); salt is 8 bytes or null.
int rte_key_derivation_pbkdf1(rte_symmetric_cipher_t cipher, rte_digest_alg_t alg, const uint8_t* password,
                              size_t password_len, const uint8_t* salt, size_t count, uint8_t* key_out,
                              uint8_t* iv_out);
int rte_key_derivation_pbkdf2(rte_digest_alg_t alg, const uint8_t* password, size_t password_len,
                              const uint8_t* salt, size_t salt_len, size_t iterations, uint8_t* out,
                              size_t out_len);
int rte_sec_random(uint8_t* buffer, size_t len);
int rte_sec_fill(uint8_t* buffer, size_t len);
// Text length without the terminating zero it also writes; needs capacity 4 * ceil(len / 3) + 1.
size_t rte_base64_encode(const uint8_t* data, size_t len, char* out, size_t capacity);
// Three bytes per four characters, padding characters giving zero bytes; needs capacity 3 * len / 4.
size_t rte_base64_decode(const char* text, size_t len, uint8_t* out, size_t capacity);
int rte_crypto_enabled(void);

// ---- Symmetric keys and ciphers ----

enum {
  RTE_AES_128_ECB = 0,
  RTE_AES_128_CBC = 1,
  RTE_AES_128_ECB_PADDED = 2,
  RTE_AES_128_GCM = 3,
  RTE_AES_128_CTR = 5,
  RTE_AES_128_XTS = 7,
  RTE_AES_256_ECB = 8,
  RTE_AES_256_CBC = 9,
  RTE_AES_256_ECB_PADDED = 10,
  RTE_AES_256_GCM = 11,
  RTE_AES_256_CTR = 12,
  RTE_AES_256_XTS = 15,
};

typedef struct rte_symmetric_key_s rte_symmetric_key_t;
typedef struct rte_symmetric_s rte_symmetric_t;

rte_symmetric_key_t* rte_symmetric_key_create(rte_symmetric_cipher_t cipher);
rte_symmetric_key_t* rte_symmetric_key_create_empty(void);
void rte_symmetric_key_destroy(rte_symmetric_key_t* key);
// Accepts a length that is a multiple of 8 and at most 64; a refused import leaves the key unchanged.
int rte_symmetric_key_import(rte_symmetric_key_t* key, const uint8_t* data, size_t len);
size_t rte_symmetric_key_export(rte_symmetric_key_t* key, uint8_t* out, size_t capacity);
// The key's 64-byte array; its first get_length bytes are the key.
const uint8_t* rte_symmetric_key_get(rte_symmetric_key_t* key);
int rte_symmetric_key_is_valid(rte_symmetric_key_t* key);
size_t rte_symmetric_key_get_length(rte_symmetric_key_t* key);

// The cipher copies the key bytes; a null key makes a cipher without key.
rte_symmetric_t* rte_symmetric_create(rte_symmetric_cipher_t cipher, rte_symmetric_key_t* key);
void rte_symmetric_destroy(rte_symmetric_t* symmetric);
int rte_symmetric_set_key(rte_symmetric_t* symmetric, rte_symmetric_key_t* key);
// Bytes written to out, 0 on failure. out must hold in_len bytes, plus 16 when encrypting with block padding.
// For GCM the iv is the nonce and tag is written by encryption, read by decryption.
size_t rte_symmetric_encrypt(rte_symmetric_t* symmetric, const uint8_t* in, size_t in_len, const uint8_t* iv,
                             size_t iv_len, const uint8_t* aad, size_t aad_len, uint8_t* out, size_t out_len,
                             uint8_t* tag, size_t tag_len);
size_t rte_symmetric_decrypt(rte_symmetric_t* symmetric, const uint8_t* in, size_t in_len, const uint8_t* iv,
                             size_t iv_len, const uint8_t* aad, size_t aad_len, uint8_t* out, size_t out_len,
                             uint8_t* tag, size_t tag_len);
size_t rte_calculate_key_length(rte_symmetric_cipher_t cipher);
size_t rte_calculate_iv_length(rte_symmetric_cipher_t cipher);

// ---- Asymmetric keys and key agreement ----

typedef int32_t rte_asymmetric_algorithm_t;
enum {
  RTE_ASYMMETRIC_RSA = 0,
  RTE_ASYMMETRIC_ECDH = 1,
  RTE_ASYMMETRIC_ECDSA = 2,
};
// Value 1 selects PKCS #1 v1.5 padding; any other value raw RSA.
enum { RTE_ASYMMETRIC_PADDING_PKCS1 = 1 };

typedef struct rte_asymm_key_pair_s rte_asymm_key_pair_t;
typedef struct rte_asymmetric_s rte_asymmetric_t;

rte_asymm_key_pair_t* rte_asymm_key_pair_create_rsa(size_t bits);
rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdh(size_t bits);
rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdsa(size_t bits);
// Empty pairs ready for an import; the size is not used.
rte_asymm_key_pair_t* rte_asymm_key_pair_create_rsa_empty(size_t size);
rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdh_empty(size_t size);
rte_asymm_key_pair_t* rte_asymm_key_pair_create_ecdsa_empty(size_t size);
void rte_asymm_key_pair_destroy(rte_asymm_key_pair_t* pair);
// The native keys (EVP_PKEY), borrowed; the private key is null after an import.
void* rte_asymm_key_pair_get_public(rte_asymm_key_pair_t* pair);
void* rte_asymm_key_pair_get_private(rte_asymm_key_pair_t* pair);
size_t rte_asymm_key_pair_get_key_length(rte_asymm_key_pair_t* pair);
// text is the Base64 of a DER SubjectPublicKeyInfo. An import always drops the key held before.
int rte_asymm_key_pair_import_public(rte_asymm_key_pair_t* pair, const char* text, size_t len);
size_t rte_asymm_key_pair_get_public_key_size(rte_asymm_key_pair_t* pair);
// Copies min(size + 1, capacity) bytes of the text and its terminating zero; returns that count.
size_t rte_asymm_key_pair_export_public(rte_asymm_key_pair_t* pair, char* out, size_t capacity);

rte_asymmetric_t* rte_asymmetric_create_rsa(int32_t padding);
rte_asymmetric_t* rte_asymmetric_create_ecdsa(int32_t padding);
rte_asymmetric_t* rte_asymmetric_create_ecdh(void);
void rte_asymmetric_destroy(rte_asymmetric_t* asymmetric);
// Installs the key pair in the RSA handle (it stays installed), then encrypts or decrypts; bytes written.
size_t rte_asymmetric_encrypt(rte_asymmetric_t* asymmetric, rte_asymm_key_pair_t* pair, const uint8_t* in,
                              size_t in_len, uint8_t* out, size_t out_len);
size_t rte_asymmetric_decrypt(rte_asymmetric_t* asymmetric, rte_asymm_key_pair_t* pair, const uint8_t* in,
                              size_t in_len, uint8_t* out, size_t out_len);
// The X coordinate of the ECDH point, cut to the capacity; bytes written.
size_t rte_asymmetric_share_secret(rte_asymmetric_t* asymmetric, rte_asymm_key_pair_t* own,
                                   rte_asymm_key_pair_t* peer, uint8_t* out, size_t out_len);

// Conversions between the DER text and the X9.62 uncompressed point; the copies follow the export rule above.
size_t rte_ecc_public_key_ansi_size(const char* der_text, size_t len);
size_t rte_ecc_public_key_der_to_ansi(const char* der_text, size_t len, uint8_t* out, size_t capacity);
size_t rte_ecc_public_key_der_size(const uint8_t* point, size_t len);
size_t rte_ecc_public_key_ansi_to_der(const uint8_t* point, size_t len, char* out, size_t capacity);
// Imports an X9.62 uncompressed point as the public key of an elliptic-curve pair, without the DER text (the curve
// follows the point length as above); 1 on success. Drops the key held before, also on failure; 0 for an RSA pair.
int rte_asymm_key_pair_import_public_ansi(rte_asymm_key_pair_t* pair, const uint8_t* point, size_t len);

// ---- Certificates and trust ----

typedef struct rte_cert_s rte_cert_t;
typedef struct rte_trust_s rte_trust_t;

rte_cert_t* rte_cert_create_by_name(const char* name);
rte_cert_t* rte_cert_create_by_system_name(const char* name);
rte_cert_t* rte_cert_import_pem_file(const char* path);
rte_cert_t* rte_cert_import_pem_content(const char* pem);
rte_cert_t* rte_cert_import_x509(const uint8_t* der, size_t len);
rte_cert_t* rte_cert_get_embeded_cert(const char* name);
// Creates the built-in certificates, at most capacity of them; returns how many handles were stored.
size_t rte_cert_get_all_certs(rte_cert_t** certs, size_t capacity);
void rte_cert_destroy(rte_cert_t* cert);
size_t rte_cert_get_issuer_name_size(rte_cert_t* cert);
// 1 when the issuer text and its terminating zero fit and were copied.
int rte_cert_get_issuer_name(rte_cert_t* cert, char* out, size_t capacity);
int rte_cert_verify_host(rte_cert_t* cert, const char* host);
int rte_cert_verify_signature(rte_cert_t* cert, const uint8_t* data, size_t data_len, const uint8_t* signature,
                              size_t signature_len);
size_t rte_cert_get_x509_size(rte_cert_t* cert);
// Copies min(DER length, capacity) bytes; 1 when the encoding is not empty.
int rte_cert_export_x509(rte_cert_t* cert, uint8_t* out, size_t capacity);

// The first text is the certificate to evaluate, the others untrusted intermediates. The host is not consulted.
rte_trust_t* rte_trust_create(const char** pems, size_t count, const char* host, size_t host_len);
void rte_trust_destroy(rte_trust_t* trust);
int rte_trust_evaluate(rte_trust_t* trust);

const char* rte_get_root_cert(void);
const char* rte_cert_get_digi_cert_global_root_ca(void);
// The name of the on-premises root, "user:OnPremisesRootCA"; its PEM comes through rte_cert_get_embeded_cert.
const char* rte_cert_get_on_premises_root_ca(void);

// ---- TLS engine over a caller-driven transport ----

enum {
  RTE_SSL_VERSION_SSL3 = 0,
  RTE_SSL_VERSION_TLS1 = 1,
  RTE_SSL_VERSION_TLS1_1 = 2,
  RTE_SSL_VERSION_TLS1_2 = 3,
  RTE_SSL_VERSION_TLS1_3 = 4,
};

typedef struct rte_ssl_engine_s rte_ssl_engine_t;

typedef struct rte_ssl_engine_config_s {
  int32_t client;
  int32_t min_version;
  int32_t max_version;
  const char** cipher_names;
  int32_t cipher_count;
  const char** cert_names;
  int32_t cert_count;
  const char* host;
  void (*on_data)(rte_ssl_engine_t* engine, const uint8_t* data, size_t len);
  size_t (*on_write)(rte_ssl_engine_t* engine, const uint8_t* data, size_t len);
  void (*on_handshake)(rte_ssl_engine_t* engine, int32_t ok);
} rte_ssl_engine_config_t;

// Copies the configuration; a null configuration gives the defaults and no callbacks.
rte_ssl_engine_t* rte_ssl_engine_create(const rte_ssl_engine_config_t* config);
void rte_ssl_engine_destroy(rte_ssl_engine_t* engine);
void rte_ssl_engine_set_user_data(rte_ssl_engine_t* engine, void* user_data);
void* rte_ssl_engine_get_user_data(rte_ssl_engine_t* engine);
int rte_ssl_engine_handshake(rte_ssl_engine_t* engine);
// Feeds bytes received from the network; callbacks run inside this call.
int rte_ssl_engine_on_io_read(rte_ssl_engine_t* engine, const uint8_t* data, size_t len);
// Bytes accepted, a negative value on failure, -1 before the handshake has completed.
int64_t rte_ssl_engine_engine_write(rte_ssl_engine_t* engine, const uint8_t* data, size_t len);

#ifdef __cplusplus
}
#endif

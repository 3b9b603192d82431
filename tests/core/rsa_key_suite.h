#pragma once

// A test suite base that makes one RSA key pair for the whole suite and keeps
// the public half as PEM text. Each suite (the template argument) has its own pair.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

namespace quorvix {
namespace test {

template <class Suite>
class RsaKeySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = EVP_RSA_gen(2048);
    ASSERT_NE(key_, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    key_ = nullptr;
  }

  static inline EVP_PKEY* key_ = nullptr;
  static inline std::string pem_;
};

}  // namespace test
}  // namespace quorvix

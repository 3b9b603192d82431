// Payload encryption cost: the adapter (AES-128-CBC plus base64 text) beside the raw cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "src/utils/qxcryptoadapter.h"

namespace {

std::string payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_AdapterEncrypt(benchmark::State& state) {
  quorvix::QXCryptoAdapter adapter;
  adapter.initSymmetricEncrypt(1);
  const std::string plain = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(adapter.symmetricEncrypt(plain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AdapterEncrypt)->Arg(1024);

void BM_AdapterDecrypt(benchmark::State& state) {
  quorvix::QXCryptoAdapter adapter;
  adapter.initSymmetricEncrypt(1);
  const std::string cipher = adapter.symmetricEncrypt(payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(adapter.symmetricDecrypt(cipher));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AdapterDecrypt)->Arg(1024);

// The same buffers through OpenSSL's EVP interface alone: no base64, no copies.
void BM_RawEvpAes128CbcEncrypt(benchmark::State& state) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const unsigned char* iv = reinterpret_cast<const unsigned char*>("7162534895162738");
  const std::string plain = payload(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, last = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpAes128CbcEncrypt)->Arg(1024);

void BM_RawEvpAes128CbcDecrypt(benchmark::State& state) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const unsigned char* iv = reinterpret_cast<const unsigned char*>("7162534895162738");
  const std::string plain = payload(static_cast<size_t>(state.range(0)));
  std::vector<unsigned char> cipher(plain.size() + 16);
  std::vector<unsigned char> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, cipher.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + n, &last);
  const int cipherLength = n + last;
  for (auto _ : state) {
    int m = 0, tail = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, out.data(), &m, cipher.data(), cipherLength);
    EVP_DecryptFinal_ex(ctx, out.data() + m, &tail);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpAes128CbcDecrypt)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

// Payload encryption cost: the adapter (AES-128-CBC plus base64 text) and the crypto interface's
// symmetric operations beside the raw cipher with a reused context, and the base64 codec beside
// OpenSSL's block coder, all in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "src/utils/qxcryptoadapter.h"
#include "src/utils/qxencryptutil.h"
#include "src/utils/qxencryptutils.h"

namespace {

// Builds repeatable test data. As 131 is odd, the low byte takes all 256 values before it repeats:
// 7, 138, then 269 - 256 = 13, and so on.
std::string payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_AdapterEncrypt(benchmark::State& state) {
  quorvix::QXCryptoAdapter adapter;
  // The adapter is set up once outside the loop, so only the encryption and its text encoding are
  // timed.
  adapter.initSymmetricEncrypt(1);
  const std::string plain = payload(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the compiler from dropping a result that nothing else reads.
  for (auto _ : state) benchmark::DoNotOptimize(adapter.symmetricEncrypt(plain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AdapterEncrypt)->Arg(1024);

void BM_AdapterDecrypt(benchmark::State& state) {
  quorvix::QXCryptoAdapter adapter;
  adapter.initSymmetricEncrypt(1);
  // Made by the same adapter, so the key matches. The rate below counts plain bytes, not the
  // longer base64 text.
  const std::string cipher = adapter.symmetricEncrypt(payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(adapter.symmetricDecrypt(cipher));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AdapterDecrypt)->Arg(1024);

// The same buffers through OpenSSL's EVP interface alone: no base64, no copies.
void BM_RawEvpAes128CbcEncrypt(benchmark::State& state) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The sixteen characters of the literal serve directly as the 16-byte IV that CBC needs.
  const unsigned char* iv = reinterpret_cast<const unsigned char*>("7162534895162738");
  const std::string plain = payload(static_cast<size_t>(state.range(0)));
  // Padding adds 1 to 16 bytes. Both sizes used are multiples of 16, so they gain a whole block:
  // 1024 becomes 1040.
  std::vector<unsigned char> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, last = 0;
    // Setting key and IV again makes each pass an independent message. The key schedule is
    // therefore timed, while allocating the context is not.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // Writes the padded last block behind the n bytes already produced: for 1024 bytes, n is 1024
    // and last is 16.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpAes128CbcEncrypt)->Arg(1024)->Arg(65536);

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
  // The exact length, 1040 for 1024 plain bytes, has to be passed on, because decryption finds the
  // padding in the last block.
  const int cipherLength = n + last;
  for (auto _ : state) {
    int m = 0, tail = 0;
    // The context last used for encryption is switched to decryption here, and the IV is reset for
    // each pass.
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, out.data(), &m, cipher.data(), cipherLength);
    // Update holds back the last block until this call, which checks and strips the padding. For
    // 1024 plain bytes m is 1024 and tail is 0, since that block is all padding.
    EVP_DecryptFinal_ex(ctx, out.data() + m, &tail);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpAes128CbcDecrypt)->Arg(1024)->Arg(65536);

// symmetricEncrypt / symmetricDecrypt of the crypto interface: a fresh context and the
// caller-owned output array per call.
void BM_SymmetricEncrypt(benchmark::State& state) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto utils = quorvix::QXEncryptUtils::createInstance();
  // Uses the same key bytes as the raw benchmarks; 16 is the key length of AES-128.
  utils->initAES128cbc(key, 16);
  const std::string plain = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The callee hands back a new array through out, and the caller must free it with delete[].
    // Starting from null keeps the delete harmless if nothing was allocated.
    unsigned char* out = nullptr;
    int outLength = 0;
    utils->symmetricEncrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()), &out,
                            outLength);
    benchmark::DoNotOptimize(out);
    // Freed in every pass, so the timing includes one allocation and release per call, unlike the
    // raw benchmarks with their reused buffer.
    delete[] out;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SymmetricEncrypt)->Arg(1024)->Arg(65536);

void BM_SymmetricDecrypt(benchmark::State& state) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto utils = quorvix::QXEncryptUtils::createInstance();
  utils->initAES128cbc(key, 16);
  const std::string plain = payload(static_cast<size_t>(state.range(0)));
  // Encrypted once before the loop and reused as input by each pass, so it is released only after
  // the last one.
  unsigned char* cipher = nullptr;
  int cipherLength = 0;
  utils->symmetricEncrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()), &cipher,
                          cipherLength);
  for (auto _ : state) {
    unsigned char* out = nullptr;
    int outLength = 0;
    utils->symmetricDecrypt(cipher, cipherLength, &out, outLength);
    benchmark::DoNotOptimize(out);
    delete[] out;
  }
  delete[] cipher;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SymmetricDecrypt)->Arg(1024)->Arg(65536);

// The base64 codec (unwrapped encoding, lenient decoding) beside EVP_EncodeBlock / EVP_DecodeBlock.
void BM_Base64Encode(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvix::QXEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                                                                static_cast<int>(data.size()), 0));
  }
  // Counts the input bytes, not the base64 text, which is about a third longer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(65536);

void BM_RawEvpEncodeBlock(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Four characters for each started group of three bytes, plus one for the terminating zero
    // that EVP_EncodeBlock writes: 65536 bytes need 21846 * 4 + 1 = 87385. The string is built
    // inside the loop, so its allocation is timed too.
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpEncodeBlock)->Arg(65536);

// The text is encoded once outside the loop; the rate counts decoded bytes, as in the raw
// counterpart.
void BM_Base64Decode(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string text =
      quorvix::QXEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), 0);
  for (auto _ : state) benchmark::DoNotOptimize(quorvix::QXEncryptUtil::base64DecodeLenient(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(65536);

void BM_RawEvpDecodeBlock(benchmark::State& state) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string text =
      quorvix::QXEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), 0);
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes for every four characters and does not take off those
    // that stand for "=" padding. The 87384 characters give 65538 bytes, two more than the
    // original 65536, so the buffer must hold them.
    std::string out(text.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawEvpDecodeBlock)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();

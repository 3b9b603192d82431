// Feeds encrypted message-sync frames to the protocol client with the core's crypto adapter as its crypto hook, as
// on a link whose provision negotiated encryption: payloads the adapter encrypted (then cut, padded or with a cipher
// byte changed) and payloads of arbitrary text, each in an envelope of an arbitrary command, compressed or not.
// The random source is a fixed sequence restarted for every input, so every input gets the same key.
//
// Input: one byte of key type (% 3: none, AES-128, AES-256), then frames until it runs out: a byte of command (% 4)
// and how the payload is made (bit 0 arbitrary text, else the adapter's cipher of the plain bytes; bits 1-2 cut,
// extend or change the text; bit 3 compressed), the payload's bytes, a u16 of where and what is changed, and a byte
// of where the frame is split.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/compression.h"
#include "protocol/generated/msync.pb.h"
#include "src/only_push/chatclient.h"
#include "src/utils/qxcryptoadapter.h"

namespace {

uint64_t gRandomState = 0;

int FixedBytes(unsigned char* out, int length) {
  for (int i = 0; i < length; ++i) {
    gRandomState = gRandomState * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<unsigned char>(gRandomState >> 56);
  }
  return 1;
}

int FixedStatus() { return 1; }

const RAND_METHOD kFixedRandom = {nullptr, FixedBytes, nullptr, nullptr, FixedBytes, FixedStatus};

struct Env {
  Env() {
    RAND_set_rand_method(&kFixedRandom);
    client.setCryptoHandler(&crypto);
  }
  quorvix::QXCryptoAdapter crypto;
  quorvix::protocol::ChatClient client;
  quorvix::protocol::CompressionZlib zlib;
};

std::string frame(const quorvix::pb::MSync& envelope) {
  const std::string body = envelope.SerializeAsString();
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return bytes + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env();  // one client for the process
  FuzzedDataProvider input(data, size);
  // A link starts with an empty parser; its provision request resets the hook, so the key comes after.
  env->client.handleConnect(nullptr);
  gRandomState = 0;
  env->crypto.initSymmetricEncrypt(input.ConsumeIntegral<uint8_t>() % 3);

  for (int frames = 0; frames < 16 && input.remaining_bytes() > 0; ++frames) {
    quorvix::pb::MSync envelope;
    const int command = input.ConsumeIntegral<uint8_t>() % 4;
    envelope.set_command(static_cast<quorvix::pb::MSync::Command>(command));
    const uint8_t how = input.ConsumeIntegral<uint8_t>();
    std::string payload = input.ConsumeRandomLengthString(2048);
    if ((how & 1) == 0) payload = env->crypto.symmetricEncrypt(payload);
    const size_t at = input.ConsumeIntegral<uint16_t>();
    switch ((how >> 1) & 3) {
      case 1:
        payload.resize(payload.empty() ? 0 : at % payload.size());
        break;
      case 2:
        payload.append(at % 8, static_cast<char>(at >> 8));
        break;
      case 3:
        if (!payload.empty()) payload[at % payload.size()] ^= static_cast<char>((at >> 8) | 1);
        break;
      default:
        break;
    }
    if (how & 8) {
      std::string packed;
      if (env->zlib.compress(payload, packed)) {
        payload = packed;
        envelope.set_compress_algorimth(1);
      }
    }
    envelope.set_payload(payload);
    const std::string bytes = frame(envelope);
    const size_t split = input.ConsumeIntegral<uint8_t>() % (bytes.size() + 1);
    env->client.handleReceivedData(nullptr, bytes.substr(0, split));
    env->client.handleReceivedData(nullptr, bytes.substr(split));
  }
  return 0;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

constexpr uint32_t MakeKutTag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// AEAD tags agreed in the handshake.
constexpr uint32_t kAESG = MakeKutTag('A', 'E', 'S', 'G');
constexpr uint32_t kTAES = MakeKutTag('T', 'A', 'E', 'S');

// Seals packets of one connection. Keys come from CryptoUtils::DeriveKeys.
class EncrypterInterface {
 public:
  virtual ~EncrypterInterface() = default;

  // "AESG" or "TAES"; any other tag logs "Unsupported algorithm: " and gives null.
  static std::unique_ptr<EncrypterInterface> Create(uint32_t algorithm);

  virtual bool SetKey(strings::StringPiece key) = 0;
  virtual bool SetNoncePrefix(strings::StringPiece nonce_prefix) = 0;
  virtual bool SetIV(strings::StringPiece iv) = 0;
  virtual bool SetHeaderProtectionKey(strings::StringPiece key) = 0;
  virtual size_t GetKeySize() const = 0;
  virtual size_t GetIVSize() const = 0;
  // Writes the sealed packet to output; false (output length untouched) on any failure.
  virtual bool EncryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                             strings::StringPiece plaintext, char* output, size_t* output_length,
                             size_t max_output_length) = 0;
  virtual std::string GenerateHeaderProtectionMask(strings::StringPiece sample) = 0;
  virtual size_t GetNoncePrefixSize() const = 0;
  virtual size_t GetMaxPlaintextSize(size_t ciphertext_size) const = 0;
  virtual size_t GetCiphertextSize(size_t plaintext_size) const = 0;
  virtual strings::StringPiece GetKey() const = 0;
  virtual strings::StringPiece GetNoncePrefix() const = 0;
  // True once the key has sealed nearly all the packets it may: its owner closes while the rest still lets it send
  // a close. Sealing past the limit itself fails. A cipher without a limit never nears one.
  virtual bool NearsPacketLimit() const { return false; }
};

}  // namespace kut
}  // namespace kelto

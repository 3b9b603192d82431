#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/kut/base/data_reader.h"
#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Opens packets of one connection.
class DecrypterInterface {
 public:
  virtual ~DecrypterInterface() = default;

  // "AESG" or "TAES"; any other tag logs "Unsupported algorithm: " and gives null.
  static std::unique_ptr<DecrypterInterface> Create(uint32_t algorithm);

  // Derives the diversified key and nonce prefix from a preliminary pair and the 32-byte diversification nonce.
  static void DiversifyPreliminaryKey(strings::StringPiece preliminary_key, strings::StringPiece nonce_prefix,
                                      const char (&nonce)[32], size_t key_size, size_t nonce_prefix_size,
                                      std::string* out_key, std::string* out_nonce_prefix);

  virtual bool SetKey(strings::StringPiece key) = 0;
  virtual bool SetNoncePrefix(strings::StringPiece nonce_prefix) = 0;
  virtual bool SetIV(strings::StringPiece iv) = 0;
  virtual bool SetHeaderProtectionKey(strings::StringPiece key) = 0;
  virtual size_t GetKeySize() const = 0;
  virtual size_t GetIVSize() const = 0;
  virtual bool SetPreliminaryKey(strings::StringPiece key) = 0;
  virtual bool SetDiversificationNonce(const char (&nonce)[32]) = 0;
  virtual bool DecryptPacket(uint64_t packet_number, strings::StringPiece associated_data,
                             strings::StringPiece ciphertext, char* output, size_t* output_length,
                             size_t max_output_length) = 0;
  virtual std::string GenerateHeaderProtectionMask(DataReader* sample_reader) = 0;
  virtual strings::StringPiece GetKey() const = 0;
  virtual strings::StringPiece GetNoncePrefix() const = 0;
};

}  // namespace kut
}  // namespace kelto

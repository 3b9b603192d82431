#pragma once

#include <memory>

#include "engine/kut/crypto/decrypter_interface.h"
#include "engine/kut/crypto/encrypter_interface.h"

namespace kelto {
namespace kut {

// A connection's sealing and opening pair; the decrypter goes first on destruction.
struct CrypterPair {
  std::unique_ptr<EncrypterInterface> encrypter;
  std::unique_ptr<DecrypterInterface> decrypter;

  ~CrypterPair() { decrypter.reset(); }
};

}  // namespace kut
}  // namespace kelto

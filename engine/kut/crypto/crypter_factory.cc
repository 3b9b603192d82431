#include "engine/kut/base/kut_logging.h"
#include "engine/kut/crypto/aes_sys_gcm_crypter.h"
#include "engine/kut/crypto/tiny_aes_crypter.h"

namespace kelto {
namespace kut {

std::unique_ptr<EncrypterInterface> EncrypterInterface::Create(uint32_t algorithm) {
  switch (algorithm) {
    case kAESG:
      return std::unique_ptr<EncrypterInterface>(new AesSysGcmEncrypter());
    case kTAES:
      return std::unique_ptr<EncrypterInterface>(new TinyAesEncrypter());
    default:
      KUT_LOG(4) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

std::unique_ptr<DecrypterInterface> DecrypterInterface::Create(uint32_t algorithm) {
  switch (algorithm) {
    case kAESG:
      return std::unique_ptr<DecrypterInterface>(new AesSysGcmDecrypter());
    case kTAES:
      return std::unique_ptr<DecrypterInterface>(new TinyAesDecrypter());
    default:
      KUT_LOG(4) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

}  // namespace kut
}  // namespace kelto

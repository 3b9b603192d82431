// A crypto handler for tests that runs a step of the test's at the next provision request.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "protocol/cryptohandler.h"
#include "src/utils/qxcryptoadapter.h"

namespace quorvix::test {

// Does the real work through QXCryptoAdapter. A provision request takes a fresh key just before it
// is written, on the dialling thread: the one moment between a dial and its request's write, where
// the armed step runs once (for example to end the link at the peer).
class ProvisionKeyHook : public protocol::CryptoHandler {
 public:
  void armOnce(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = std::move(step);
  }

  bool initSymmetricEncrypt(int type) override {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      step.swap(step_);
    }
    if (step) step();
    return inner_.initSymmetricEncrypt(type);
  }
  bool unInitSymmetricEncrypt() override { return inner_.unInitSymmetricEncrypt(); }
  std::string symmetricEncrypt(const std::string& plain) override { return inner_.symmetricEncrypt(plain); }
  std::string symmetricDecrypt(const std::string& cipher) override { return inner_.symmetricDecrypt(cipher); }
  std::string encryptByRSAPublicKey(const std::string& publicKey) override {
    return inner_.encryptByRSAPublicKey(publicKey);
  }
  bool hasSymmetricKey() const override { return inner_.hasSymmetricKey(); }

 private:
  std::mutex mutex_;
  std::function<void()> step_;
  QXCryptoAdapter inner_;
};

}  // namespace quorvix::test

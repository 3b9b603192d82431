#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/kut/crypto/key_exchange.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace base {
class Timer;
}
namespace kut {

class Clock;
class PlatformInterface;
class Random;

// One private key per supported key-exchange method, shared read-only.
class KeyExchangePrivateKeyStore {
 public:
  // A key for each supported method in order; a key that cannot be made is logged and kept empty.
  static std::shared_ptr<KeyExchangePrivateKeyStore> Create(Random* random);

  const std::vector<std::pair<uint32_t, PrivateKey>>& keys() const { return keys_; }
  void Add(uint32_t type, PrivateKey key) { keys_.emplace_back(type, std::move(key)); }

 private:
  std::vector<std::pair<uint32_t, PrivateKey>> keys_;
};

// Owns the server's current private keys and nonce.
class KeyExchangePrivateKeySource {
 public:
  class Visitor {
   public:
    virtual void OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore> keys) = 0;
    virtual void OnNonceUpdated(const std::string& nonce) = 0;
    virtual ~Visitor() = default;
  };

  virtual std::shared_ptr<KeyExchangePrivateKeyStore> GetPrivateKeys() const = 0;
  // 32 bytes.
  virtual const std::string& nonce() const = 0;
  // Replaces the visitor; null clears it.
  virtual void RegisterVisitor(Visitor* visitor) = 0;
  virtual ~KeyExchangePrivateKeySource() = default;
};

// Replaces keys and nonce every period, keys first; a zero or infinite period never replaces them.
class AutoUpdatingKeyExchangePrivateKeySource : public KeyExchangePrivateKeySource {
 public:
  AutoUpdatingKeyExchangePrivateKeySource(PlatformInterface* platform, time::Time::Delta period, Visitor* visitor);
  ~AutoUpdatingKeyExchangePrivateKeySource() override;

  std::shared_ptr<KeyExchangePrivateKeyStore> GetPrivateKeys() const override { return keys_; }
  const std::string& nonce() const override { return nonce_; }
  void RegisterVisitor(Visitor* visitor) override { visitor_ = visitor; }

 private:
  void Rotate();

  Visitor* visitor_;
  const Clock* clock_;
  Random* random_;
  std::unique_ptr<base::Timer> timer_;
  std::shared_ptr<KeyExchangePrivateKeyStore> keys_;
  std::string nonce_;
};

}  // namespace kut
}  // namespace kelto

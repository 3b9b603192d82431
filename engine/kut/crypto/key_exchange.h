#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/crypto/random.h"
#include "engine/kut/crypto/sensitive_buffer.h"
#include "engine/kut/crypto/encrypter_interface.h"
#include "engine/utils/tools/string_piece.h"

namespace kelto {
namespace kut {

// Key-exchange method tags, carried in "KEXS".
constexpr uint32_t kTIDH = MakeKutTag('T', 'I', 'D', 'H');
constexpr uint32_t kMECC = MakeKutTag('M', 'E', 'C', 'C');
constexpr uint32_t kP256 = MakeKutTag('P', '2', '5', '6');

// "TIDH", "MECC", "P256", in this order.
const std::vector<uint32_t>& GetSupportedKeyExchangeTypes();

class AsynchronousKeyExchange {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void Run(bool ok) = 0;
  };

  virtual ~AsynchronousKeyExchange() = default;
  virtual void CalculateSharedKeyAsync(strings::StringPiece peer_public_value, std::string* shared_key,
                                       std::unique_ptr<Callback> callback) const = 0;
  virtual uint32_t type() const = 0;
};

// Every method computes on the caller's thread; the asynchronous form runs the callback before returning.
class SynchronousKeyExchange : public AsynchronousKeyExchange {
 public:
  void CalculateSharedKeyAsync(strings::StringPiece peer_public_value, std::string* shared_key,
                               std::unique_ptr<Callback> callback) const override;
  virtual bool CalculateSharedKeySync(strings::StringPiece peer_public_value, std::string* shared_key) const = 0;
  // Valid while the object lives.
  virtual strings::StringPiece public_value() const = 0;
};

// One private key of a method, or none for an unknown tag.
class PrivateKey {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual bool empty() const = 0;
    virtual std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const = 0;
  };

  PrivateKey() = default;
  // A fresh key of the method; an unknown tag logs and leaves no key.
  PrivateKey(uint32_t type, Random* random);

  bool empty() const { return !impl_ || impl_->empty(); }
  std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// "TIDH" and "MECC" keys as bytes, wiped on release.
class PureContentCryptoPrivateKey : public PrivateKey::Impl {
 public:
  PureContentCryptoPrivateKey(uint32_t type, SensitiveBuffer key) : type_(type), key_(std::move(key)) {}
  bool empty() const override { return key_.empty(); }
  std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange() const override;

 private:
  uint32_t type_;
  SensitiveBuffer key_;
};

// A fresh exchange of the method; an unknown tag logs "Unknown key exchange method: " and gives null.
std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(uint32_t type, Random* random);
std::unique_ptr<SynchronousKeyExchange> CreateLocalSynchronousKeyExchange(uint32_t type, const PrivateKey& key);
PrivateKey CreatePrivatKeyForKeyExchange(uint32_t type, Random* random);

}  // namespace kut
}  // namespace kelto

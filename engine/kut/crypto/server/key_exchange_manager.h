#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/kut/crypto/key_exchange.h"
#include "engine/kut/crypto/server/key_exchange_private_key_source.h"
#include "engine/utils/tools/time.h"

namespace kelto {
namespace kut {

class Clock;
class PlatformInterface;
class Sentinel;

// The live key exchanges of one private-key store, by method tag.
class KeyExchangeStore {
 public:
  explicit KeyExchangeStore(const KeyExchangePrivateKeyStore& keys);

  // False for an absent method.
  bool CalculateSharedKeySync(uint32_t type, strings::StringPiece peer_public_value, std::string* out) const;
  // Empty for an absent method.
  strings::StringPiece public_value(uint32_t type) const;
  // Ascending numeric order.
  std::vector<uint32_t> KeyExchangeTypes() const;

 private:
  std::map<uint32_t, std::unique_ptr<SynchronousKeyExchange>> exchanges_;
};

class KeyExchangeCalculator;

// The server's shared-key entry point: computes on the platform's thread, or on calculator threads when the
// platform can wake its thread from another.
class KeyExchangeManager : public KeyExchangePrivateKeySource::Visitor {
 public:
  class Observer {
   public:
    virtual void OnKeysUpdated(KeyExchangeManager* manager) = 0;
    virtual void OnNonceUpdated(KeyExchangeManager* manager) = 0;
    virtual ~Observer() = default;
  };

  class SharedKeyCallback {
   public:
    virtual ~SharedKeyCallback() = default;
    virtual void OnSharedKeyCalculated(bool ok, std::string shared_key) = 0;
  };

  KeyExchangeManager(PlatformInterface* platform, size_t calculator_count, long long max_delay_ms,
                     KeyExchangePrivateKeySource* source);
  ~KeyExchangeManager() override;

  // On a calculator when there is one, else before returning.
  void CalculateSharedKeyPreferAsync(uint32_t type, std::string peer_public_value,
                                     std::unique_ptr<SharedKeyCallback> callback);
  // False, doing nothing, without calculators.
  bool CalculateSharedKeyAsync(uint32_t type, std::string peer_public_value,
                               std::unique_ptr<SharedKeyCallback> callback);
  bool CalculateSharedKeySync(uint32_t type, strings::StringPiece peer_public_value, std::string* out) const;

  strings::StringPiece PublicValue(uint32_t type) const { return store_->public_value(type); }
  std::vector<uint32_t> KeyExchangeTypes() const { return store_->KeyExchangeTypes(); }
  const std::string& nonce() const { return nonce_; }
  size_t calculator_count() const { return calculators_.size(); }

  void RegisterObserver(Observer* observer) { observers_.insert(observer); }
  void UnRegisterObserver(Observer* observer) { observers_.erase(observer); }

  void OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore> keys) override;
  void OnNonceUpdated(const std::string& nonce) override;

 private:
  std::vector<std::unique_ptr<KeyExchangeCalculator>> calculators_;
  std::unique_ptr<KeyExchangeStore> store_;
  std::string nonce_;
  std::set<Observer*> observers_;
  // Outlives the manager.
  KeyExchangePrivateKeySource* source_;
};

// One worker thread computing shared keys with its own exchanges; answers come back through the platform's
// sentinel in request order.
class KeyExchangeCalculator {
 public:
  // The platform must offer a sentinel.
  KeyExchangeCalculator(PlatformInterface* platform, const KeyExchangePrivateKeyStore& keys, long long max_delay_ms);
  ~KeyExchangeCalculator();

  void CalculateSharedKeyAsync(uint32_t type, std::string peer_public_value,
                               std::unique_ptr<KeyExchangeManager::SharedKeyCallback> callback);
  // Requests queued earlier keep the old keys.
  void UpdateKeys(std::shared_ptr<KeyExchangePrivateKeyStore> keys);
  // Drops queued requests without calling them and joins the thread.
  void Stop();
  int unprocessed() const { return unprocessed_.load(); }

 private:
  struct SharedKeyRequest {
    time::Time request_time;
    uint32_t type = 0;
    std::string peer_public_value;
    std::unique_ptr<KeyExchangeManager::SharedKeyCallback> callback;
  };
  struct UpdateKeyRequest {
    std::shared_ptr<KeyExchangePrivateKeyStore> keys;
  };
  struct KeyExchangeRequest {
    std::optional<UpdateKeyRequest> update;
    std::optional<SharedKeyRequest> shared_key;
  };
  struct SharedKeyResponse {
    bool ok = false;
    std::string shared_key;
    std::unique_ptr<KeyExchangeManager::SharedKeyCallback> callback;
  };

  void Enqueue(KeyExchangeRequest request);
  void Run();
  void Calculate(SharedKeyRequest* request);
  void DeliverResponses();

  std::unique_ptr<KeyExchangeStore> store_;
  const Clock* clock_;
  long long max_delay_ms_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex request_mutex_;
  std::condition_variable request_cv_;
  std::vector<KeyExchangeRequest> requests_;
  std::atomic<int> unprocessed_{0};
  std::unique_ptr<Sentinel> sentinel_;
  std::mutex response_mutex_;
  std::vector<SharedKeyResponse> responses_;
};

}  // namespace kut
}  // namespace kelto

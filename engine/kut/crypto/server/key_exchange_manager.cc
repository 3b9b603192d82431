/*
 * Computes shared keys for the server, either inline or on worker threads. The manager keeps its
 * own store for synchronous calls and public values, and each calculator builds another from the
 * same private keys, so no exchange object is shared between threads. A request passes through a
 * calculator's queue to its thread, and the answer returns through a second queue that the
 * sentinel's callback empties. Key updates use the request queue too, which fixes their order
 * relative to requests.
 */
#include "engine/kut/crypto/server/key_exchange_manager.h"

#include <utility>

#include "engine/kut/base/kut_logging.h"
#include "engine/kut/network/platform_interface.h"

namespace kelto {
namespace kut {

namespace {

// Shared by every manager, used on the platform's thread only.
size_t g_next_calculator = 0;

}  // namespace

KeyExchangeStore::KeyExchangeStore(const KeyExchangePrivateKeyStore& keys) {
  for (const auto& entry : keys.keys()) {
    std::unique_ptr<SynchronousKeyExchange> exchange = CreateLocalSynchronousKeyExchange(entry.first, entry.second);
    // Methods whose key gives no exchange are left out, so a lookup either misses or finds a
    // usable object.
    if (exchange) exchanges_[entry.first] = std::move(exchange);
  }
}

bool KeyExchangeStore::CalculateSharedKeySync(uint32_t type, strings::StringPiece peer_public_value,
                                              std::string* out) const {
  auto it = exchanges_.find(type);
  if (it == exchanges_.end()) return false;
  return it->second->CalculateSharedKeySync(peer_public_value, out);
}

// The view points into the exchange, so it must not be kept across a key update, which replaces
// the whole store.
strings::StringPiece KeyExchangeStore::public_value(uint32_t type) const {
  auto it = exchanges_.find(type);
  if (it == exchanges_.end()) return strings::StringPiece();
  return it->second->public_value();
}

std::vector<uint32_t> KeyExchangeStore::KeyExchangeTypes() const {
  std::vector<uint32_t> types;
  for (const auto& entry : exchanges_) types.push_back(entry.first);
  return types;
}

KeyExchangeManager::KeyExchangeManager(PlatformInterface* platform, size_t calculator_count, long long max_delay_ms,
                                       KeyExchangePrivateKeySource* source)
    : source_(source) {
  if (calculator_count > 0 && platform->CreateSentinel() == nullptr) {
    KUT_LOG(2) << "[Config] The provided platform interface does not "
               << "support thread safe sentinel, back to single thread";
    // A count of zero leaves calculators_ empty, the state in which requests are computed inline.
    calculator_count = 0;
  }
  nonce_ = source->nonce();
  source->RegisterVisitor(this);
  std::shared_ptr<KeyExchangePrivateKeyStore> keys = source->GetPrivateKeys();
  store_ = std::make_unique<KeyExchangeStore>(*keys);
  for (size_t i = 0; i < calculator_count; ++i) {
    calculators_.push_back(std::make_unique<KeyExchangeCalculator>(platform, *keys, max_delay_ms));
  }
}

// Unregistering comes first so that the source no longer holds a pointer to this object; clearing
// the calculators then joins their threads.
KeyExchangeManager::~KeyExchangeManager() {
  source_->RegisterVisitor(nullptr);
  calculators_.clear();
}

void KeyExchangeManager::CalculateSharedKeyPreferAsync(uint32_t type, std::string peer_public_value,
                                                       std::unique_ptr<SharedKeyCallback> callback) {
  if (calculators_.empty()) {
    std::string shared_key;
    bool ok = store_->CalculateSharedKeySync(type, peer_public_value, &shared_key);
    callback->OnSharedKeyCalculated(ok, std::move(shared_key));
    return;
  }
  CalculateSharedKeyAsync(type, std::move(peer_public_value), std::move(callback));
}

bool KeyExchangeManager::CalculateSharedKeyAsync(uint32_t type, std::string peer_public_value,
                                                 std::unique_ptr<SharedKeyCallback> callback) {
  if (calculators_.empty()) return false;
  // Requests rotate over the calculators: with three of them, a counter of 7 picks index 1. The
  // counter is shared, so several managers advance the same sequence.
  calculators_[g_next_calculator % calculators_.size()]->CalculateSharedKeyAsync(type, std::move(peer_public_value),
                                                                                  std::move(callback));
  ++g_next_calculator;
  return true;
}

bool KeyExchangeManager::CalculateSharedKeySync(uint32_t type, strings::StringPiece peer_public_value,
                                                std::string* out) const {
  return store_->CalculateSharedKeySync(type, peer_public_value, out);
}

// The manager's own store changes at once, while each calculator switches when its thread reaches
// the queued update. Observers run last and so already see the new public values. They must not
// unregister themselves during the call, because that would erase the set element the loop stands
// on.
void KeyExchangeManager::OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore> keys) {
  store_ = std::make_unique<KeyExchangeStore>(*keys);
  for (auto& calculator : calculators_) calculator->UpdateKeys(keys);
  for (Observer* observer : observers_) observer->OnKeysUpdated(this);
}

void KeyExchangeManager::OnNonceUpdated(const std::string& nonce) {
  nonce_ = nonce;
  for (Observer* observer : observers_) observer->OnNonceUpdated(this);
}

KeyExchangeCalculator::KeyExchangeCalculator(PlatformInterface* platform, const KeyExchangePrivateKeyStore& keys,
                                             long long max_delay_ms)
    : store_(std::make_unique<KeyExchangeStore>(keys)),
      clock_(platform->GetClock()),
      max_delay_ms_(max_delay_ms),
      sentinel_(platform->CreateSentinel()) {
  // Set before the thread starts, so the first signal already has a callback to run.
  sentinel_->set_callback([this] { DeliverResponses(); });
  // Started in the body because thread_ is declared before the mutexes, queues and sentinel that
  // Run uses; by now all of them are constructed.
  thread_ = std::thread([this] { Run(); });
}

KeyExchangeCalculator::~KeyExchangeCalculator() { Stop(); }

void KeyExchangeCalculator::Stop() {
  {
    // Setting the flag under the lock keeps it from slipping between the worker's test and its
    // wait, where the notification would be lost and the join would hang.
    std::lock_guard<std::mutex> lock(request_mutex_);
    stop_ = true;
  }
  request_cv_.notify_one();
  // The joinable test lets the destructor call Stop again after an explicit Stop.
  if (thread_.joinable()) thread_.join();
}

void KeyExchangeCalculator::CalculateSharedKeyAsync(uint32_t type, std::string peer_public_value,
                                                    std::unique_ptr<KeyExchangeManager::SharedKeyCallback> callback) {
  KeyExchangeRequest request;
  request.shared_key = SharedKeyRequest{clock_->Now(), type, std::move(peer_public_value), std::move(callback)};
  Enqueue(std::move(request));
}

void KeyExchangeCalculator::UpdateKeys(std::shared_ptr<KeyExchangePrivateKeyStore> keys) {
  KeyExchangeRequest request;
  request.update = UpdateKeyRequest{std::move(keys)};
  Enqueue(std::move(request));
}

void KeyExchangeCalculator::Enqueue(KeyExchangeRequest request) {
  // Counted before the request becomes visible, so the worker's decrement cannot come first. Key
  // updates count as well.
  ++unprocessed_;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    requests_.push_back(std::move(request));
  }
  request_cv_.notify_one();
}

void KeyExchangeCalculator::Run() {
  std::vector<KeyExchangeRequest> batch;
  while (!stop_) {
    {
      std::unique_lock<std::mutex> lock(request_mutex_);
      request_cv_.wait(lock, [this] { return stop_ || !requests_.empty(); });
      if (stop_) return;
      // Taking the whole queue frees the lock during the slow computations, so callers can keep
      // adding requests. A batch already taken is finished even if Stop is called meanwhile.
      batch.swap(requests_);
    }
    for (KeyExchangeRequest& request : batch) {
      // Once the thread runs, only it touches store_, so the swap needs no lock.
      if (request.update) store_ = std::make_unique<KeyExchangeStore>(*request.update->keys);
      if (request.shared_key) Calculate(&*request.shared_key);
      --unprocessed_;
    }
    // The next swap puts this vector back as the live queue, so it must be empty or handled
    // requests would run again.
    batch.clear();
  }
}

// A request that waited too long is answered with ok false and an empty key instead of being
// computed. The age is cut to whole milliseconds: with a limit of 5, 4999 microseconds count as 4
// and pass, 5000 count as 5 and are refused. A limit of 0 refuses even an age of 0.
void KeyExchangeCalculator::Calculate(SharedKeyRequest* request) {
  long long age_ms = (clock_->Now() - request->request_time).ToMicroseconds() / 1000;
  SharedKeyResponse response;
  if (age_ms < max_delay_ms_) {
    response.ok = store_->CalculateSharedKeySync(request->type, request->peer_public_value, &response.shared_key);
  }
  response.callback = std::move(request->callback);
  {
    std::lock_guard<std::mutex> lock(response_mutex_);
    responses_.push_back(std::move(response));
  }
  // Signalled after the answer is queued, so the wake-up finds it there.
  sentinel_->Signal();
}

// One run may deliver several answers, and a later signal may then find none, which is harmless.
// The callbacks run without the lock, so they do not hold up the worker and may issue new
// requests.
void KeyExchangeCalculator::DeliverResponses() {
  std::vector<SharedKeyResponse> responses;
  {
    std::lock_guard<std::mutex> lock(response_mutex_);
    responses.swap(responses_);
  }
  for (SharedKeyResponse& response : responses) {
    response.callback->OnSharedKeyCalculated(response.ok, std::move(response.shared_key));
  }
}

}  // namespace kut
}  // namespace kelto

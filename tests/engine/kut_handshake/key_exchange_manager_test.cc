/*
 * Follows private keys from the source that replaces them on a timer, through the store, to the
 * manager that computes shared keys with them. One fixture's platform has no sentinel, so the
 * manager answers inside the call. The other runs calculator threads whose signals collect in a
 * hub, and callbacks run on the test's thread when it calls Pump. Answers are checked by deriving
 * the same key from the client's side, and simulated time drives the key updates.
 */
#include "engine/kut/crypto/server/key_exchange_manager.h"

#include <gtest/gtest.h>

#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/server/key_exchange_private_key_source.h"
#include "testing/engine/kut_log_capture.h"
#include "tests/engine/kut_handshake/handshake_test_support.h"

namespace kelto::kut {
namespace {

using testing::RecordingSharedKeyCallback;
using testing::SharedKeyLog;
using time::Time;

// Records the order of the source's reports.
class RecordingVisitor : public KeyExchangePrivateKeySource::Visitor {
 public:
  // Both reports go into one list so that their relative order can be checked; the nonce entry
  // ends in its length, giving "nonce32" for 32 bytes.
  void OnPrivateKeysUpdated(std::shared_ptr<KeyExchangePrivateKeyStore>) override { events.push_back("keys"); }
  void OnNonceUpdated(const std::string& nonce) override { events.push_back("nonce" + std::to_string(nonce.size())); }
  std::vector<std::string> events;
};

// A client's public value for the method, and the key it derives with the server's public value.
struct ClientSide {
  explicit ClientSide(uint32_t type, Random* random) : exchange(CreateLocalSynchronousKeyExchange(type, random)) {}
  std::string Public() const { return exchange->public_value().as_string(); }
  // Both sides derive the same key from their own private value and the other's public value, so
  // equality with the manager's answer proves that it used the matching private key.
  std::string Shared(strings::StringPiece server_public) const {
    std::string out;
    EXPECT_TRUE(exchange->CalculateSharedKeySync(server_public, &out));
    return out;
  }
  std::unique_ptr<SynchronousKeyExchange> exchange;
};

class KeyExchangeManagerTest : public ::testing::Test {
 protected:
  testing::SimScheduler scheduler_;
  testing::SimPlatform platform_{&scheduler_};
};

TEST_F(KeyExchangeManagerTest, SourceReplacesKeysThenNonceEveryPeriod) {
  RecordingVisitor visitor;
  AutoUpdatingKeyExchangePrivateKeySource source(&platform_, Time::Delta::FromSeconds(600), &visitor);
  std::string first_nonce = source.nonce();
  auto first_keys = source.GetPrivateKeys();
  EXPECT_EQ(32u, first_nonce.size());
  ASSERT_EQ(3u, first_keys->keys().size());

  scheduler_.AdvanceBy(Time::Delta::FromSeconds(599));
  EXPECT_TRUE(visitor.events.empty());
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(1));
  // The keys are reported before the nonce, so a visitor that acts on the nonce already has the
  // new keys.
  EXPECT_EQ((std::vector<std::string>{"keys", "nonce32"}), visitor.events);
  EXPECT_NE(first_nonce, source.nonce());
  // first_keys still owns the old store, so its address cannot be reused and differing pointers do
  // mean a new store.
  EXPECT_NE(first_keys, source.GetPrivateKeys());
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(600));
  EXPECT_EQ(4u, visitor.events.size());
}

TEST_F(KeyExchangeManagerTest, ZeroOrInfinitePeriodNeverReplacesKeys) {
  for (Time::Delta period : {Time::Delta::Zero(), Time::Delta::Infinite()}) {
    RecordingVisitor visitor;
    AutoUpdatingKeyExchangePrivateKeySource source(&platform_, period, &visitor);
    std::string nonce = source.nonce();
    // Six times the 600 s period used above, so a timer with such a period would have fired.
    scheduler_.AdvanceBy(Time::Delta::FromSeconds(3600));
    EXPECT_TRUE(visitor.events.empty());
    EXPECT_EQ(nonce, source.nonce());
  }
}

TEST_F(KeyExchangeManagerTest, StoreListsMethodsInNumericOrder) {
  AutoUpdatingKeyExchangePrivateKeySource source(&platform_, Time::Delta::Zero(), nullptr);
  KeyExchangeStore store(*source.GetPrivateKeys());
  std::vector<std::string> names;
  for (uint32_t type : store.KeyExchangeTypes()) names.push_back(KutTagToString(type));
  // Sorted by tag number and not by letters, which is why P256 comes before MECC.
  EXPECT_EQ((std::vector<std::string>{"P256", "MECC", "TIDH"}), names);
  std::string out;
  // An AEAD tag serves here as a method the store does not have: the calculation fails and the
  // public value is empty.
  EXPECT_FALSE(store.CalculateSharedKeySync(kAESG, "x", &out));
  EXPECT_TRUE(store.public_value(kAESG).empty());
}

TEST_F(KeyExchangeManagerTest, WithoutSentinelTheManagerComputesBeforeReturning) {
  testing::ScopedLogCapture log;
  AutoUpdatingKeyExchangePrivateKeySource source(&platform_, Time::Delta::Zero(), nullptr);
  // Two calculators are asked for, but without a sentinel the manager makes none and logs the
  // fallback once.
  KeyExchangeManager manager(&platform_, 2, 100, &source);
  EXPECT_EQ(1, log.Count("[Config] The provided platform interface does not support thread safe sentinel, back to "
                         "single thread"));
  EXPECT_EQ(0u, manager.calculator_count());

  for (uint32_t type : {kP256, kMECC, kTIDH}) {
    ClientSide client(type, platform_.GetRandom());
    SharedKeyLog answers;
    manager.CalculateSharedKeyPreferAsync(type, client.Public(),
                                          std::make_unique<RecordingSharedKeyCallback>(&answers, "A"));
    ASSERT_EQ(1u, answers.answers.size()) << KutTagToString(type);
    EXPECT_TRUE(answers.answers[0].first);
    EXPECT_EQ(client.Shared(manager.PublicValue(type)), answers.answers[0].second);
    // Unlike the prefer-async call, this one does not fall back to computing inline: with no
    // calculators it returns false.
    EXPECT_FALSE(manager.CalculateSharedKeyAsync(type, client.Public(),
                                                 std::make_unique<RecordingSharedKeyCallback>(&answers, "B")));
  }
}

TEST_F(KeyExchangeManagerTest, UnknownMethodFails) {
  AutoUpdatingKeyExchangePrivateKeySource source(&platform_, Time::Delta::Zero(), nullptr);
  KeyExchangeManager manager(&platform_, 0, 100, &source);
  SharedKeyLog answers;
  manager.CalculateSharedKeyPreferAsync(kAESG, "abc", std::make_unique<RecordingSharedKeyCallback>(&answers, "A"));
  // The failure still reaches the callback, once, so a caller waiting on it is not left hanging.
  ASSERT_EQ(1u, answers.answers.size());
  EXPECT_FALSE(answers.answers[0].first);
}

class ThreadedKeyExchangeManagerTest : public ::testing::Test {
 protected:
  testing::SimScheduler scheduler_;
  testing::ThreadedPlatform platform_{&scheduler_};
};

TEST_F(ThreadedKeyExchangeManagerTest, RequestsBeforeAKeyUpdateUseTheOldKeysAndAnswersKeepTheirOrder) {
  AutoUpdatingKeyExchangePrivateKeySource source(&platform_, Time::Delta::FromSeconds(600), nullptr);
  // A single calculator takes requests one after another, which is what makes the order A, B
  // certain.
  KeyExchangeManager manager(&platform_, 1, 100, &source);
  ASSERT_EQ(1u, manager.calculator_count());
  ClientSide client(kP256, platform_.GetRandom());
  std::string old_public = manager.PublicValue(kP256).as_string();

  SharedKeyLog answers;
  manager.CalculateSharedKeyPreferAsync(kP256, client.Public(),
                                        std::make_unique<RecordingSharedKeyCallback>(&answers, "A"));
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(600));  // key update, then nonce update
  std::string new_public = manager.PublicValue(kP256).as_string();
  ASSERT_NE(old_public, new_public);
  manager.CalculateSharedKeyPreferAsync(kP256, client.Public(),
                                        std::make_unique<RecordingSharedKeyCallback>(&answers, "B"));
  // Whether or not the calculator has finished, no answer can be here yet, because callbacks wait
  // for Pump.
  EXPECT_TRUE(answers.answers.empty());

  // One signal per request. Pumping sooner could run A alone, or nothing, and the name check would
  // fail.
  ASSERT_TRUE(platform_.hub().WaitForSignals(2));
  platform_.hub().Pump();
  ASSERT_EQ((std::vector<std::string>{"A", "B"}), answers.names);
  EXPECT_TRUE(answers.answers[0].first);
  EXPECT_EQ(client.Shared(old_public), answers.answers[0].second);
  EXPECT_TRUE(answers.answers[1].first);
  EXPECT_EQ(client.Shared(new_public), answers.answers[1].second);
}

TEST_F(ThreadedKeyExchangeManagerTest, RequestReachedAfterTheDelayLimitFails) {
  AutoUpdatingKeyExchangePrivateKeySource source(&platform_, Time::Delta::Zero(), nullptr);
  ClientSide client(kP256, platform_.GetRandom());
  struct Case {
    long long limit_ms;
    bool ok;
  };
  // The measured delay is 150 ms in both cases: over the limit of 100, so the request fails, and
  // under 200, so it succeeds.
  for (Case c : {Case{100, false}, Case{200, true}}) {
    KeyExchangeManager manager(&platform_, 1, c.limit_ms, &source);
    SharedKeyLog answers;
    // The queueing stamp reads the clock once and the worker once more, 150 ms later.
    platform_.clock().set_step_ms(150);
    manager.CalculateSharedKeyAsync(kP256, client.Public(),
                                    std::make_unique<RecordingSharedKeyCallback>(&answers, "A"));
    // The hub outlives each manager and its signal count is not reset, so the second case waits
    // for a total of 2, its own signal being the second.
    ASSERT_TRUE(platform_.hub().WaitForSignals(c.ok ? 2 : 1));
    platform_.clock().set_step_ms(0);
    // The hub holds bare pointers to sentinels it does not own, so they are run while the manager
    // still exists.
    platform_.hub().Pump();
    ASSERT_EQ(1u, answers.answers.size());
    EXPECT_EQ(c.ok, answers.answers[0].first) << c.limit_ms;
    EXPECT_EQ(c.ok, !answers.answers[0].second.empty());
  }
}

TEST_F(ThreadedKeyExchangeManagerTest, DestroyingTheManagerCallsNoQueuedCallback) {
  AutoUpdatingKeyExchangePrivateKeySource source(&platform_, Time::Delta::Zero(), nullptr);
  ClientSide client(kP256, platform_.GetRandom());
  // Declared outside the block because each callback's destructor writes to it while the manager
  // is torn down.
  SharedKeyLog answers;
  {
    KeyExchangeManager manager(&platform_, 2, 1000, &source);
    for (int i = 0; i < 20; ++i) {
      manager.CalculateSharedKeyPreferAsync(kP256, client.Public(),
                                            std::make_unique<RecordingSharedKeyCallback>(&answers, "A"));
    }
  }
  EXPECT_TRUE(answers.answers.empty());
  // Each of the 20 callbacks is freed exactly once, whether its request was still queued or
  // already calculated; none ran, as Pump is never called.
  EXPECT_EQ(20, answers.destroyed);
}

}  // namespace
}  // namespace kelto::kut

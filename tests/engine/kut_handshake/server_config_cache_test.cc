/*
 * Checks the ready-made server configurations that ServerConfigCache builds from a manager's
 * public values and nonce, one for each pairing of key exchange method and AEAD. The identifier is
 * recomputed here from the other tags, and simulated time drives a key update to show that the
 * cache follows the manager.
 */
#include "engine/kut/crypto/server/server_config_cache.h"

#include <gtest/gtest.h>

#include "engine/kut/crypto/server/key_exchange_private_key_source.h"
#include "testing/engine/kut/sim_platform.h"

namespace kelto::kut {
namespace {

using time::Time;

std::string Serialize(KutTagValueMap map) {
  memory::MemSlice out;
  EXPECT_TRUE(map.SerializeTo(&out));
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

std::string Tag(const KutTagValueMap& map, uint32_t tag) {
  strings::StringPiece value;
  EXPECT_TRUE(map.get_tag(tag, &value)) << KutTagToString(tag);
  // The piece only points at bytes held elsewhere, so they are copied out before returning.
  return value.as_string();
}

class ServerConfigCacheTest : public ::testing::Test {
 protected:
  testing::SimScheduler scheduler_;
  testing::SimPlatform platform_{&scheduler_};
  // Each member uses the one declared before it, so this order also keeps them alive during
  // teardown.
  AutoUpdatingKeyExchangePrivateKeySource source_{&platform_, Time::Delta::FromSeconds(600), nullptr};
  KeyExchangeManager manager_{&platform_, 0, 100, &source_};
};

TEST_F(ServerConfigCacheTest, HoldsOneConfigurationPerPairWithItsIdentifier) {
  ServerConfigCache cache(&manager_);
  for (uint32_t aead : {kTAES, kAESG}) {
    for (uint32_t kex : {kP256, kMECC, kTIDH}) {
      const KutTagValueMap* config = cache.GetServerConfig(kex, aead);
      ASSERT_NE(nullptr, config);
      uint32_t value = 0;
      EXPECT_TRUE(config->get_tag(kKEXS, &value));
      EXPECT_EQ(kex, value);
      EXPECT_TRUE(config->get_tag(kAEAD, &value));
      EXPECT_EQ(aead, value);
      EXPECT_EQ(manager_.PublicValue(kex).as_string(), Tag(*config, kPUBS));
      EXPECT_EQ(manager_.nonce(), Tag(*config, kNONC));
      EXPECT_EQ(5u, config->tags().size());
      // The identifier is the SHA-256 of the serialized map holding the other four tags. It cannot
      // cover itself, so the map is rebuilt without it.
      KutTagValueMap without_id;
      for (uint32_t tag : {kKEXS, kAEAD, kPUBS, kNONC}) without_id.set_tag(tag, Tag(*config, tag));
      EXPECT_EQ(Sha256(Serialize(without_id)), Tag(*config, kSCID));
    }
  }
  // A method tag given as the AEAD, and then the two kinds swapped, match no pair and give null.
  EXPECT_EQ(nullptr, cache.GetServerConfig(kP256, kP256));
  EXPECT_EQ(nullptr, cache.GetServerConfig(kAESG, kP256));
}

TEST_F(ServerConfigCacheTest, SameKeysAndNonceGiveTheSameIdentifier) {
  ServerConfigCache first(&manager_);
  ServerConfigCache second(&manager_);
  EXPECT_EQ(Tag(*first.GetServerConfig(kP256, kAESG), kSCID), Tag(*second.GetServerConfig(kP256, kAESG), kSCID));
  // Only the AEAD differs between these two, and that alone must change the identifier.
  EXPECT_NE(Tag(*first.GetServerConfig(kP256, kAESG), kSCID), Tag(*first.GetServerConfig(kP256, kTAES), kSCID));
}

TEST_F(ServerConfigCacheTest, RotationChangesPublicValuesNonceAndIdentifiers) {
  ServerConfigCache cache(&manager_);
  // Kept as copies, so the old values survive the update that follows.
  std::string pubs = Tag(*cache.GetServerConfig(kMECC, kAESG), kPUBS);
  std::string nonce = Tag(*cache.GetServerConfig(kMECC, kAESG), kNONC);
  std::string scid = Tag(*cache.GetServerConfig(kMECC, kAESG), kSCID);
  scheduler_.AdvanceBy(Time::Delta::FromSeconds(600));
  const KutTagValueMap* config = cache.GetServerConfig(kMECC, kAESG);
  ASSERT_NE(nullptr, config);
  EXPECT_NE(pubs, Tag(*config, kPUBS));
  EXPECT_NE(nonce, Tag(*config, kNONC));
  EXPECT_NE(scid, Tag(*config, kSCID));
  // Nothing was called on the cache in between, so the manager's update reached it by itself.
  EXPECT_EQ(manager_.nonce(), Tag(*config, kNONC));
}

TEST(Sha256Test, MatchesTheKnownDigestOfAbc) {
  const unsigned char kExpected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                     0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                     0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // The length is passed because the digest contains a zero byte and has no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kExpected), 32), Sha256("abc"));
}

}  // namespace
}  // namespace kelto::kut

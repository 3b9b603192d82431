/*
 * Checks how two sides derive encryption keys from exchanged crypto blocks, and how early data is
 * sealed and opened with them. A Side holds a key exchange and the block that announces it; a test
 * makes two, derives a pair on either end and proves a match by sealing with one pair and opening
 * with the other. The refusal tests also read the log, because a failed derivation returns just a
 * null pointer.
 */
#include "engine/kut/network/handshake/crypto_handshake_utils.h"

#include <gtest/gtest.h>

#include "engine/kut/crypto/crypto_utils.h"
#include "engine/kut/network/handshake/handshake_tags.h"
#include "engine/kut/network/handshake/dangling_connection_interface.h"
#include "testing/engine/kut_log_capture.h"

namespace kelto::kut {
namespace {

// One side's exchange and crypto block.
struct Side {
  // The seed fixes the key and nonce, so two sides need different seeds to differ. random is
  // declared before kex because the exchange is created with a pointer to it.
  Side(uint32_t kex_type, uint32_t aead, uint32_t seed) : random(seed) {
    kex = CreateLocalSynchronousKeyExchange(kex_type, &random);
    std::string nonce;
    CryptoUtils::GenerateNonce(time::Time::FromMilliseconds(5000), &random, strings::StringPiece(), &nonce);
    block.set_tag(kKEXS, kex_type);
    block.set_tag(kAEAD, aead);
    block.set_tag(kPUBS, kex->public_value());
    block.set_tag(kNONC, nonce);
  }
  SimpleRandom random;
  std::unique_ptr<SynchronousKeyExchange> kex;
  KutTagValueMap block;
};

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(CryptoHandshakeUtilsTest, ClientAndServerDeriveMatchingPairsForEveryMethodAndAead) {
  for (uint32_t aead : {kAESG, kTAES}) {
    for (uint32_t kex : {kP256, kMECC, kTIDH}) {
      Side client(kex, aead, 1), server(kex, aead, 2);
      InitialPacket hello(0x123456, 0, 0);
      // The server side reads the client's block out of the hello, so it has to be filled in
      // before the derivation.
      CryptoHandshakeUtils::FillCryptoInfo(client.block, &hello);
      auto client_pair = CryptoHandshakeUtils::DeriveCryptoPairForClient(*client.kex, client.block, server.block,
                                                                         kClient);
      std::string premaster;
      // The client function computes the shared secret itself, while the server one expects it
      // ready made.
      ASSERT_TRUE(server.kex->CalculateSharedKeySync(client.kex->public_value(), &premaster));
      auto server_pair = CryptoHandshakeUtils::DeriveCryptoPairForServer(premaster, hello, server.block);
      ASSERT_TRUE(client_pair && server_pair) << KutTagToString(kex) << KutTagToString(aead);

      auto sealed = CryptoHandshakeUtils::EncryptEarlyData(client_pair.get(), 7, Bytes("from client"));
      EXPECT_EQ(Bytes("from client"), CryptoHandshakeUtils::DecryptEarlyData(server_pair.get(), 7, sealed));
      sealed = CryptoHandshakeUtils::EncryptEarlyData(server_pair.get(), 9, Bytes("from server"));
      EXPECT_EQ(Bytes("from server"), CryptoHandshakeUtils::DecryptEarlyData(client_pair.get(), 9, sealed));
    }
  }
}

TEST(CryptoHandshakeUtilsTest, ClientInTheServerRoleTakesThePeerNonceAsClientNonce) {
  Side a(kP256, kAESG, 1), b(kP256, kAESG, 2);
  // kServer makes side a use b's nonce as the client nonce, the same choice b makes as client.
  auto as_server = CryptoHandshakeUtils::DeriveCryptoPairForClient(*a.kex, a.block, b.block, kServer);
  auto as_client = CryptoHandshakeUtils::DeriveCryptoPairForClient(*b.kex, b.block, a.block, kClient);
  ASSERT_TRUE(as_server && as_client);
  auto sealed = CryptoHandshakeUtils::EncryptEarlyData(as_client.get(), 1, Bytes("x"));
  EXPECT_EQ(Bytes("x"), CryptoHandshakeUtils::DecryptEarlyData(as_server.get(), 1, sealed));
  // Both as clients derive mismatched directions.
  auto also_client = CryptoHandshakeUtils::DeriveCryptoPairForClient(*a.kex, a.block, b.block, kClient);
  EXPECT_TRUE(CryptoHandshakeUtils::DecryptEarlyData(also_client.get(), 1, sealed).empty());
}

TEST(CryptoHandshakeUtilsTest, DifferentAeadsGiveNoPairAndTheNegotiationLine) {
  testing::ScopedLogCapture log;
  Side client(kP256, kAESG, 1), server(kP256, kTAES, 2);
  EXPECT_EQ(nullptr, CryptoHandshakeUtils::DeriveCryptoPairForClient(*client.kex, client.block, server.block, kClient));
  // The line names the peer's value first and the own one second: TAES from the server, AESG from
  // the client.
  EXPECT_TRUE(log.Contains("crypto params negotiation fail, aead: TAES:AESG, key exchange: P256:P256, reconnect"));

  Side other_kex(kMECC, kAESG, 3);
  EXPECT_EQ(nullptr,
            CryptoHandshakeUtils::DeriveCryptoPairForClient(*client.kex, client.block, other_kex.block, kClient));
  EXPECT_TRUE(log.Contains("crypto params negotiation fail, aead: AESG:AESG, key exchange: MECC:P256, reconnect"));

  KutTagValueMap missing = server.block;
  KutTagValueMap without_nonce;
  // Leaves out the nonce alone. The copy still names TAES against the client's AESG, yet the
  // incomplete block is what gets reported.
  for (const auto& tag : missing.tags()) {
    if (tag.first != kNONC) without_nonce.set_tag(tag.first, tag.second);
  }
  EXPECT_EQ(nullptr,
            CryptoHandshakeUtils::DeriveCryptoPairForClient(*client.kex, client.block, without_nonce, kClient));
  EXPECT_TRUE(log.Contains("crypto info not valid in config "));

  // Without FillCryptoInfo the hello carries no block, so the premaster's content does not matter.
  InitialPacket hello_without_crypto(1, 0, 0);
  EXPECT_EQ(nullptr, CryptoHandshakeUtils::DeriveCryptoPairForServer("premaster", hello_without_crypto, server.block));
}

TEST(CryptoHandshakeUtilsTest, EarlyDataOpensOnlyWithItsPacketNumberAndEmptyDataIsNotSealed) {
  testing::ScopedLogCapture log;
  Side a(kP256, kAESG, 1), b(kP256, kAESG, 2);
  auto client = CryptoHandshakeUtils::DeriveCryptoPairForClient(*a.kex, a.block, b.block, kClient);
  auto server = CryptoHandshakeUtils::DeriveCryptoPairForClient(*b.kex, b.block, a.block, kServer);
  auto sealed = CryptoHandshakeUtils::EncryptEarlyData(client.get(), 100, Bytes("early"));
  EXPECT_EQ(client->encrypter->GetCiphertextSize(5), sealed.size());
  // The packet number enters the sealing, so 101 cannot open what 100 sealed.
  EXPECT_TRUE(CryptoHandshakeUtils::DecryptEarlyData(server.get(), 101, sealed).empty());
  EXPECT_EQ(1, log.Count("Fail to decrypt early data"));
  EXPECT_TRUE(CryptoHandshakeUtils::EncryptEarlyData(client.get(), 100, {}).empty());
  EXPECT_TRUE(CryptoHandshakeUtils::EncryptEarlyData(nullptr, 100, Bytes("x")).empty());
  EXPECT_TRUE(CryptoHandshakeUtils::DecryptEarlyData(nullptr, 100, sealed).empty());
  // Still one: a missing pair gives an empty result without logging a failed decryption.
  EXPECT_EQ(1, log.Count("Fail to decrypt early data"));
}

TEST(HandshakeTagsTest, TagValuesAndTheEarlyDataLabel) {
  // The letters of a tag lie in memory order on a little-endian machine: 0x4F545043 is stored as
  // 43 50 54 4F, CPTO. Three-letter tags fill the top byte, with 00 for SNI and FF for CRT.
  EXPECT_EQ(0x4F545043u, kCPTO);
  EXPECT_EQ(0x00494E53u, kSNI);
  EXPECT_EQ(0x00534343u, kCCS);
  EXPECT_EQ(0xFF545243u, kCRT);
  EXPECT_EQ(std::string("KUT early data"), std::string(kEarlyDataTag));
}

}  // namespace
}  // namespace kelto::kut

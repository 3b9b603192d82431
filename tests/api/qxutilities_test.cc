/*
 * Checks the API layer's static helpers against fixed inputs: error translation, text and path
 * conversion, base64 and AES, lenient JSON getters and the log wrapper. Each test stands alone and
 * compares a result with a value worked out by hand or, for AES, made with the crypto library. The
 * container root, the decrypt key and the core log level outlive a single test, so the tests that
 * change them set them again before they end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include "api/qxdatautil.h"
#include "api/qxdictionaryutil.h"
#include "api/qxerror.h"
#include "api/qxlog.h"
#include "api/qxstringutil.h"
#include "platform/container.h"
#include "src/qxerror.h"
#include "tests/api/qxapi_test_support.h"

namespace qxsdk {
namespace {

TEST(QXErrorTest, CoreCodesTranslateToThePublicSet) {
  // Pairs of core code and expected public code. Listed codes pass through and unknown ones, zero
  // and negatives included, become 1. The exception is 606, which becomes 605, while a core 605
  // itself becomes 1.
  const std::vector<std::pair<int32_t, int64_t>> cases = {
      {1, 1},     {5, 5},       {6, 1},       {100, 100},   {104, 1},     {108, 108},   {109, 1},   {110, 110},
      {200, 200}, {221, 221},   {222, 1},     {305, 305},   {306, 1},     {406, 406},   {509, 509}, {604, 604},
      {605, 1},   {606, 605},   {607, 607},   {705, 705},   {1002, 1002}, {1100, 1100}, {1101, 1},  {1109, 1},
      {1113, 1113}, {1200, 1200}, {1201, 1},  {1298, 1},    {1299, 1299}, {1302, 1302}, {0, 1},     {-4, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, QXError::translateErrorCode(c.first)) << c.first;
}

TEST(QXErrorTest, ErrorsFromTheCoreKeepTheirText) {
  EXPECT_EQ(nullptr, QXError::errorWithCoreError(nullptr));
  // Code 0 means no error, so the result is null even though a text is present.
  quorvix::QXError none(0, "ignored");
  EXPECT_EQ(nullptr, QXError::errorWithCoreError(&none));
  quorvix::QXError missing(606, "Object does not exist");
  auto error = QXError::errorWithCoreError(&missing);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(605, error->code());
  EXPECT_EQ("Object does not exist", error->errorDescription());
  // The text is cleared by hand so the case holds whatever description the one-argument
  // constructor sets.
  quorvix::QXError blank(109);
  blank.mDescription.clear();
  error = QXError::errorWithCoreError(&blank);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(1, error->code());
  EXPECT_EQ("", error->errorDescription());
  auto made = QXError::errorWithDescription("App key is invalid", 100);
  EXPECT_EQ(100, made->code());
  EXPECT_EQ("App key is invalid", made->errorDescription());
}

TEST(QXStringUtilTest, AppKeysHaveExactlyTwoPieces) {
  // Empty pieces count: "#" splits into two empty ones and passes, while "org#app#x" has three and
  // fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"org#app", true}, {"org#app#x", false}, {"#", true}, {"", false}, {"orgapp", false}, {"#app", true}};
  for (const auto& c : cases) EXPECT_EQ(c.second, QXStringUtil::isAppkey(c.first)) << c.first;
}

TEST(QXStringUtilTest, TextConversions) {
  // The byte 0xff cannot occur in UTF-8, and one bad byte empties the whole result instead of
  // being dropped or replaced.
  EXPECT_EQ("", QXStringUtil::stdToNSString("bad \xff bytes"));
  EXPECT_EQ("gr\xc3\xbc\xc3\x9f", QXStringUtil::stdToNSString("gr\xc3\xbc\xc3\x9f"));
  EXPECT_EQ("", QXStringUtil::toStdString(std::nullopt));
  EXPECT_EQ("", QXStringUtil::charToStdString(nullptr));
  EXPECT_EQ("a b", QXStringUtil::trimWhiteSpace(std::string(" \t\r\na b\n ")));
  EXPECT_EQ("", QXStringUtil::trimWhiteSpace(std::nullopt));
}

TEST(QXStringUtilTest, RandomIdentifiersHaveTheUuidLayout) {
  const std::string a = QXStringUtil::generateRandomUuid();
  ASSERT_EQ(36u, a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // 32 hex digits in groups of 8, 4, 4, 4 and 12 put the four hyphens at these indexes, 36
    // characters in all.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ('-', a[i]) << i;
    } else {
      EXPECT_NE(std::string::npos, std::string("0123456789abcdef").find(a[i])) << i;
    }
  }
  EXPECT_NE(a, QXStringUtil::generateRandomUuid());
}

TEST(QXStringUtilTest, OldContainerPathsMoveUnderApplicationSupport) {
  quorvix::testsupport::TempDir root;
  plat::Container::setRoot(root.path());
  const std::string work = root.path() + "/work";
  // The folder name occurs twice in the old path; the part kept starts at the second one, so "x"
  // drops out.
  EXPECT_EQ(plat::Container::applicationSupportDirectory() + "/TessellarSDK/appdata/u/a.jpg",
            QXStringUtil::resetLocalPath("/var/old/UUID/Library/TessellarSDK/x/TessellarSDK/appdata/u/a.jpg", work));
  // A path without the SDK folder, and one already under the work path, come back unchanged.
  EXPECT_EQ("/elsewhere/a.jpg", QXStringUtil::resetLocalPath("/elsewhere/a.jpg", work));
  EXPECT_EQ(work + "/TessellarSDK/a", QXStringUtil::resetLocalPath(work + "/TessellarSDK/a", work));
  EXPECT_EQ("", QXStringUtil::resetLocalPath("", work));
  EXPECT_EQ(work + "/chatbuffer", QXStringUtil::dataBufferPath(work));
  // The test never creates this directory itself, so it must come from the helper calls.
  EXPECT_TRUE(quorvix::QXPathUtil::isDirectory(work + "/chatbuffer"));
  EXPECT_EQ(0u, QXStringUtil::cacheFilePath(work, true).find(work + "/chatbuffer/thumb_"));
  plat::Container::setRoot("");
}

TEST(QXStringUtilTest, AesBase64DecryptUsesTheKeySetting) {
  const std::string key = QXStringUtil::kDefaultDecryptKey;
  // AES-256-ECB of "hello" plus zero padding bytes, made here with the cipher itself.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char out[64];
  int n = 0, last = 0;
  // The explicit length keeps the two zero bytes; construction from the bare literal would stop at
  // the first one.
  const std::string plain("hello\0\0", 7);
  // The cipher reads 32 bytes from the key pointer without checking, so the default key must be at
  // least that long.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The 7 bytes do not fill a block, so the update writes nothing and this call writes one padded
  // block of 16.
  EVP_EncryptFinal_ex(ctx, out + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  const std::string text = QXDataUtil::base64EncodedString(std::string(reinterpret_cast<char*>(out), n + last), 0);

  // The trailing zero bytes must be gone after decryption. The "?" fallback tells a missing value
  // from an empty one.
  EXPECT_EQ("hello", QXStringUtil::aes256Base64Decrypt(text).value_or("?"));
  EXPECT_EQ("", QXStringUtil::aes256Base64Decrypt("").value_or("?"));
  EXPECT_EQ("", QXStringUtil::aes256Base64Decrypt("!!!!").value_or("?"));
  QXStringUtil::setDecryptKey(std::string(32, 'o'));
  EXPECT_NE("hello", QXStringUtil::aes256Base64Decrypt(text).value_or("?"));
  // Text made with the default key must be readable again after this call, which also keeps the
  // other key from reaching later tests.
  QXStringUtil::setDecryptKey("");
  EXPECT_EQ("hello", QXStringUtil::aes256Base64Decrypt(text).value_or("?"));
}

TEST(QXDataUtilTest, Base64WrapsAndDecodesLeniently) {
  const std::string bytes48(48, '\x01');
  // 48 bytes encode to 64 characters, exactly one full line, and a full line gets its break even
  // at the end: 66 in all.
  const std::string wrapped = QXDataUtil::base64EncodedString(bytes48, 64);
  EXPECT_EQ(66u, wrapped.size());
  EXPECT_EQ("\r\n", wrapped.substr(64));
  // The two bytes left over encode to "AQE=", a partial line, which gets no break.
  const std::string fifty = QXDataUtil::base64EncodedString(std::string(50, '\x01'), 64);
  EXPECT_EQ(wrapped + "AQE=", fifty);
  // Lines break only between groups of four characters, so a width of 5 acts as 4.
  EXPECT_EQ("AQEB\r\nAQEB\r\n", QXDataUtil::base64EncodedString(std::string(6, '\x01'), 5));
  EXPECT_EQ("", QXDataUtil::base64EncodedString("", 0));

  EXPECT_EQ("abc", QXDataUtil::dataWithBase64EncodedString(" Y W\r\nJ j ").value_or("?"));
  EXPECT_EQ("a", QXDataUtil::dataWithBase64EncodedString("YQ==").value_or("?"));
  EXPECT_FALSE(QXDataUtil::dataWithBase64EncodedString("===="));
  // The input is a full 16-byte block, so only the 9-byte key can be the reason for the missing
  // value.
  EXPECT_FALSE(QXDataUtil::aes256Decrypt("0123456789abcdef", "short key"));
}

TEST(QXDictionaryUtilTest, GettersNeverFail) {
  rapidjson::Document doc;
  doc.Parse(R"({"n":5,"d":2.5,"t":"42abc","s":"x","z":null,"a":[1],"o":{"k":1}})");
  EXPECT_EQ("5", QXDictionaryUtil::safeStringValueForKey(doc, "n"));
  EXPECT_EQ("x", QXDictionaryUtil::safeStringValueForKey(doc, "s"));
  EXPECT_EQ("", QXDictionaryUtil::safeStringValueForKey(doc, "z"));
  EXPECT_EQ("", QXDictionaryUtil::safeStringValueForKey(doc, "a"));
  EXPECT_EQ("", QXDictionaryUtil::safeStringValueForKey(doc, "missing"));
  // Leading digits of a text count and the rest is ignored: "42abc" gives 42.
  EXPECT_EQ(42, QXDictionaryUtil::safeIntValueForKey(doc, "t"));
  EXPECT_EQ(5, QXDictionaryUtil::safeLongLongValueForKey(doc, "n"));
  // The fraction is cut off: 2.5 gives 2.
  EXPECT_EQ(2, QXDictionaryUtil::safeIntegerValueForKey(doc, "d"));
  EXPECT_EQ(2.5, QXDictionaryUtil::safeDoubleValueForKey(doc, "d"));
  EXPECT_EQ(0, QXDictionaryUtil::safeIntValueForKey(doc, "a"));
  EXPECT_EQ(0, QXDictionaryUtil::safeIntValueForKey(doc, "z"));
  // A JSON null reads as an absent object, so callers need only one null check.
  EXPECT_EQ(nullptr, QXDictionaryUtil::safeObjectForKey(doc, "z"));
  ASSERT_NE(nullptr, QXDictionaryUtil::safeObjectForKey(doc, "o"));
  EXPECT_TRUE(QXDictionaryUtil::safeObjectForKey(doc, "o")->IsObject());
}

TEST(QXLogTest, DebugLinesOnlyAtLevelZeroAndEmptyTextsNever) {
  quorvix::testsupport::LogCapture log;
  // Unqualified QXLog is the API wrapper here; the level belongs to the core's logger, whose old
  // level is put back below.
  quorvix::QXLog& sdk = quorvix::QXLog::getInstance(0);
  const int level = sdk.getLogLevel();
  sdk.setLogLevel(quorvix::QXLog::QXLogLevelWarning);
  // Dropped at warning level, whereas the plain log call after it still gets through.
  QXLog::debugLog("api debug one");
  QXLog::log("api line one");
  QXLog::log("");
  sdk.setLogLevel(quorvix::QXLog::QXLogLevelDebug);
  QXLog::debugLog("api debug two");
  QXLog::debugLog("");
  sdk.setLogLevel(level);
  EXPECT_EQ((std::vector<std::string>{"api line one", "api debug two"}),
            quorvix::testsupport::settledLines(log, "api "));
  size_t empty = 0;
  // A line ending in ": " would be a prefix with no text behind it, the trace an empty message
  // would leave.
  for (const std::string& line : log.lines()) empty += line.size() >= 2 && line.compare(line.size() - 2, 2, ": ") == 0;
  EXPECT_EQ(0u, empty);
}

}  // namespace
}  // namespace qxsdk

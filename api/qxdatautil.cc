#include "api/qxdatautil.h"

#include <openssl/evp.h>

#include <cstdlib>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/utils/qxencryptutil.h"
#include "src/utils/qxencryptutils.h"

namespace qxsdk {
namespace {

constexpr size_t kAes256KeyBytes = 32;

const rapidjson::Value* entry(const rapidjson::Value& dictionary, const std::string& key) {
  if (!dictionary.IsObject()) return nullptr;
  auto it = dictionary.FindMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size())));
  if (it == dictionary.MemberEnd() || it->value.IsNull()) return nullptr;
  return &it->value;
}

// A number's value, or the leading decimal number of a text; 0 for anything else.
int64_t integerOf(const rapidjson::Value* value) {
  if (value == nullptr) return 0;
  if (value->IsInt64()) return value->GetInt64();
  if (value->IsNumber()) return static_cast<int64_t>(value->GetDouble());
  if (value->IsBool()) return value->GetBool() ? 1 : 0;
  if (value->IsString()) return std::strtoll(value->GetString(), nullptr, 10);
  return 0;
}

}  // namespace

std::string QXDataUtil::base64EncodedString(const std::string& data, int wrapWidth) {
  return quorvix::QXEncryptUtils::b64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()), wrapWidth);
}

std::optional<std::string> QXDataUtil::dataWithBase64EncodedString(const std::string& text) {
  std::string bytes = quorvix::QXEncryptUtil::base64DecodeLenient(text);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> QXDataUtil::aes256Decrypt(const std::string& data, const std::string& key) {
  if (key.size() < kAes256KeyBytes) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::string out(data.size() + 32, '\0');
  unsigned char* buffer = reinterpret_cast<unsigned char*>(&out[0]);
  int moved = 0;
  int last = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, buffer, &moved, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, buffer + moved, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(moved + last));
  return out;
}

std::string QXDictionaryUtil::safeStringValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  const rapidjson::Value* value = entry(dictionary, key);
  if (value == nullptr) return std::string();
  if (value->IsString()) return std::string(value->GetString(), value->GetStringLength());
  if (value->IsNumber()) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value->Accept(writer);
    return buffer.GetString();
  }
  return std::string();
}

long QXDictionaryUtil::safeIntegerValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  return static_cast<long>(integerOf(entry(dictionary, key)));
}

int32_t QXDictionaryUtil::safeIntValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  return static_cast<int32_t>(integerOf(entry(dictionary, key)));
}

int64_t QXDictionaryUtil::safeLongLongValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  return integerOf(entry(dictionary, key));
}

double QXDictionaryUtil::safeDoubleValueForKey(const rapidjson::Value& dictionary, const std::string& key) {
  const rapidjson::Value* value = entry(dictionary, key);
  if (value == nullptr) return 0;
  if (value->IsNumber()) return value->GetDouble();
  if (value->IsString()) return std::strtod(value->GetString(), nullptr);
  return 0;
}

const rapidjson::Value* QXDictionaryUtil::safeObjectForKey(const rapidjson::Value& dictionary, const std::string& key) {
  return entry(dictionary, key);
}

}  // namespace qxsdk

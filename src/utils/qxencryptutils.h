#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace quorvix {

// What calculateDataHash computes; SHA-256 whatever is asked.
enum QXHashType : int { QXHashTypeSHA256 = 0 };

// The core's crypto interface. Every output buffer is allocated with new[] by the callee and
// released with delete[] by the caller; failed operations allocate nothing.
class QXEncryptUtils {
 public:
  virtual ~QXEncryptUtils() = default;

  // Keep a copy of the key and select AES-128 / AES-256 in CBC mode.
  virtual bool initAES128cbc(const unsigned char* key, int length) = 0;
  virtual bool unInitAES128cbc() = 0;
  virtual bool initAES256cbc(const unsigned char* key, int length) = 0;
  virtual bool unInitAES256cbc() = 0;
  // Kept for the interface: the same as AES-128 in CBC mode.
  virtual bool initAES128gcm(const unsigned char* key, int length) = 0;
  virtual bool unInitAES128gcm() = 0;

  // AES-CBC with PKCS#7 padding, the kept key and the instance's initialisation vector.
  // False when no key of the selected size is set or the cipher fails (e.g. bad padding).
  virtual bool symmetricEncrypt(const unsigned char* data, int length, unsigned char** out,
                                int& outLength) = 0;
  virtual bool symmetricDecrypt(const unsigned char* data, int length, unsigned char** out,
                                int& outLength) = 0;

  // The base64 text (wrapped as b64Encode does) of the text encrypted with the kept key;
  // "" for an empty text or a failure.
  virtual std::string aesEncrypt(const std::string& text, int wrapWidth) = 0;
  // Keeps the key as AES-128 first (it stays kept afterwards), then as above.
  virtual std::string aesEncrypt(const std::string& text, const unsigned char* key, int keyLength,
                                 int wrapWidth) = 0;
  // Strictly decodes the base64 text, keeps the key as AES-128 and decrypts; "" on any failure.
  virtual std::string aesDecrypt(const std::string& text, const unsigned char* key, int keyLength,
                                 int unused) = 0;
  // No separate encryptor object exists here.
  virtual void* getAESEncryptor() { return nullptr; }

  // A new instance: AES-128 selected, the default initialisation vector, no key.
  static std::unique_ptr<QXEncryptUtils> createInstance();

  // `length` bytes from the secure random source; false (and nothing stored) on failure.
  static bool generateSymmetricKey(unsigned char** key, int& length);
  static bool generateSymmetricKey256(unsigned char** key, int& length);

  // SHA-256 of the bytes as 64 upper-case hex digits; true when the text is non-empty.
  static bool calculateDataHash(const unsigned char* data, int length, QXHashType type, std::string& hash);

  // RSA (PKCS#1 v1.5) encryption with a public key given as PEM text or as the bare base64
  // of its SubjectPublicKeyInfo. The data goes in chunks of (key size - 11) bytes, each
  // giving one key-size block. False when the key is unusable, the data is empty or a
  // chunk fails.
  static bool encryptByRSAPublicKey(const unsigned char* publicKey, int publicKeyLength,
                                    const unsigned char* data, int dataLength,
                                    unsigned char** out, int& outLength);

  // Standard base64. A wrap width above 3 breaks the text with "\r\n" every
  // (width rounded down to a multiple of 4) characters; 0 gives one line.
  static std::string b64Encode(const unsigned char* data, int length, int wrapWidth);
  // Strict: any character outside the alphabet (line breaks included), a length that is
  // not a multiple of 4 or misplaced padding makes the whole text fail with length 0.
  static void b64Decode(const std::string& text, char** out, int& outLength);

  // Push token kept in the platform key store under "qxPushToken" and
  // "qxPushTokenTimestamp"; one token per application (the user is not part of the key).
  static void saveTokenFromPlatform(const std::string& user, const std::string& token,
                                    long long time);
  static void getTokenFromPlatform(const std::string& user, std::string& token, long long& time);
};

// The implementation over OpenSSL.
class QXEncryptUtilsImpl : public QXEncryptUtils {
 public:
  static constexpr int kIVLength = 16;
  static constexpr const char* kDefaultIV = "7162534895162738";

  QXEncryptUtilsImpl();
  ~QXEncryptUtilsImpl() override;

  bool initAES128cbc(const unsigned char* key, int length) override;
  bool unInitAES128cbc() override;
  bool initAES256cbc(const unsigned char* key, int length) override;
  bool unInitAES256cbc() override;
  bool initAES128gcm(const unsigned char* key, int length) override;
  bool unInitAES128gcm() override;
  bool symmetricEncrypt(const unsigned char* data, int length, unsigned char** out,
                        int& outLength) override;
  bool symmetricDecrypt(const unsigned char* data, int length, unsigned char** out,
                        int& outLength) override;
  std::string aesEncrypt(const std::string& text, int wrapWidth) override;
  std::string aesEncrypt(const std::string& text, const unsigned char* key, int keyLength,
                         int wrapWidth) override;
  std::string aesDecrypt(const std::string& text, const unsigned char* key, int keyLength,
                         int unused) override;

  // Replaces the initialisation vector; it must be exactly 16 bytes.
  bool setIV(const std::string& iv);
  std::string iv() const;

 private:
  bool setKey(const unsigned char* key, int length, int type);
  bool forgetKey();
  bool crypt(bool encrypt, const unsigned char* data, int length, unsigned char** out,
             int& outLength);

  mutable std::recursive_mutex m_mutex;
  int m_type = 0;
  std::string m_key;
  unsigned char m_iv[kIVLength];
};

}  // namespace quorvix

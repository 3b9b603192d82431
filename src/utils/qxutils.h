#pragma once

#include <cstdint>
#include <list>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorvix {

namespace protocol {
class JID;
}
class QXEncryptUtils;

class QXUtil {
 public:
  // A value in [0, n); 0 when n < 1. The generator is seeded once per process.
  static int32_t getRandom(int32_t n);
  // strTimestamp() + "-" + a process-wide counter.
  static std::string getCallUUID();
};

// Wall-clock helpers.
class QXTimeUtil {
 public:
  static int64_t microTimestamp();
  static int64_t intTimestamp();
  static int64_t intTimestamp(const std::string& decimal);
  static std::string strTimestamp();
  static std::string strTimestamp(int64_t value);
  // "YYYY/MM/DD hh:mm:ss" in local time, without zero padding of the year.
  static std::string localTime();
};

class QXStringUtil {
 public:
  static std::string lowercaseString(const std::string& text);
  // Any byte of `delimiters` ends a field; empty fields are kept. An empty
  // text leaves `out` untouched.
  static void split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);
  static void split(const std::string& text, const std::string& delimiters, std::list<std::string>& out);
  // Strips tab, LF, VT, CR and space at both ends; form feed is kept.
  static std::string trimWhiteSpace(const std::string& text);
  static bool regexUsername(const std::string& name);
  static std::string to_string(int32_t value);
  // True when both are non-empty and `part` occurs anywhere in `text`.
  static bool stringIsBeginWithSubStr(const std::string& text, const std::string& part);

  template <typename T>
  static std::string convert2String(const T& value) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
  }

  // Formatted stream input; nothing readable gives 0 (false), out-of-range
  // numbers give the type's limit.
  template <typename T>
  static T convertFromString(const std::string& text) {
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    T value{};
    stream >> value;
    return value;
  }
};

// Directory layout under the work path, and file helpers.
class QXPathUtil {
 public:
  QXPathUtil(const std::string& workPath, const std::string& logPath, const std::string& appdataPath);
  virtual ~QXPathUtil() = default;

  std::string logPath() const { return mLogPath; }
  std::string downloadPath() const { return mAppdataPath; }
  // root/quorvixDB, created on demand; "" when it cannot be made.
  std::string dbPath() const;
  std::string dbPathForUser(const std::string& user) const;
  // appdata/user/conversation, both levels created on demand.
  std::string userAttachmentsPathForConversation(const std::string& user,
                                                 const std::string& conversation) const;

  static bool isFileExist(const std::string& path);
  static bool isDirectory(const std::string& path);
  static int64_t fileSize(const std::string& path);
  static bool renameFile(const std::string& source, const std::string& destination);
  // Removes a file, a link (never what it points to) or a directory tree.
  static bool removeFile(const std::string& path);
  static std::string lastPathComponent(const std::string& path);
  static std::string filePath(const std::string& path);
  static bool makeDirectory(const std::string& path);
  static bool makeDirTree(const std::string& path);

 private:
  std::string mRootPath;
  std::string mLogPath;
  std::string mAppdataPath;
};

// User-address text helpers.
class QXJidUtil {
 public:
  static std::string jidFromUserId(const std::string& appKey, const std::string& userId,
                                   const std::string& domain);
  static std::string jidFromUserId(const std::string& appKey, const std::string& userId,
                                   const std::string& domain, const std::string& resource);
  static std::string userIdFromjid(const std::string& appKey, const std::string& jid);
  // "appkey_name@domain/resource" into its parts; a non-empty `domain`
  // replaces the one in the text.
  static protocol::JID jidFromFullString(const std::string& fullString, const std::string& domain);
};

// Transfer-encryption key derivation.
class QXEncryptCalculateUtil {
 public:
  static constexpr int kAESKeyLength = 16;
  // Fills `key` (kAESKeyLength bytes) from `first` without its '-' characters,
  // repeated cyclically, mixed with the SHA-256 of `second`. False, key
  // untouched, when `first` has no other character or `key` is null.
  static bool getAESKey(const std::string& first, const std::string& second, unsigned char* key,
                        QXEncryptUtils* encryptUtils);
};

class QXMessageIdUtil {
 public:
  static std::string seperateMessageId(const std::string& messageId);
};

}  // namespace quorvix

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
  // Blocks the calling thread for whole seconds; nothing for 0 or less.
  static void Sleep(int32_t seconds);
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
  // '+' becomes a blank and "%XX" its byte, except bytes that are URL-safe as they stand (letters,
  // digits and !$&'()*+,-./:;=?@_), whose escapes stay; a '%' without two hex digits stays as it is.
  static std::string urlDecode(const std::string& text);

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
  // root/quorvixDBPW and root/quorvixTemp, created on demand; "" when they cannot be made.
  std::string dbPasswordPath() const;
  std::string dbTempPath() const;
  std::string dbPasswordPathForUser(const std::string& user) const;
  // A fresh random "<n>.db" in the temp directory; the user does not enter the name.
  std::string dbTempPathForUser(const std::string& user) const;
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
  // For an existing path, turns it into the first free "name(1).ext", "name(2).ext", ... and gives true;
  // a missing path stays as it is and gives false. The extension is that of the last component.
  static bool existFileChangePath(std::string& path);

  // "file://..." and "content://..." (scheme in any case).
  static bool isUriStartWithFile(const std::string& uri);
  static bool isUriStartWithContent(const std::string& uri);
  static bool isUriPath(const std::string& uri);
  // The local path of a file URI with its %XX escapes decoded ("localhost" as host allowed); a plain
  // path as it is; "" for a content URI, a file URI naming another host, or an escaped zero byte.
  static std::string filePathByUri(const std::string& uri);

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

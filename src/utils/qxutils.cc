/*
 * Implements helpers for random numbers, time, strings, file paths, URIs, user addresses, key
 * derivation and message ids. Most are pure functions of their arguments; the process-wide state
 * kept here is the random engine and the call counter, both usable from several threads. A path
 * object settles its root, log and appdata directories when built, and its database methods create
 * their directory on demand and return an empty string if that fails. Directory creation climbs to
 * the nearest existing parent and reports to the SDK log. URI and URL decoding share the same
 * escape parser but differ in what they decode.
 */
#include "src/utils/qxutils.h"

#include <dirent.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "protocol/uid.h"
#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

// Atomic so that concurrent calls to getCallUUID draw different numbers.
std::atomic<int32_t> gUUIDIndex{0};

// Returns a copy, because the text may lie in the local buffer.
std::string errorText(int error) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  return text ? std::string(text) : std::string();
}

// Each character of `delimiters` separates on its own. Empty pieces are kept: "a,,b" split at ","
// gives "a", "" and "b", and a trailing delimiter adds a final empty piece.
template <typename Container>
void splitInto(const std::string& text, const std::string& delimiters, Container& out) {
  // Returns before the clear, so an empty text leaves the caller's earlier contents in `out`.
  if (text.empty()) {
    return;
  }
  out.clear();
  if (delimiters.empty()) {
    out.push_back(text);
    return;
  }
  std::string::size_type begin = 0;
  while (true) {
    auto pos = text.find_first_of(delimiters, begin);
    if (pos == std::string::npos) {
      out.push_back(text.substr(begin));
      return;
    }
    out.push_back(text.substr(begin, pos - begin));
    // Steps over one delimiter only, which is what yields an empty piece between two adjacent
    // ones.
    begin = pos + 1;
  }
}

bool isTrimmed(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' '; }

// Returns 0 to 15, or -1 for a character that is no hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "%XX" escape at `pos`, or -1 when fewer than two hex digits follow the '%'.
int escapedByte(const std::string& text, std::string::size_type pos) {
  // The size test comes first because size() - 3 would wrap around for a shorter text. For "%41"
  // the last valid position is 0.
  if (text.size() < 3 || pos > text.size() - 3) return -1;
  int high = hexValue(text[pos + 1]);
  int low = hexValue(text[pos + 2]);
  // "%4A" gives 4 * 16 + 10 = 74.
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Letters, digits and the listed punctuation are left as escapes by urlDecode.
bool staysEscaped(int byte) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) return true;
  // Zero is excluded first because strchr also finds the terminating null of its string.
  return byte != 0 && std::strchr("!$&'()*+,-./:;=?@_", byte) != nullptr;
}

bool startsWithScheme(const std::string& uri, const char* scheme) {
  const std::string::size_type n = std::strlen(scheme);
  // The length test also keeps the loop below within the URI.
  if (uri.size() < n + 3 || uri.compare(n, 3, "://") != 0) return false;
  for (std::string::size_type i = 0; i < n; ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

// Uniform in 0 to n - 1; any n below 1 gives 0, which also keeps the distribution's range valid.
int32_t QXUtil::getRandom(int32_t n) {
  if (n < 1) {
    return 0;
  }
  // Seeded once: reseeding from the clock made every client that reconnects
  // within the same second draw the same back-off.
  static std::mutex mutex;
  // One engine serves all callers, and drawing changes its state, hence the lock held across the
  // draw.
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return std::uniform_int_distribution<int32_t>(0, n - 1)(engine);
}

// Milliseconds, a dash and a counter. The counter tells apart calls made within the same
// millisecond.
std::string QXUtil::getCallUUID() {
  return QXTimeUtil::strTimestamp() + "-" + std::to_string(gUUIDIndex.fetch_add(1));
}

// Wall-clock time since the epoch, which can jump when the system clock is set, so it is not a
// measure of elapsed time.
int64_t QXTimeUtil::microTimestamp() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Microseconds divided down to milliseconds: 1999 becomes 1.
int64_t QXTimeUtil::intTimestamp() { return microTimestamp() / 1000; }

// Parses leading digits and ignores what follows them. Text without a number gives 0, and a value
// out of range is clamped to the nearest limit.
int64_t QXTimeUtil::intTimestamp(const std::string& decimal) {
  return std::strtoll(decimal.c_str(), nullptr, 10);
}

std::string QXTimeUtil::strTimestamp() { return strTimestamp(intTimestamp()); }

std::string QXTimeUtil::strTimestamp(int64_t value) {
  // Enough for the longest 64-bit value, 20 characters with its sign, and the terminator.
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
  return buffer;
}

std::string QXTimeUtil::localTime() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[64];
  // tm counts years from 1900 and months from 0, so January, tm_mon 0, prints as 01.
  std::snprintf(buffer, sizeof(buffer), "%d/%02d/%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

void QXTimeUtil::Sleep(int32_t seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Changes ASCII letters only, whatever the locale, so the bytes of multibyte UTF-8 characters stay
// intact.
std::string QXStringUtil::lowercaseString(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

void QXStringUtil::split(const std::string& text, const std::string& delimiters,
                         std::vector<std::string>& out) {
  splitInto(text, delimiters, out);
}

void QXStringUtil::split(const std::string& text, const std::string& delimiters,
                         std::list<std::string>& out) {
  splitInto(text, delimiters, out);
}

// Moves two bounds inward and copies once. On all-blank text the first loop brings begin up to
// end, and the result is empty.
std::string QXStringUtil::trimWhiteSpace(const std::string& text) {
  std::string::size_type begin = 0;
  std::string::size_type end = text.size();
  while (begin < end && isTrimmed(text[begin])) {
    ++begin;
  }
  while (end > begin && isTrimmed(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

bool QXStringUtil::regexUsername(const std::string& name) {
  if (name.empty() || name.size() > 255) {
    return false;
  }
  for (char c : name) {
    if (c == '\0') {
      break;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The longest value, -2147483648, takes 11 characters and fits the buffer with its terminator.
std::string QXStringUtil::to_string(int32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%d", value);
  return buffer;
}

// True when `part` occurs at any position in `text`; an empty argument on either side gives false.
bool QXStringUtil::stringIsBeginWithSubStr(const std::string& text, const std::string& part) {
  return !text.empty() && !part.empty() && text.find(part) != std::string::npos;
}

// Turns '+' into a space and decodes only escapes that staysEscaped does not hold back: "a%20b"
// becomes "a b", while "%2F" stays "%2F". Malformed escapes are copied as they stand.
std::string QXStringUtil::urlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    int byte = c == '%' ? escapedByte(text, i) : -1;
    if (byte < 0 || staysEscaped(byte)) {
      // Copies just the '%'; the two digits after it follow as ordinary characters in the next
      // rounds.
      out.push_back(c);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    // Skips the two hex digits; the loop's own increment passes the '%'.
    i += 2;
  }
  return out;
}

// An empty work path means the current directory. Log and appdata paths given by the caller are
// used as they are, while the defaults are placed below the root and created here.
QXPathUtil::QXPathUtil(const std::string& workPath, const std::string& logPath,
                       const std::string& appdataPath)
    : mRootPath(workPath.empty() ? "." : workPath) {
  if (!logPath.empty()) {
    mLogPath = logPath;
  } else {
    mLogPath = mRootPath + "/quorvixLog";
    makeDirectory(mLogPath);
  }
  if (!appdataPath.empty()) {
    mAppdataPath = appdataPath;
  } else {
    mAppdataPath = mRootPath + "/appdata";
    makeDirectory(mAppdataPath);
  }
}

std::string QXPathUtil::dbPath() const {
  std::string path = mRootPath + "/quorvixDB";
  return makeDirectory(path) ? path : std::string();
}

std::string QXPathUtil::dbPathForUser(const std::string& user) const {
  std::string dir = dbPath();
  // Passing on the empty string keeps a failed directory from turning into a path such as
  // "/user.db" at the filesystem root.
  return dir.empty() ? std::string() : dir + "/" + user + ".db";
}

std::string QXPathUtil::dbPasswordPath() const {
  std::string path = mRootPath + "/quorvixDBPW";
  return makeDirectory(path) ? path : std::string();
}

std::string QXPathUtil::dbTempPath() const {
  std::string path = mRootPath + "/quorvixTemp";
  return makeDirectory(path) ? path : std::string();
}

std::string QXPathUtil::dbPasswordPathForUser(const std::string& user) const {
  std::string dir = dbPasswordPath();
  return dir.empty() ? std::string() : dir + "/" + user + ".db";
}

std::string QXPathUtil::dbTempPathForUser(const std::string& /*user*/) const {
  std::string dir = dbTempPath();
  // The shared generator, not a clock reseed: two calls in one second must not name the same file.
  return dir.empty() ? std::string() : dir + "/" + std::to_string(QXUtil::getRandom(2147483647)) + ".db";
}

// Builds appdata/user/conversation and creates both levels. The path is returned whatever the
// outcome of the creation.
std::string QXPathUtil::userAttachmentsPathForConversation(const std::string& user,
                                                           const std::string& conversation) const {
  std::string userPath = mAppdataPath + "/" + user;
  makeDirectory(userPath);
  std::string conversationPath = userPath + "/" + conversation;
  makeDirectory(conversationPath);
  return conversationPath;
}

// True for directories as well as files. Links are followed, so a link whose target is gone counts
// as missing.
bool QXPathUtil::isFileExist(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0;
}

bool QXPathUtil::isDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns 0 for a missing path or anything but a regular file, so 0 does not prove that an empty
// file exists.
int64_t QXPathUtil::fileSize(const std::string& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return 0;
  }
  return static_cast<int64_t>(info.st_size);
}

bool QXPathUtil::renameFile(const std::string& source, const std::string& destination) {
  if (!isFileExist(source)) {
    return false;
  }
  // On POSIX this replaces an existing destination file, and it fails when the two paths lie on
  // different filesystems.
  return std::rename(source.c_str(), destination.c_str()) == 0;
}

bool QXPathUtil::removeFile(const std::string& path) {
  // lstat, not stat: a link is removed itself, and a link to a directory
  // must never lead the walk into the target.
  struct stat info {};
  if (path.empty() || lstat(path.c_str(), &info) != 0) {
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    return unlink(path.c_str()) == 0;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    // These entries name the directory itself and its parent; following them would recurse without
    // end or leave the tree.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    // Depth first, because rmdir accepts only an empty directory. The first failure stops the
    // walk, and entries already removed stay removed.
    if (!removeFile(path + "/" + entry->d_name)) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok && rmdir(path.c_str()) == 0;
}

// Accepts both slash kinds. A path that ends in a separator gives an empty name.
std::string QXPathUtil::lastPathComponent(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// The part before the last separator: "a/b.txt" gives "a", while a bare name or "/a" gives an
// empty string.
std::string QXPathUtil::filePath(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

// Returns false and leaves `path` alone when nothing exists there. Otherwise it puts a number
// before the extension until a name is free: "d/a.txt" becomes "d/a(1).txt", or "d/a(2).txt" if
// that exists too.
bool QXPathUtil::existFileChangePath(std::string& path) {
  if (!isFileExist(path)) {
    return false;
  }
  auto separator = path.find_last_of("/\\");
  std::string::size_type nameStart = separator == std::string::npos ? 0 : separator + 1;
  auto dot = path.find_last_of('.');
  // A dot that opens the name (".profile") or sits in a directory part is no extension.
  bool hasExtension = dot != std::string::npos && dot > nameStart;
  std::string stem = hasExtension ? path.substr(0, dot) : path;
  std::string extension = hasExtension ? path.substr(dot) : std::string();
  for (int n = 1;; ++n) {
    std::string candidate = stem + "(" + std::to_string(n) + ")" + extension;
    if (!isFileExist(candidate)) {
      path = candidate;
      return true;
    }
  }
}

bool QXPathUtil::isUriStartWithFile(const std::string& uri) { return startsWithScheme(uri, "file"); }

bool QXPathUtil::isUriStartWithContent(const std::string& uri) { return startsWithScheme(uri, "content"); }

bool QXPathUtil::isUriPath(const std::string& uri) { return isUriStartWithFile(uri) || isUriStartWithContent(uri); }

std::string QXPathUtil::filePathByUri(const std::string& uri) {
  if (isUriStartWithContent(uri)) {
    return std::string();
  }
  if (!isUriStartWithFile(uri)) {
    return uri;
  }
  std::string rest = uri.substr(std::strlen("file://"));
  const std::string localhost = "localhost";
  if (rest.compare(0, localhost.size(), localhost) == 0 && rest.size() > localhost.size() &&
      rest[localhost.size()] == '/') {
    rest.erase(0, localhost.size());
  }
  if (rest.empty() || rest[0] != '/') {
    return std::string();
  }
  std::string path;
  path.reserve(rest.size());
  for (std::string::size_type i = 0; i < rest.size(); ++i) {
    int byte = rest[i] == '%' ? escapedByte(rest, i) : -1;
    // A null byte would cut the path short in C file calls, so the whole URI is refused.
    if (byte == 0) {
      return std::string();
    }
    if (byte < 0) {
      path.push_back(rest[i]);
      continue;
    }
    path.push_back(static_cast<char>(byte));
    i += 2;
  }
  return path;
}

bool QXPathUtil::makeDirectory(const std::string& path) { return isFileExist(path) || makeDirTree(path); }

// Creates missing parents first by calling itself: for "/a/b/c" with only "/a" present, it makes
// "/a/b" and then "/a/b/c".
bool QXPathUtil::makeDirTree(const std::string& givenPath) {
  if (givenPath.empty()) {
    return false;
  }
  // Trailing separators would make the parent the directory itself.
  std::string path = givenPath;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  if (isFileExist(path)) {
    QXLog::getInstance(0).getDebugLogStream() << "directory exist: " << givenPath;
    return true;
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    // For a path directly below the root, substr(0, 0) would be empty, so the parent is named
    // explicitly.
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (!isFileExist(parent)) {
      if (!makeDirTree(parent)) {
        QXLog::getInstance(0).getErrorLogStream() << "parentPath mkdir failed: " << errorText(errno);
        return false;
      }
    } else if (access(parent.c_str(), R_OK | W_OK | X_OK) != 0) {
      QXLog::getInstance(0).getErrorLogStream()
          << "parentPath no operation permissions: " << errorText(errno);
      return false;
    }
  }
  // The process umask may take further bits away from 0755. A relative path without a slash
  // arrives here with no parent check.
  if (mkdir(path.c_str(), 0755) == 0) {
    QXLog::getInstance(0).getDebugLogStream() << "mkdir success";
    return true;
  }
  QXLog::getInstance(0).getErrorLogStream() << "mkdir failed: " << errorText(errno);
  return false;
}

std::string QXJidUtil::jidFromUserId(const std::string& appKey, const std::string& userId,
                                     const std::string& domain) {
  return appKey + "_" + userId + "@" + domain;
}

std::string QXJidUtil::jidFromUserId(const std::string& appKey, const std::string& userId,
                                     const std::string& domain, const std::string& resource) {
  return jidFromUserId(appKey, userId, domain) + "/" + resource;
}

// With app key "k", "k_bob@d" gives "bob". When the key is empty or not found the id starts at the
// beginning, and without an '@' it runs to the end.
std::string QXJidUtil::userIdFromjid(const std::string& appKey, const std::string& jid) {
  std::string::size_type begin = 0;
  if (!appKey.empty()) {
    auto pos = jid.find(appKey + "_");
    if (pos != std::string::npos) {
      begin = pos + appKey.size() + 1;
    }
  }
  auto at = jid.find('@', begin);
  return jid.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
}

// Splits "k_a_b@d/r" into app key "k", name "a_b", domain "d" and resource "r". A non-empty
// `domain` argument takes precedence over the one in the text.
protocol::JID QXJidUtil::jidFromFullString(const std::string& fullString, const std::string& domain) {
  std::string bare = fullString;
  std::string resource;
  // The resource is cut off first, so an '@' or '_' inside it cannot disturb the later splits.
  auto slash = bare.find('/');
  if (slash != std::string::npos) {
    resource = bare.substr(slash + 1);
    bare.resize(slash);
  }
  std::string textDomain;
  auto at = bare.find('@');
  if (at != std::string::npos) {
    textDomain = bare.substr(at + 1);
    bare.resize(at);
  }
  std::string appKey;
  std::string name = bare;
  auto underscore = bare.find('_');
  if (underscore != std::string::npos) {
    appKey = bare.substr(0, underscore);
    name = bare.substr(underscore + 1);
  }
  return protocol::JID(name, appKey, domain.empty() ? textDomain : domain, resource);
}

// XORs the dash-free characters of `first`, repeated as needed, with the SHA-256 digest of
// `second`. `key` must have room for kAESKeyLength bytes, and it is left untouched when the result
// is false.
bool QXEncryptCalculateUtil::getAESKey(const std::string& first, const std::string& second,
                                       unsigned char* key, QXEncryptUtils* /*encryptUtils*/) {
  std::string material;
  for (char c : first) {
    if (c != '-') material.push_back(c);
  }
  // Empty material would make the modulo below divide by zero.
  if (material.empty() || key == nullptr) {
    return false;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(second.data()), second.size(), digest);
  // kAESKeyLength must not exceed the digest's 32 bytes. With 5 characters of material, byte 7
  // uses character 2.
  for (int i = 0; i < kAESKeyLength; ++i) {
    key[i] = static_cast<unsigned char>(material[i % material.size()]) ^ digest[i];
  }
  return true;
}

// Returns the part before the underscore only when there is exactly one, with text on both sides:
// "a_b" gives "a", while "_b", "a_" and "a_b_c" come back unchanged.
std::string QXMessageIdUtil::seperateMessageId(const std::string& messageId) {
  auto pos = messageId.find('_');
  if (pos == std::string::npos || pos == 0 || pos + 1 == messageId.size() ||
      messageId.find('_', pos + 1) != std::string::npos) {
    return messageId;
  }
  return messageId.substr(0, pos);
}

}  // namespace quorvix

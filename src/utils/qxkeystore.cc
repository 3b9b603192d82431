/*
 * Stores small secrets as individually encrypted files and maps each outcome to a status code of
 * the item store interface. The public methods take one process-wide mutex, read the current
 * directory and leave the work to the helpers above them. A write goes from a presence check
 * through the store key and AES-GCM sealing to an atomic file replacement; a read runs the same
 * path backwards. Directory, host key and write counter are shared static state, so the helpers
 * that touch them count on the caller holding the lock.
 */
#include "src/utils/qxkeystore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

// 12 bytes is the default GCM nonce length in OpenSSL, so seal and unseal need no call to set it.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

// Not recursive: a helper that runs under this lock must not call a public method that takes it
// again.
std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

// Without a usable HOME the default is empty, and item operations return kNotAvailable until
// setDirectory names a place.
std::string& storeDirectory() {
    static std::string dir = [] {
        const char* home = getenv("HOME");
        return (home && *home) ? std::string(home) + "/.quorvix/keystore" : std::string();
    }();
    return dir;
}

unsigned long long& itemWriteCount() {
    static unsigned long long count = 0;
    return count;
}

// Empty means that the host has set no key and storeKey turns to the key file.
std::string& hostKey() {
    static std::string key;
    return key;
}

// mkdir -p with 0700 for what it creates.
bool makePrivateDirectory(const std::string& dir) {
    if (dir.empty()) return false;
    // Starting at 1 skips a leading slash, which would otherwise give an empty first part. For
    // "/a/b" the loop makes "/a" at pos 2 and "/a/b" at pos 4, the end of the string.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the final path must
    // still prove to be a directory.
    struct stat st{};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The whole file, at most `limit` bytes; none when it is missing, unreadable or larger.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > limit) {
            ok = false;
            break;
        }
    }
    close(fd);
    if (!ok) return std::nullopt;
    return data;
}

// Writes through a private temporary file in the same directory, then renames it into place.
bool writeAtomically(const std::string& path, const std::string& data) {
    std::string tmpl = path + ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());  // created with mode 0600
    if (fd < 0) return false;
    // The data is synced before the rename, so the final name is not given to contents that are
    // still unwritten.
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, data) && fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure; its own error also stops
    // the rename.
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(name.data(), path.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

// The store key: the host's, or the key file's (made on first use). None, with a log line,
// when the key file cannot be made or has the wrong size.
std::optional<std::string> storeKey(const std::string& dir) {
    if (!hostKey().empty()) return hostKey();
    const std::string path = dir + ".key";
    std::optional<std::string> key = readSmallFile(path, QXFileKeyStore::kStoreKeyBytes + 1);
    if (key) {
        if (key->size() == QXFileKeyStore::kStoreKeyBytes) return key;
        QXLog::getInstance(0).getErrorLogStream() << "key store: key file " << path << " holds " << key->size()
                                                  << " bytes, not " << QXFileKeyStore::kStoreKeyBytes
                                                  << "; it is not used";
        return std::nullopt;
    }
    if (errno != ENOENT) return std::nullopt;
    std::string parent = path.substr(0, path.find_last_of('/'));
    std::string fresh(QXFileKeyStore::kStoreKeyBytes, '\0');
    // The new key is returned only once it is in its file. Otherwise items could be sealed with a
    // key that is lost when the process ends.
    if (parent.empty() || !makePrivateDirectory(parent) ||
        RAND_bytes(reinterpret_cast<unsigned char*>(&fresh[0]), static_cast<int>(fresh.size())) != 1 ||
        !writeAtomically(path, fresh)) {
        QXLog::getInstance(0).getErrorLogStream() << "key store: cannot make the key file " << path;
        return std::nullopt;
    }
    return fresh;
}

// The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise give
// the same name. Both the file name and the associated data derive from this, so changing it makes
// existing items unreachable.
std::string itemName(const plat::SecureItemStore::ItemId& id) {
    return id.service + std::string(1, '\0') + id.account;
}

std::string itemPath(const std::string& dir, const plat::SecureItemStore::ItemId& id) {
    const std::string name = itemName(id);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string file;
    // Each digest byte becomes two digits, high half first: 0xa7 gives "a7". SHA-256's 32 bytes
    // thus make 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        file.push_back(kHex[digest[i] >> 4]);
        file.push_back(kHex[digest[i] & 0xf]);
    }
    return dir + "/" + file + ".item";
}

// nonce | cipher text | tag, with the item's name as associated data.
std::optional<std::string> seal(const std::string& key, const std::string& name, const std::string& plain) {
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    // Each call draws a new nonce, because GCM loses its protection when a nonce repeats under one
    // key.
    if (RAND_bytes(p, kNonceBytes) != 1) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int last = 0;
    // The order is fixed by GCM: the update with a null output feeds the associated data, the next
    // one encrypts, and the tag exists only after the final call. Five bytes of plain text give 12
    // + 5 + 16 = 33 bytes.
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 p) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(name.data()),
                                static_cast<int>(name.size())) == 1 &&
              EVP_EncryptUpdate(ctx, p + kNonceBytes, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, p + kNonceBytes + n, &last) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, p + kNonceBytes + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> unseal(const std::string& key, const std::string& name, const std::string& sealed) {
    // 28 bytes is a sealed empty value; anything shorter would make the subtraction below wrap
    // around.
    if (sealed.size() < static_cast<size_t>(kNonceBytes + kTagBytes)) return std::nullopt;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sealed.data());
    const size_t cipherLength = sealed.size() - kNonceBytes - kTagBytes;
    std::string plain(cipherLength, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&plain[0]);
    // The tag is copied because the ctrl call takes a non-const pointer.
    std::vector<unsigned char> tag(p + kNonceBytes + cipherLength, p + sealed.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int last = 0;
    // The expected tag must be set before the final call, which does the comparison. A different
    // key, item name or altered byte fails there.
    bool ok = ctx != nullptr &&
              EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 p) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(name.data()),
                                static_cast<int>(name.size())) == 1 &&
              EVP_DecryptUpdate(ctx, out, &n, p + kNonceBytes, static_cast<int>(cipherLength)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, out + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // Decryption fills the buffer before the tag is checked, so unverified plain text is wiped
        // on failure.
        OPENSSL_cleanse(out, plain.size());
        return std::nullopt;
    }
    return plain;
}

// lstat does not follow links, so even a dangling one counts as present.
bool exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// Seals and writes an item; the caller holds the store lock.
int writeItem(const std::string& dir, const plat::SecureItemStore::ItemId& id, const std::string& data) {
    if (data.size() > QXFileKeyStore::kMaxItemBytes || !makePrivateDirectory(dir)) {
        return plat::SecureItemStore::kNotAvailable;
    }
    std::optional<std::string> key = storeKey(dir);
    if (!key) return plat::SecureItemStore::kNotAvailable;
    std::optional<std::string> sealed = seal(*key, itemName(id), data);
    if (!sealed || !writeAtomically(itemPath(dir, id), *sealed)) return plat::SecureItemStore::kNotAvailable;
    // Counted only after the rename has succeeded; making the key file is not counted.
    ++itemWriteCount();
    return plat::SecureItemStore::kSuccess;
}

}  // namespace

QXFileKeyStore& QXFileKeyStore::shared() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static QXFileKeyStore* store = new QXFileKeyStore();
    return *store;
}

// Nothing is created or moved here. The key file's path follows the directory, so without a host
// key a new directory has its own key.
void QXFileKeyStore::setDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(storeMutex());
    storeDirectory() = directory;
}

unsigned long long QXFileKeyStore::itemWrites() {
    std::lock_guard<std::mutex> lock(storeMutex());
    return itemWriteCount();
}

std::string QXFileKeyStore::directory() {
    std::lock_guard<std::mutex> lock(storeMutex());
    return storeDirectory();
}

// Existing items are not sealed again: those written under another key make copy return
// kDecodeFailed.
bool QXFileKeyStore::setStoreKey(const std::string& key) {
    if (!key.empty() && key.size() != kStoreKeyBytes) return false;
    std::lock_guard<std::mutex> lock(storeMutex());
    hostKey() = key;
    return true;
}

// The lock spans the check and the write, so two threads adding the same item cannot both find it
// absent.
int QXFileKeyStore::add(const ItemId& id, const std::string& data) {
    std::lock_guard<std::mutex> lock(storeMutex());
    const std::string dir = storeDirectory();
    if (dir.empty()) return kNotAvailable;
    if (exists(itemPath(dir, id))) return kDuplicateItem;
    return writeItem(dir, id, data);
}

// The old value is replaced by the rename, so a failure before that leaves it readable.
int QXFileKeyStore::update(const ItemId& id, const std::string& data) {
    std::lock_guard<std::mutex> lock(storeMutex());
    const std::string dir = storeDirectory();
    if (dir.empty()) return kNotAvailable;
    if (!exists(itemPath(dir, id))) return kItemNotFound;
    return writeItem(dir, id, data);
}

// `data` is changed only on success.
int QXFileKeyStore::copy(const ItemId& id, std::string& data) {
    std::lock_guard<std::mutex> lock(storeMutex());
    const std::string dir = storeDirectory();
    if (dir.empty()) return kNotAvailable;
    const std::string path = itemPath(dir, id);
    // The limit allows for nonce and tag: 262144 + 28 = 262172 bytes.
    std::optional<std::string> sealed = readSmallFile(path, kMaxItemBytes + kNonceBytes + kTagBytes);
    // The read gives the same empty result for a missing file and for an unreadable or oversized
    // one; the presence check tells them apart.
    if (!sealed) return exists(path) ? kDecodeFailed : kItemNotFound;
    // Fetched after the item is read, so looking up a missing item does not create a key file.
    std::optional<std::string> key = storeKey(dir);
    if (!key) return kNotAvailable;
    std::optional<std::string> plain = unseal(*key, itemName(id), *sealed);
    if (!plain) return kDecodeFailed;
    data = std::move(*plain);
    return kSuccess;
}

int QXFileKeyStore::remove(const ItemId& id) {
    std::lock_guard<std::mutex> lock(storeMutex());
    const std::string dir = storeDirectory();
    if (dir.empty()) return kNotAvailable;
    // Needs no key, so items that can no longer be decrypted can still be removed.
    if (unlink(itemPath(dir, id).c_str()) == 0) return kSuccess;
    return errno == ENOENT ? kItemNotFound : kNotAvailable;
}

}  // namespace quorvix

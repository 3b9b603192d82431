#include "src/utils/qxkeystore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace quorvix {

namespace {

std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

std::string& storeDirectory() {
    static std::string dir = [] {
        const char* home = getenv("HOME");
        return (home && *home) ? std::string(home) + "/.quorvix/keystore" : std::string();
    }();
    return dir;
}

bool validKey(const std::string& key) {
    if (key.empty() || key[0] == '.') return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// mkdir -p with 0700 for what it creates.
bool makePrivateDirectory(const std::string& dir) {
    if (dir.empty()) return false;
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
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

}  // namespace

void QXFileKeyStore::setDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(storeMutex());
    storeDirectory() = directory;
}

std::string QXFileKeyStore::directory() {
    std::lock_guard<std::mutex> lock(storeMutex());
    return storeDirectory();
}

bool QXFileKeyStore::set(const std::string& key, const std::string& value) {
    if (!validKey(key) || value.size() > kMaxValueBytes) return false;
    std::lock_guard<std::mutex> lock(storeMutex());
    const std::string dir = storeDirectory();
    if (!makePrivateDirectory(dir)) return false;

    std::string tmpl = dir + "/." + key + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());  // created with mode 0600
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, value) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(name.data(), (dir + "/" + key).c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

bool QXFileKeyStore::get(const std::string& key, std::string& value) {
    if (!validKey(key)) return false;
    std::lock_guard<std::mutex> lock(storeMutex());
    std::string path = storeDirectory() + "/" + key;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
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
        if (data.size() > kMaxValueBytes) {
            ok = false;
            break;
        }
    }
    close(fd);
    if (ok) value = data;
    return ok;
}

bool QXFileKeyStore::remove(const std::string& key) {
    if (!validKey(key)) return false;
    std::lock_guard<std::mutex> lock(storeMutex());
    return unlink((storeDirectory() + "/" + key).c_str()) == 0;
}

}  // namespace quorvix

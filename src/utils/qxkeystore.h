#pragma once

#include <string>

namespace quorvix {

// Small secret store standing in for the platform key chain: one file per key,
// mode 0600, in a directory of mode 0700. Writes go through a temporary file and
// a rename, so a reader sees the old value or the new one, never a torn one.
class QXFileKeyStore {
public:
    // Where the keys live; defaults to $HOME/.quorvix/keystore.
    static void setDirectory(const std::string& directory);
    static std::string directory();

    // Keys are limited to letters, digits, '.', '-' and '_' (no leading '.').
    static bool set(const std::string& key, const std::string& value);
    // False, value untouched, when the key has no entry or cannot be read.
    static bool get(const std::string& key, std::string& value);
    static bool remove(const std::string& key);

    // Values above this size are refused.
    static constexpr size_t kMaxValueBytes = 64 * 1024;
};

}  // namespace quorvix

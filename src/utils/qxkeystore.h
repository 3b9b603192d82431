#pragma once

#include <string>

#include "platform/secure_item_store.h"

namespace quorvix {

// The file back end of the secure item store: one file per item, mode 0600, in a directory of
// mode 0700, written through a temporary file, fsync and rename. Each file is sealed with
// AES-256-GCM under the store key, bound to its item's name, and its name is a hash of that
// name, so neither names nor values appear in the bytes on disk. The store key is a host
// setting or, by default, 32 random bytes in a 0600 file beside the directory ("<dir>.key").
class QXFileKeyStore : public plat::SecureItemStore {
public:
    // The instance every caller shares.
    static QXFileKeyStore& shared();

    // Where the items live; defaults to $HOME/.quorvix/keystore.
    static void setDirectory(const std::string& directory);
    static std::string directory();
    // A 32-byte store key from the host; empty returns to the key file. False for another size.
    static bool setStoreKey(const std::string& key);

    int add(const ItemId& id, const std::string& data) override;
    int update(const ItemId& id, const std::string& data) override;
    int copy(const ItemId& id, std::string& data) override;
    int remove(const ItemId& id) override;

    // Item files committed (written and renamed into place) since start: each is an fsync and a
    // rename, so callers that batch their changes show here.
    static unsigned long long itemWrites();

    // Items above this size are refused.
    static constexpr size_t kMaxItemBytes = 256 * 1024;
    static constexpr size_t kStoreKeyBytes = 32;
};

}  // namespace quorvix

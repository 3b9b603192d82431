#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secure_item_store.h"

namespace quorvix {

// Every small value the library keeps across launches, as one dictionary of text keys and
// values in one item of the secure item store. Each read fetches the whole dictionary and each
// write rewrites it, under one lock so concurrent writers lose nothing.
class QXKeyChainUtil {
public:
    using Dictionary = std::map<std::string, std::string>;

    // The shared instance over the file key store.
    static QXKeyChainUtil& shareKeyChain();
    explicit QXKeyChainUtil(plat::SecureItemStore& store);

    // Sets the key, or removes it when the value is none; true when the store took the change.
    // An empty key is ignored (false).
    bool setObject(const std::optional<std::string>& value, const std::string& key);
    // Sets every key of `values` with one write of the store; empty keys are skipped. False when
    // nothing was to be set or the store refused the change.
    bool setObjects(const Dictionary& values);
    std::optional<std::string> objectForKey(const std::string& key);
    bool removeObjectForKey(const std::string& key);
    // Removes the key from the dictionary; the item itself stays.
    bool deleteItemWithKey(const std::string& key);
    // The whole dictionary; empty when there is none or it cannot be read.
    Dictionary resultOfSecQuery();

    const plat::SecureItemStore::ItemId& perferenceDic() const { return identity_; }
    void setPerferenceDic(const plat::SecureItemStore::ItemId& identity);

private:
    // The dictionary and the store's status for the item; the caller holds the lock.
    Dictionary read(int& status);
    int write(const Dictionary& dictionary, int readStatus);

    plat::SecureItemStore& store_;
    std::recursive_mutex mutex_;
    plat::SecureItemStore::ItemId identity_{"kPerferenceKey", "kPerferenceKey"};
};

}  // namespace quorvix

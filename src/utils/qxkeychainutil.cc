/*
 * Keeps a string-to-string dictionary as one JSON object in a single item of a secure item store.
 * A change takes the lock, reads the item, alters the dictionary in memory and writes it back
 * whole; lookups read the store again, as nothing is cached. The status from the read travels to
 * the write, where it decides between adding the item and updating it. Writes are logged by key
 * name and status, without the values.
 */
#include "src/utils/qxkeychainutil.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/utils/qxjson.h"
#include "src/utils/qxkeystore.h"
#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

std::string archive(const QXKeyChainUtil::Dictionary& dictionary) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& entry : dictionary) {
        // Explicit lengths keep text with embedded NUL characters whole.
        writer.Key(entry.first.c_str(), static_cast<rapidjson::SizeType>(entry.first.size()));
        writer.String(entry.second.c_str(), static_cast<rapidjson::SizeType>(entry.second.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// One value that is not a string fails the whole item, though the entries before it are already in
// dictionary by then; read clears them.
bool unarchive(const std::string& data, QXKeyChainUtil::Dictionary& dictionary) {
    rapidjson::Document doc;
    if (!parseJson(doc, data) || !doc.IsObject()) return false;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!it->value.IsString()) return false;
        dictionary[std::string(it->name.GetString(), it->name.GetStringLength())] =
            std::string(it->value.GetString(), it->value.GetStringLength());
    }
    return true;
}

void debugLine(const std::string& text) { QXLog::getInstance(0).getDebugLogStream() << text; }

}  // namespace

QXKeyChainUtil& QXKeyChainUtil::shareKeyChain() {
    static QXKeyChainUtil* keyChain = new QXKeyChainUtil(QXFileKeyStore::shared());
    return *keyChain;
}

QXKeyChainUtil::QXKeyChainUtil(plat::SecureItemStore& store) : store_(store) {}

void QXKeyChainUtil::setPerferenceDic(const plat::SecureItemStore::ItemId& identity) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    identity_ = identity;
}

QXKeyChainUtil::Dictionary QXKeyChainUtil::read(int& status) {
    Dictionary dictionary;
    std::string data;
    status = store_.copy(identity_, data);
    // An item that is present but malformed keeps the status kSuccess with an empty dictionary, so
    // write updates it rather than adding a second one.
    if (status == plat::SecureItemStore::kDecodeFailed ||
        (status == plat::SecureItemStore::kSuccess && !unarchive(data, dictionary))) {
        debugLine("Unarchive of failed: the stored item cannot be read (status " + std::to_string(status) + ")");
        dictionary.clear();
    }
    return dictionary;
}

// Updates whenever the item exists, also when it could not be read, and adds it otherwise.
int QXKeyChainUtil::write(const Dictionary& dictionary, int readStatus) {
    if (readStatus == plat::SecureItemStore::kItemNotFound) return store_.add(identity_, archive(dictionary));
    int status = store_.update(identity_, archive(dictionary));
    // The item can disappear between read and write, since the mutex covers only this object;
    // adding it then still stores the change.
    if (status == plat::SecureItemStore::kItemNotFound) status = store_.add(identity_, archive(dictionary));
    return status;
}

bool QXKeyChainUtil::setObject(const std::optional<std::string>& value, const std::string& key) {
    if (key.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int readStatus = 0;
    Dictionary dictionary = read(readStatus);
    if (value) {
        dictionary[key] = *value;
    } else {
        // Removing an absent key still writes: with no item stored yet, the add path stores an
        // empty object, {}.
        dictionary.erase(key);
    }
    const bool adding = readStatus == plat::SecureItemStore::kItemNotFound;
    int status = write(dictionary, readStatus);
    debugLine(std::string(adding ? "SecItemAdd" : "SecItemUpdate") + " state of " + key + " with error:" +
              std::to_string(status));
    return status == plat::SecureItemStore::kSuccess;
}

bool QXKeyChainUtil::setObjects(const Dictionary& values) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int readStatus = 0;
    Dictionary dictionary = read(readStatus);
    std::string keys;
    for (const auto& entry : values) {
        if (entry.first.empty()) continue;
        dictionary[entry.first] = entry.second;
        keys += (keys.empty() ? "" : ",") + entry.first;
    }
    // keys is both log text and the sign that something was set: {"": "x", "a": "1", "b": "2"}
    // gives "a,b", while a lone empty key leaves it empty and nothing is written.
    if (keys.empty()) return false;
    const bool adding = readStatus == plat::SecureItemStore::kItemNotFound;
    int status = write(dictionary, readStatus);
    debugLine(std::string(adding ? "SecItemAdd" : "SecItemUpdate") + " state of " + keys + " with error:" +
              std::to_string(status));
    return status == plat::SecureItemStore::kSuccess;
}

std::optional<std::string> QXKeyChainUtil::objectForKey(const std::string& key) {
    if (key.empty()) return std::nullopt;
    Dictionary dictionary = resultOfSecQuery();
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return std::nullopt;
    return it->second;
}

bool QXKeyChainUtil::removeObjectForKey(const std::string& key) { return deleteItemWithKey(key); }

bool QXKeyChainUtil::deleteItemWithKey(const std::string& key) {
    if (key.empty()) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int readStatus = 0;
    Dictionary dictionary = read(readStatus);
    // Covers a missing item and an unreadable one, and leaves both untouched. A key absent from a
    // non-empty dictionary still causes a rewrite and can return true; deleting the last key
    // leaves {} stored.
    if (dictionary.empty()) return false;
    dictionary.erase(key);
    int status = write(dictionary, readStatus);
    debugLine("SecItemUpdate delete item " + key + " with error:" + std::to_string(status));
    return status == plat::SecureItemStore::kSuccess;
}

QXKeyChainUtil::Dictionary QXKeyChainUtil::resultOfSecQuery() {
    // objectForKey takes no lock itself and relies on this one. The status is dropped, so callers
    // of either cannot tell an unreadable item from a missing one.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int status = 0;
    return read(status);
}

}  // namespace quorvix

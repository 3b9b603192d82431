// The token statics of QXEncryptUtils over the file key store.
#include <stdlib.h>

#include "src/utils/qxencryptutils.h"
#include "src/utils/qxkeystore.h"

namespace quorvix {

namespace {
const char* const kTokenKey = "qxPushToken";
const char* const kTokenTimeKey = "qxPushTokenTimestamp";
}  // namespace

void QXEncryptUtils::saveTokenFromPlatform(const std::string& /*user*/, const std::string& token, long long time) {
    QXFileKeyStore::set(kTokenKey, token);
    QXFileKeyStore::set(kTokenTimeKey, std::to_string(time));
}

void QXEncryptUtils::getTokenFromPlatform(const std::string& /*user*/, std::string& token, long long& time) {
    std::string stored;
    token = QXFileKeyStore::get(kTokenKey, stored) ? stored : std::string();
    std::string text;
    // A missing or unreadable time reads as 0, which makes the token count as old.
    time = 0;
    if (QXFileKeyStore::get(kTokenTimeKey, text) && !text.empty()) {
        char* end = nullptr;
        long long value = strtoll(text.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') time = value;
    }
}

}  // namespace quorvix

// The push-token statics of QXEncryptUtils over the keychain store.
#include <stdlib.h>

#include "src/utils/qxencryptutils.h"
#include "src/utils/qxkeychainutil.h"

namespace quorvix {

namespace {
const char* const kTokenKey = "qxPushToken";
const char* const kTokenTimeKey = "qxPushTokenTimestamp";
}  // namespace

void QXEncryptUtils::saveTokenFromPlatform(const std::string& /*user*/, const std::string& token, long long time) {
    // Both keys in one write: each store write is an fsync and a rename.
    QXKeyChainUtil::shareKeyChain().setObjects({{kTokenKey, token}, {kTokenTimeKey, std::to_string(time)}});
}

void QXEncryptUtils::getTokenFromPlatform(const std::string& /*user*/, std::string& token, long long& time) {
    QXKeyChainUtil::Dictionary saved = QXKeyChainUtil::shareKeyChain().resultOfSecQuery();
    auto stored = saved.find(kTokenKey);
    token = stored != saved.end() ? stored->second : std::string();
    // A missing or unreadable time reads as 0, which makes the token count as old.
    time = 0;
    auto text = saved.find(kTokenTimeKey);
    if (text != saved.end() && !text->second.empty()) {
        char* end = nullptr;
        long long value = strtoll(text->second.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') time = value;
    }
}

}  // namespace quorvix

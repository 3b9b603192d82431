#pragma once

// Small stand-ins used by the frame tests, benchmark and fuzzer: a reversible
// crypto hook and recorders for the parser's handler calls and log lines.

#include <string>
#include <vector>

#include "protocol/commandhandler.h"
#include "protocol/cryptohandler.h"
#include "protocol/logsink.h"
#include "protocol/notice.h"
#include "protocol/provision.h"
#include "protocol/sync.h"

namespace quorvix {
namespace protocol {
namespace testhooks {

// Cipher text is a marker byte plus every plain byte xor 0x5A; anything without the
// marker does not decrypt. Not a cipher, just reversible and easy to spot.
class XorCrypto : public CryptoHandler {
public:
    static constexpr char kMarker = '\xC3';

    bool initSymmetricEncrypt(int type) override {
        keySet_ = type == 1 || type == 2;
        return true;
    }
    bool unInitSymmetricEncrypt() override {
        keySet_ = false;
        return true;
    }
    std::string symmetricEncrypt(const std::string& plain) override {
        if (!keySet_) {
            return std::string();
        }
        std::string out(1, kMarker);
        for (char c : plain) {
            out.push_back(static_cast<char>(c ^ 0x5A));
        }
        return out;
    }
    std::string symmetricDecrypt(const std::string& cipher) override {
        decryptInputs.push_back(cipher);
        if (!keySet_) {
            return cipher;
        }
        if (cipher.empty() || cipher[0] != kMarker) {
            return std::string();
        }
        std::string out;
        for (size_t i = 1; i < cipher.size(); ++i) {
            out.push_back(static_cast<char>(cipher[i] ^ 0x5A));
        }
        return out;
    }
    std::string encryptByRSAPublicKey(const std::string&) override { return std::string(); }
    bool hasSymmetricKey() const override { return keySet_; }

    std::vector<std::string> decryptInputs;

private:
    bool keySet_ = false;
};

struct LogLine {
    LogLevel level;
    LogArea area;
    std::string text;
    bool operator==(const LogLine& o) const { return level == o.level && area == o.area && text == o.text; }
};

class RecordingLog : public LogHandler {
public:
    void handleLog(LogLevel level, LogArea area, const std::string& message) override {
        lines.push_back(LogLine{level, area, message});
    }
    std::vector<LogLine> lines;
};

// Records each call as one line of text, so a test can compare the whole order.
class RecordingHandler : public CommandHandler {
public:
    void handleSync(const SyncDL& sync) override {
        events.push_back("sync next_key=" + std::to_string(sync.nextKey()));
    }
    void handleUnread(const UnreadDL& unread) override {
        events.push_back("unread queues=" + std::to_string(unread.queueCount()) +
                         " status=" + (unread.status() ? "yes" : "no"));
    }
    void handleNotice(const Notice& notice) override { events.push_back("notice " + notice.queue().full()); }
    void handleProvision(const Provision& provision) override {
        events.push_back("provision resource=" + provision.resource());
    }
    void handleParseFailure(ConnectionError reason) override {
        events.push_back("failure " + std::to_string(static_cast<int>(reason)));
    }
    void handleDebugString(const std::string& text) override { events.push_back("debug " + text); }

    std::vector<std::string> events;
};

}  // namespace testhooks
}  // namespace protocol
}  // namespace quorvix

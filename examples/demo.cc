// Builds a login (provision) envelope, writes it as a frame, parses the frame back and
// prints what the parser hands over.

#include <cstdio>
#include <string>

#include "protocol/commandhandler.h"
#include "protocol/compression.h"
#include "protocol/logsink.h"
#include "protocol/msync.h"
#include "protocol/notice.h"
#include "protocol/parser.h"
#include "protocol/provision.h"
#include "protocol/sync.h"
#include "protocol/uid.h"

namespace {

using namespace quorvix::protocol;

// Prints what the parser delivers and counts the two outcomes that decide main's exit status:
// provision frames and parse failures. The sync, unread and notice callbacks only print, so such a
// frame would show up in the output without changing either count.
class PrintingHandler : public CommandHandler {
public:
    void handleSync(const SyncDL&) override { std::printf("sync frame\n"); }
    void handleUnread(const UnreadDL&) override { std::printf("unread frame\n"); }
    void handleNotice(const Notice&) override { std::printf("notice frame\n"); }
    void handleProvision(const Provision& provision) override {
        std::printf("provision frame: os_type %d, version %s, app id %s\n", static_cast<int>(provision.osType()),
                    provision.version().c_str(), provision.appId().c_str());
        ++provisions;
    }
    void handleParseFailure(ConnectionError reason) override {
        std::printf("parse failure %d\n", static_cast<int>(reason));
        ++failures;
    }
    void handleDebugString(const std::string& text) override { std::printf("RECV:\n%s\n", text.c_str()); }

    int provisions = 0;
    int failures = 0;
};

// The parser builds debug texts only when some log handler takes debug lines.
class PrintingLog : public LogHandler {
public:
    void handleLog(LogLevel level, LogArea area, const std::string& message) override {
        std::printf("log [level %d, area %u] %s\n", static_cast<int>(level), static_cast<unsigned>(area),
                    message.c_str());
    }
};

}  // namespace

int main() {
    Provision login;
    login.setOsType(Provision::OS_LINUX);
    login.setVersion("1.0.0");
    login.setActionVersion("v2.0");
    login.setDeviceUuid("00000000-demo-0000-0000-000000000000");
    login.setAppId("demo-app");
    login.setIsManualLogin(true);
    login.setPassword("demo-password");

    const JID me("alice", "org#app", "chat.example", "demo");
    MSync envelope(login, me, "demo-token", Provision::COMPRESS_NONE);
    envelope.setEncryptType(ENCRYPT_NONE);

    std::printf("SEND:\n%s\n", envelope.debugStringWithPayload(login.toString()).c_str());

    CompressionZlib zlib;
    const std::string frame = envelope.serialize2String(&zlib, nullptr);
    // Only the head: the rest carries the credentials in the clear.
    std::printf("frame (%zu bytes):", frame.size());
    // The size test lets a frame shorter than eight bytes print fewer. The cast to unsigned char
    // prevents sign extension: a byte 9C held in a signed char would otherwise print as FFFFFF9C.
    for (size_t i = 0; i < frame.size() && i < 8; ++i) {
        std::printf(" %02X", static_cast<unsigned char>(frame[i]));
    }
    std::printf(" ...\n");

    PrintingHandler handler;
    PrintingLog log;
    LogSink sink;
    // Registered before the first feed, so the debug texts of both pieces reach the log.
    sink.registerLogHandler(kLogDebug, kLogAreaClient, &log);
    Parser parser(&handler, sink);
    // Two pieces, as a socket might deliver them.
    parser.feed(frame.substr(0, frame.size() / 2), &zlib, nullptr);
    // Starts at the same rounded-down half where the first piece ended, so no byte is lost or
    // repeated: 101 bytes split into 50 and 51.
    parser.feed(frame.substr(frame.size() / 2), &zlib, nullptr);

    // Success needs exactly one provision frame. A frame still waiting for bytes leaves the count
    // at 0 and one delivered twice makes it 2, and both exit with 1.
    return handler.provisions == 1 && handler.failures == 0 ? 0 : 1;
}

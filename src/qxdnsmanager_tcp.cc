// The server list from the TCP resolver: one length-prefixed JSON request and reply.
#include <time.h>

#include <cstdio>

#include <rapidjson/document.h>

#include "protocol/connectiontcpclient.h"
#include "src/qxconfigmanager.h"
#include "src/qxdnsmanager.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

// For elapsed time only: setting the wall clock does not move this one. 12 s and 345678901 ns give
// 12345. Widening before the multiplication keeps a 32-bit time_t from overflowing.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// JSON string escaping; an ordinary app key comes out unchanged.
std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// object must already be known to be a JSON object, which the callers check first. A missing or
// non-string member is no match; for the prefix "dns", the values "dns" and "dns2" match and "dn"
// does not.
bool hasPrefix(const rapidjson::Value& object, const char* key, const std::string& prefix) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    std::string value(it->value.GetString(), it->value.GetStringLength());
    return value.compare(0, prefix.size(), prefix) == 0 && value.size() >= prefix.size();
}

}  // namespace

// Without a configManager the app key is sent empty. file_version is the constant "1", not the
// version read from an earlier list.
std::string QXDNSManager::buildReq() {
    std::string appKey = configManager ? configManager->appKey() : std::string();
    return "{\"cmd\": \"dns\",\"payload\" :{\"app_key\": \"" + jsonEscape(appKey) + "\",\"file_version\" : \"" +
           "1" + "\",\"type\" : \"json\"}}\r\n";
}

// Makes one dial, send and receive on a fresh connection. The code tells how far it got: 304 for a
// failed connect, 300 for a failed send or receive or an empty answer. reply is filled only when
// an answer arrived, still in its envelope.
std::shared_ptr<QXError> QXDNSManager::DownloadDNSFile(const std::string& address, int port, std::string& reply) {
    std::shared_ptr<QXError> error = std::make_shared<QXError>(0, "");
    const Settings config = settings();
    // Nothing of an earlier exchange may pass for this one's answer.
    reply.clear();
    protocol::ConnectionTCPClient connection(address, port);
    connection.setLogInstance(logSink.load());
    const std::string request = buildReq();
    auto exchange = [&] {
        if (connection.connect(config.tcpConnectTimeoutSeconds, true, false) != protocol::kConnNoError) {
            error->setErrorCode(304, "");
        } else if (!connection.send(request, true)) {
            error->setErrorCode(300, "");
        } else {
            std::string answer;
            protocol::ConnectionError received = connection.sync_recv(answer, config.tcpReplyTimeoutMicros);
            if (received != protocol::kConnNoError || answer.empty()) {
                error->setErrorCode(300, "");
            } else {
                reply = answer;
            }
        }
    };
    // A logout during the exchange ends its dial or its wait for the reply at once.
    if (!runFetchStep(exchange, [&connection] { connection.abort(); })) {
        // Set after the exchange so that cancellation overrides the 304 or 300 an aborted dial or
        // receive may have left.
        error->setErrorCode(QXConfigManager::kFetchCancelled, "");
    }
    connection.cleanup();
    return error;
}

// Unwraps a reply such as {"cmd":"dns","status":200,"payload":{"type":"json","body":"..."}}. body
// is itself JSON held in a string, which parseDnsServer parses in a second pass. Content that is
// not JSON gives 303, a wrong envelope 401; the body is stored in text only on success.
std::shared_ptr<QXError> QXDNSManager::parseBodyFromTCPDnsServer(std::string& text) {
    std::shared_ptr<QXError> error = std::make_shared<QXError>(0, "");
    rapidjson::Document doc;
    if (!parseJson(doc, text)) {
        error->setErrorCode(303);
        return error;
    }
    if (!doc.IsObject() || !hasPrefix(doc, "cmd", "dns")) {
        error->setErrorCode(401);
        return error;
    }
    auto status = doc.FindMember("status");
    if (status == doc.MemberEnd() || !status->value.IsInt() || status->value.GetInt() != 200) {
        error->setErrorCode(401);
        return error;
    }
    auto payload = doc.FindMember("payload");
    if (payload == doc.MemberEnd() || !payload->value.IsObject() || !hasPrefix(payload->value, "type", "json")) {
        error->setErrorCode(401);
        return error;
    }
    auto body = payload->value.FindMember("body");
    if (body == payload->value.MemberEnd() || !body->value.IsString()) {
        error->setErrorCode(401);
        return error;
    }
    std::string list(body->value.GetString(), body->value.GetStringLength());
    text = list;
    QXLog::getInstance(0).getDebugLogStream() << "DNS List size: " << text.size();
    return error;
}

// Makes up to kTcpAttempts attempts and stops at the first list that parseDnsServer accepts;
// response then holds that list's text. Otherwise the last attempt's error is returned.
std::shared_ptr<QXError> QXDNSManager::getDnsListFromTCPServer(std::string& response,
                                                               std::shared_ptr<QXRequestReport> report) {
    LoadDNSConfig();
    QXLog::getInstance(0).getDebugLogStream() << "getDnsListFromTCPServer()";
    const Settings config = settings();
    std::string address = config.tcpResolverAddress;
    int port = config.tcpResolverPort;
    // A resolver named without a port listens on the default one.
    auto take = [&](const Host& host) {
        address = host.address();
        port = host.port == -1 ? kTcpResolverPort : host.port;
    };
    Host host;
    if (getCurrentHost(TCP_RESOLVER, host, false)->mErrorCode == 0) take(host);

    std::shared_ptr<QXError> error;
    for (int attempt = 1; attempt <= kTcpAttempts; ++attempt) {
        // Checked before each dial, so a cancel during one attempt ends the loop at the start of
        // the next, without another report.
        if (fetchCancelled()) return std::make_shared<QXError>(QXConfigManager::kFetchCancelled, "");
        QXLog::getInstance(0).getDebugLogStream() << "getDnsListFromTCPServer(): addr: " << address;
        const int64_t start = monotonicMs();
        error = DownloadDNSFile(address, port, response);
        // Each step runs only if the one before succeeded, so error keeps the first failure: a
        // failed dial gives 304 and neither parser runs. The time reported below covers all three
        // steps.
        if (error->mErrorCode == 0) error = parseBodyFromTCPDnsServer(response);
        if (error->mErrorCode == 0) error = parseDnsServer(response, false);
        if (report) {
            report->requestCollectMsyncEvent("Msync_TCPServerDnsList", attempt, monotonicMs() - start,
                                             error->mErrorCode, error->mDescription, address, port, "");
        }
        if (error->mErrorCode == 0) return error;
        // The end of the resolver list wraps to its start without a new fetch, so a
        // failing network cannot nest fetches inside this fallback.
        Host next;
        // If no next resolver is found, address and port stay as they are and the same one is
        // tried again.
        if (nextHost(TCP_RESOLVER, next, false, false)->mErrorCode == 0) take(next);
    }
    return error;
}

}  // namespace quorvix

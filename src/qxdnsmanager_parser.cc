// The server list document and its parser.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <rapidjson/document.h>

#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/qxdnsmanager.h"
#include "protocol/qxzebmanagerinterface.h"
#include "src/utils/qxhttprequest.h"
#include "src/utils/qxjson.h"
#include "src/utils/qxlog.h"
#include "src/utils/qxutils.h"

namespace quorvix {

namespace {

const char* const KEY_IM = "msync-im";
const char* const KEY_DATAREPORTENABLE = "enableDataReport";
const char* const KEY_ZEBENABLE = "enableZeb";
const char* const KEY_ZEBAPPID = "zebAppId";
const char* const KEY_DEPLOY_NAME = "deploy_name";
const char* const KEY_ENABLE_GCM = "gcm_enabled";
const char* const KEY_FILE_VERSION = "file_version";
const char* const KEY_TCP_RESOLVER = "tcp_resolver";
const char* const KEY_RESOLVER = "resolver";
const char* const KEY_REST = "rest";
const char* const KEY_IM_TLS = "msync-im-tls";
const char* const KEY_MONITOR = "mserver-im";
const char* const KEY_SERVING_CONFIG = "serving_config";
const char* const KEY_HEART_BEAT = "heartbeat_time";
const char* const KEY_EXT_CONFIG = "ext_config";
const char* const KEY_HOSTS = "hosts";
const char* const KEY_DOMAIN = "domain";
const char* const KEY_IP = "ip";
const char* const KEY_PORT = "port";
const char* const KEY_PROTOCOL = "protocol";
const char* const KEY_CHANNEL = "channel";
const char* const KEY_CHAINID = "chainId";
const char* const KEY_PRIORITY = "priority";
const char* const KEY_SERVING_TYPE = "serving_type";
const char* const KEY_IDLE_SECONDS = "idle_seconds";
const char* const KEY_DELAY_SECONDS = "delay_seconds";
const char* const KEY_MOBILE_INTERVAL = "mobile_heartbeat";
const char* const KEY_WIFI_INTERVAL = "wifi_heartbeat";
const char* const KEY_DEFAULT_INTERVAL = "default_interval";
const char* const KEY_MIN_INTERVAL = "min_interval";
const char* const KEY_MAX_INTERVAL = "max_interval";
const char* const KEY_EXT_GAODE_DISCOVER_KEY = "gd_discover_key";
const char* const KEY_EXT_GAODE_LOCATION_KEY = "gd_location_key";

using Value = rapidjson::Value;

// The returned pointer reaches into the parsed document and is valid only while that lives
// unchanged. FindMember requires an object, hence the test first. A key holding JSON null still
// gives a non-null pointer, which the typed readers below turn down.
const Value* member(const Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

const Value* objectMember(const Value& object, const char* key) {
    const Value* v = member(object, key);
    return v && v->IsObject() ? v : nullptr;
}

// On false, out keeps its value, so callers can preset a default and ignore the result. Only JSON
// strings count: "443" is read, a bare 443 is not. Copying by length keeps text with an embedded
// NUL whole.
bool stringMember(const Value& object, const char* key, std::string& out) {
    const Value* v = member(object, key);
    if (!v || !v->IsString()) return false;
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

// Decimal text: no leading number gives 0, out-of-range values clamp.
int32_t decimal(const std::string& text) { return QXStringUtil::convertFromString<int32_t>(text); }

// False leaves out alone, but a string without a leading number counts as present, so "abc" stores
// 0 over the caller's default.
bool decimalMember(const Value& object, const char* key, int32_t& out) {
    std::string text;
    if (!stringMember(object, key, text)) return false;
    out = decimal(text);
    return true;
}

// Seconds of the serving record, kept to 0..kMaxSeconds; a value moved into range is logged.
void servingSecondsMember(const Value& serving, const char* key, int32_t& out) {
    std::string text;
    if (!stringMember(serving, key, text)) return;
    const int32_t value = decimal(text);
    out = std::max<int32_t>(0, std::min<int32_t>(value, QXDNSManager::QXServingConfig::kMaxSeconds));
    if (out != value) {
        QXLog::getInstance(0).getErrorLogStream() << "server list: serving_config " << key << " \"" << text
                                                  << "\" out of range, " << out << " used";
    }
}

// A boolean, or a text that is true exactly when it reads "true".
bool flagMember(const Value& object, const char* key, bool& out) {
    const Value* v = member(object, key);
    if (!v) return false;
    if (v->IsBool()) {
        out = v->GetBool();
        return true;
    }
    if (v->IsString()) {
        // "TRUE", "1" and "" all store false yet report the flag as present; a JSON number falls
        // through to the final return and leaves out as it was.
        out = std::string(v->GetString(), v->GetStringLength()) == "true";
        return true;
    }
    return false;
}

enum Section { kTcpResolver, kResolver, kRest, kIm, kImTls, kMonitor };

}  // namespace

// Loads the server list from the stored file (fromFile true, text is then only logged) or from
// text. Returns 303 unless the content is a JSON object holding an "msync-im" object; past that
// check, absent or mistyped keys are skipped and the code stays 0.
std::shared_ptr<QXError> QXDNSManager::parseDnsServer(const std::string& text, bool fromFile) {
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::parseDnsServer: " << text;
    std::shared_ptr<QXError> error = std::make_shared<QXError>(0, "");
    std::shared_ptr<QXZebManagerInterface> zeb = getZebManager();

    std::string content;
    if (fromFile) {
        settleStoredList();
        // The whole file: white space inside string values must survive the cache.
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        std::ifstream in(serverFilePath, std::ios::binary);
        if (in.is_open()) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        content = text;
    }

    rapidjson::Document doc;
    // Tested before any state is cleared, so unusable content leaves the hosts loaded earlier in
    // place. getDnsListFromTCPServer relies on this: after a bad list it still steps through the
    // earlier resolvers.
    if (!parseJson(doc, content) || !doc.IsObject() || !objectMember(doc, KEY_IM)) {
        error->setErrorCode(303);
        if (zeb) zeb->start();
        return error;
    }

    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        dnsConfig.reset();
    }
    // Both are written further down only when their keys are present, so without this reset a
    // value from an earlier list would linger.
    gcmEnabled = false;
    imTls = false;
    // The calls on zeb are ordered: clear here, then the switch, app id and chains as they are
    // read, and start last, on the error path too.
    if (zeb) zeb->clear();

    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        bool flag = false;
        if (flagMember(doc, KEY_DATAREPORTENABLE, flag)) dnsConfig.enableDataReport = flag;
        if (member(doc, KEY_ZEBENABLE)) {
            if (flagMember(doc, KEY_ZEBENABLE, flag)) dnsConfig.enableZeb = flag;
            if (zeb) zeb->enable(dnsConfig.enableZeb);
        }
        std::string value;
        if (stringMember(doc, KEY_ZEBAPPID, value)) {
            dnsConfig.zebAppId = value;
            if (zeb) zeb->setAppId(value);
        }
        if (stringMember(doc, KEY_DEPLOY_NAME, value)) dnsConfig.deployName = value;
        // Only the text form counts here, unlike the two flags above: a JSON true is not a string
        // and leaves gcmEnabled false.
        if (stringMember(doc, KEY_ENABLE_GCM, value)) gcmEnabled = (value == "true");
        if (stringMember(doc, KEY_FILE_VERSION, value)) dnsConfig.fileVersion = value;
    }

    const bool custom = isCustomDns();
    std::shared_ptr<QXChatConfigs> options = configManager ? configManager->getChatConfigs() : nullptr;
    // These starting values filter nothing and stay in force when there are no options. The lambda
    // captures them by reference, so it sees what is assigned before the "resolver" section is
    // read.
    bool usingHttps = true;
    bool usingHttpsOnly = false;

    // Appends the usable hosts of one section to its list in document order. It adds and never
    // clears, so the order of the calls below decides the order within a list that is fed more
    // than once. A missing section or hosts array changes nothing.
    auto section = [&](const char* key, Section which) {
        const Value* object = objectMember(doc, key);
        const Value* entries = object ? member(*object, KEY_HOSTS) : nullptr;
        if (!entries || !entries->IsArray()) return;
        QXHostType kind = which == kTcpResolver ? TCP_RESOLVER
                          : which == kResolver  ? RESOLVER
                          : which == kRest      ? REST
                          : which == kMonitor   ? MONITOR
                                                : IM;
        for (const Value& entry : entries->GetArray()) {
            if (!entry.IsObject()) continue;
            Host host;
            stringMember(entry, KEY_DOMAIN, host.domain);
            if (which != kMonitor) stringMember(entry, KEY_IP, host.ip);
            decimalMember(entry, KEY_PORT, host.port);
            // One bad name rejects the whole entry, even if the other is usable. Empty names are
            // not checked, so an entry may give just a domain or just an ip.
            if ((!host.domain.empty() && !isValidHost(host.domain, host.port)) ||
                (!host.ip.empty() && !isValidHost(host.ip, host.port))) {
                QXLog::getInstance(0).getErrorLogStream() << "server list: a host of \"" << key
                                                          << "\" skipped: unusable host or port";
                continue;
            }
            if (which != kTcpResolver) stringMember(entry, KEY_PROTOCOL, host.protocol);
            stringMember(entry, KEY_CHANNEL, host.channel);
            bool hasChain = false;
            if (which == kRest || which == kIm || which == kImTls) {
                hasChain = stringMember(entry, KEY_CHAINID, host.chainId);
            }
            if (which == kRest && hasChain && zeb) zeb->setRestChain(host.domain, host.port, decimal(host.chainId));
            if (which == kResolver || which == kRest || which == kMonitor) {
                // With usingHttpsOnly set, a host marked "http" goes; with usingHttps off, one
                // marked "https" goes. Any other protocol text passes both tests. The continue
                // keeps a dropped host out of the list, the channel mapping and the priority
                // groups alike.
                bool dropped = (usingHttpsOnly && host.protocol == "http") || (!usingHttps && host.protocol == "https");
                if (dropped) continue;
            }
            if ((which == kIm || which == kImTls) && hasChain && zeb) {
                zeb->setIMChain(host.address(), host.port, decimal(host.chainId));
            }
            dnsConfig.hosts(kind).push_back(host);
            urlChannelMapping(host);
            // Each resolver kept also serves as a TCP resolver: a copy with only the port changed
            // to kTcpResolverPort joins that list. The copy enters no priority group, since host
            // and kind below still refer to the original.
            if (which == kResolver && !custom) {
                Host copy = host;
                copy.port = kTcpResolverPort;
                dnsConfig.tcpResolverHosts.push_back(copy);
                urlChannelMapping(copy);
            }
            // -1 stands for no priority. Entries with "1", "0" and "1" make group 1 from the first
            // and third host, in that order, and group 0 from the second; text such as "high"
            // reads as 0.
            int32_t priority = -1;
            decimalMember(entry, KEY_PRIORITY, priority);
            if (priority >= 0) {
                PriorityMap& groups = dnsConfig.priorityMap(kind);
                std::lock_guard<std::recursive_mutex> lock(groups.mutex());
                auto it = groups.find(priority);
                if (it != groups.end()) {
                    it->second.push_back(host);
                } else {
                    HostList group;
                    group.push_back(host);
                    groups.insert({priority, std::move(group)});
                }
            }
        }
    };

    // Without custom DNS the TCP resolver list is built in three steps, and their order is the
    // list's order: its own section, the copies made while reading "resolver", then the two
    // addresses from the settings. Custom DNS skips all three.
    if (!custom) section(KEY_TCP_RESOLVER, kTcpResolver);
    if (options) {
        usingHttps = options->usingHttps.load();
        usingHttpsOnly = options->usingHttpsOnly.load();
    }
    section(KEY_RESOLVER, kResolver);
    if (!custom) {
        const Settings config = settings();
        for (const std::string& ip : {config.resolverIp1, config.resolverIp2}) {
            Host builtin;
            builtin.domain = config.resolverDomain;
            builtin.ip = ip;
            builtin.port = config.tcpResolverPort;
            dnsConfig.tcpResolverHosts.push_back(builtin);
        }
    }
    section(KEY_REST, kRest);
    section(KEY_IM, kIm);
    // Must follow the "msync-im" section, because TLS hosts replace the plain ones instead of
    // joining them. imTls becomes true only if at least one TLS host was usable.
    if (const Value* tls = objectMember(doc, KEY_IM_TLS)) {
        dnsConfig.imHosts.clear();
        const Value* entries = member(*tls, KEY_HOSTS);
        if (entries && entries->IsArray()) {
            section(KEY_IM_TLS, kImTls);
            imTls = !dnsConfig.imHosts.empty();
        }
    }
    section(KEY_MONITOR, kMonitor);

    servingConfig.reset();
    if (const Value* serving = objectMember(doc, KEY_SERVING_CONFIG)) {
        int32_t type = 0;
        // 180 applies when the object is there but lacks that key. Collecting into locals keeps
        // the lock to three assignments, so a reader holding it sees them change together.
        int32_t delay = 180;
        int32_t idle = 180;
        decimalMember(*serving, KEY_SERVING_TYPE, type);
        servingSecondsMember(*serving, KEY_DELAY_SECONDS, delay);
        servingSecondsMember(*serving, KEY_IDLE_SECONDS, idle);
        std::lock_guard<std::recursive_mutex> lock(servingConfig.mutex);
        servingConfig.servingType = type;
        servingConfig.delaySeconds = delay;
        servingConfig.idleSeconds = idle;
    }

    // A list without this object leaves the heartbeat values untouched, whereas the serving
    // settings above are reset either way.
    if (const Value* heartbeat = objectMember(doc, KEY_HEART_BEAT)) {
        std::lock_guard<std::recursive_mutex> lock(heartbeatConfig.mutex);
        heartbeatConfig.resetToListDefaults();
        const Value* mobile = objectMember(*heartbeat, KEY_MOBILE_INTERVAL);
        const Value* wifi = objectMember(*heartbeat, KEY_WIFI_INTERVAL);
        if (mobile) {
            decimalMember(*mobile, KEY_DEFAULT_INTERVAL, heartbeatConfig.mobileDefaultInterval);
            decimalMember(*mobile, KEY_MIN_INTERVAL, heartbeatConfig.mobileMinInterval);
            decimalMember(*mobile, KEY_MAX_INTERVAL, heartbeatConfig.mobileMaxInterval);
        }
        if (wifi) {
            decimalMember(*wifi, KEY_DEFAULT_INTERVAL, heartbeatConfig.wifiDefaultInterval);
            decimalMember(*wifi, KEY_MIN_INTERVAL, heartbeatConfig.wifiMinInterval);
            decimalMember(*wifi, KEY_MAX_INTERVAL, heartbeatConfig.wifiMaxInterval);
        }
        // One of the two objects alone still has its intervals read, but does not count as
        // configured.
        heartbeatConfig.configured = mobile && wifi;
    }

    if (const Value* ext = objectMember(doc, KEY_EXT_CONFIG)) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        stringMember(*ext, KEY_EXT_GAODE_DISCOVER_KEY, extDiscoverKey);
        stringMember(*ext, KEY_EXT_GAODE_LOCATION_KEY, extLocationKey);
    }

    if (zeb) zeb->start();
    return error;
}

}  // namespace quorvix

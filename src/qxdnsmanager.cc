#include "src/qxdnsmanager.h"

#include <climits>

#include "src/qxchatconfigs.h"
#include "src/qxconfigmanager.h"
#include "src/qxconstants.h"
#include "src/utils/qxlog.h"

namespace quorvix {

namespace {

std::string lower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::shared_ptr<QXError> result(int code) { return std::make_shared<QXError>(code); }

// Value of the leading decimal digits, 0 when there are none; clamps at INT_MAX.
int32_t leadingNumber(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

std::string QXDNSManager::Host::getProtocol() const {
    return lower(protocol).find("http") != std::string::npos ? protocol : "http";
}

std::string QXDNSManager::Host::toUrl() const {
    std::string url = getProtocol() + "://" + address();
    if (port != -1) url += ":" + std::to_string(port);
    return url;
}

QXDNSManager::QXDNSManager(QXConfigManager* configManager, std::shared_ptr<QXAPClientManagerInterface> apClient)
    : mConfigManager(configManager), mApClient(std::move(apClient)) {}

bool QXDNSManager::dnsEnabled() const {
    std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    std::shared_ptr<QXChatPrivateConfigs> priv = options ? options->privateConfigs() : nullptr;
    return priv ? priv->enableDnsConfig.load() : true;
}

int32_t QXDNSManager::servingType() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mServingConfig.servingType;
}

void QXDNSManager::setServingType(int32_t type) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mServingConfig.servingType = type;
}

std::shared_ptr<QXError> QXDNSManager::getHostWithPriority(int priority, QXHostType kind, Host& out, bool refresh) {
    (void)refresh;
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getHostWithPriority, priority: " << priority
                                              << " : type: " << static_cast<int>(kind);
    std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (!options || !options->privateConfigs()) {
        QXLog::getInstance(0).getErrorLogStream() << "QXDNSManager::getCurrentHost: has parameters are null";
        return result(1);
    }
    if (!options->privateConfigs()->enableDnsConfig.load()) return getPrivateHost(kind, out);
    if (servingType() == 2) {
        QXLog::getInstance(0).getErrorLogStream() << "QXDNSManager::getCurrentHost: Serving is disabled";
        return result(305);
    }
    // No server list has been fetched in this form.
    return result(304);
}

std::shared_ptr<QXError> QXDNSManager::getHttpsHostWithPriority(Host& out, int priority, bool refresh) {
    (void)priority;
    (void)refresh;
    if (dnsEnabled()) return result(304);
    Host host;
    std::shared_ptr<QXError> error = getPrivateHost(REST, host);
    if (error->mErrorCode == 0) {
        out = host;
        return error;
    }
    QXLog::getInstance(0).getDebugLogStream() << "QXDNSManager::getHttpsRestHost error";
    return result(1);
}

std::shared_ptr<QXError> QXDNSManager::getPrivateHost(QXHostType kind, Host& out) {
    std::shared_ptr<QXChatConfigs> options = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    std::shared_ptr<QXChatPrivateConfigs> priv = options ? options->privateConfigs() : nullptr;
    if (!priv) return result(304);

    switch (kind) {
        case RESOLVER:
            out.ip = priv->resolverServer();
            break;
        case IM:
            out.ip = priv->chatServer();
            out.port = priv->chatPort.load();
            break;
        case REST: {
            std::string text = priv->restServer();
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            bool reuse = !mPrivateRestHost.ip.empty() && mPrivateRestHost.toUrl().find(text) != std::string::npos;
            if (!reuse) {
                mPrivateRestHost = Host();
                std::string rest = text;
                if (rest.compare(0, 8, "https://") == 0) {
                    mPrivateRestHost.protocol = "https";
                    rest = rest.substr(8);
                } else if (rest.compare(0, 7, "http://") == 0) {
                    mPrivateRestHost.protocol = "http";
                    rest = rest.substr(7);
                }
                size_t colon = rest.find(':');
                if (colon == std::string::npos) {
                    mPrivateRestHost.ip = rest;
                } else if (rest.find(':', colon + 1) == std::string::npos) {
                    mPrivateRestHost.ip = rest.substr(0, colon);
                    mPrivateRestHost.port = leadingNumber(rest.substr(colon + 1));
                }
            }
            out.ip = mPrivateRestHost.ip;
            out.protocol = mPrivateRestHost.protocol;
            out.port = mPrivateRestHost.port;
            break;
        }
        case TCP_RESOLVER:
        case MONITOR:
            break;
    }
    return result(out.address().empty() ? 304 : 0);
}

void QXDNSManager::clearDnsConfig() {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mServingConfig = QXServingConfig();
        mValidBefore = -1;
    }
    if (mConfigManager) mConfigManager->setConfig(KEY_DNS_TIME, std::string("-1"));
}

std::string QXDNSManager::getUrlChannel(std::string& url) {
    (void)url;
    return "";
}

std::string QXDNSManager::url_encode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

}  // namespace quorvix

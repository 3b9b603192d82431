#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/connectionerror.h"

namespace quorvix {
namespace protocol {

class ConnectionBase;

// What a TLS handshake settled on, for listeners that want to look at it.
struct CertInfo {
    int status = 0;
    bool chain = false;
    std::string issuer;
    std::string server;
    int64_t dateFrom = 0;
    int64_t dateTo = 0;
    std::string protocol;
    std::string cipher;
};

// The protocol client tells its owner (the session manager) about the link through this.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void onConnect(const std::string& reason) = 0;
    virtual void onDisconnect(ConnectionError reason) = 0;
    virtual bool onTLSConnect(const CertInfo& info) = 0;
    virtual void onPong() = 0;
    virtual void onRedirect(const std::string& host, int port) = 0;
    virtual bool onVerifyServerCert(const std::vector<std::string>& derCertificates) = 0;
};

// A connection reports its events to its owner through this.
class ConnectionDataHandler {
public:
    virtual ~ConnectionDataHandler() = default;
    virtual void handleReceivedData(const ConnectionBase* connection, const std::string& bytes) = 0;
    virtual void handleConnect(const ConnectionBase* connection) = 0;
    virtual void handleDisconnect(const ConnectionBase* connection, ConnectionError reason) = 0;
    virtual bool handleVerifyServerCert(const std::vector<std::string>& derCertificates) = 0;
};

}  // namespace protocol
}  // namespace quorvix

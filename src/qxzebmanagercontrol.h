#pragma once

#include <string>

#include "protocol/qxzebmanagerinterface.h"

namespace quorvix {

// What the server list tells the acceleration manager: its switch, app id and
// the acceleration chains of REST and message-sync hosts. The manager in the
// process-wide slot is told only when it offers this interface.
class QXZebManagerControl : public QXZebManagerInterface {
public:
    ~QXZebManagerControl() override = default;

    // Empties the REST and message-sync chain maps.
    virtual void clear() = 0;
    virtual void enable(bool enable) = 0;
    virtual void setAppId(const std::string& appId) = 0;
    // Records host:port -> chainId when host is non-empty and port, chainId >= 1;
    // an existing entry is kept.
    virtual void setRestChain(const std::string& host, int port, int chainId) = 0;
    virtual void setIMChain(const std::string& host, int port, int chainId) = 0;
    // Starts or stops the proxy service as the switch and app id say.
    virtual void start() = 0;
};

}  // namespace quorvix

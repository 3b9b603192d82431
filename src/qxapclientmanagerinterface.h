#pragma once

#include <string>

namespace quorvix {

// Hears the access-point client manager. Every callback but the destructor has
// an empty default, so listeners override only what they need.
class QXAPClientListener {
public:
    virtual ~QXAPClientListener() = default;
    // The server list text the access point returned; called on the manager's thread.
    virtual void onReceiveDNSConfig(const std::string& conf) { (void)conf; }
    virtual void onArgusConnect() {}
    virtual void onArgusDisconnect() {}
    virtual void onArgusReceiveResponse(const int& code) { (void)code; }
    virtual void onArgusReceiveOption(int option, int value) {
        (void)option;
        (void)value;
    }
};

// The core's access-point client manager as the other managers see it.
class QXAPClientManagerInterface {
public:
    virtual ~QXAPClientManagerInterface() = default;
    // Adds the listener once; a second add of the same listener changes nothing.
    virtual void addListener(QXAPClientListener* listener) = 0;
    virtual void enableDataReport(bool enable) = 0;
    virtual void removeListener(QXAPClientListener* listener) = 0;
    // Asks the access point for the server list and returns at once; the answer
    // reaches the listeners' onReceiveDNSConfig.
    virtual void sendConfRequest() = 0;
};

}  // namespace quorvix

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
    // The reporting link acknowledged the record of this sequence number.
    virtual void onArgusReceiveResponse(const int& seq) { (void)seq; }
    virtual void onArgusReceiveOption(int option, int value) {
        (void)option;
        (void)value;
    }
};

// The core's access-point client manager as the other managers see it.
class QXAPClientManagerInterface {
public:
    virtual ~QXAPClientManagerInterface() = default;
    // Brings the engine side up for the app key and region, then asks for the server list.
    virtual int init(const std::string& appKey, const std::string& region) = 0;
    // Sends one report record over the reporting link; -1 while the link is not connected.
    virtual int sendDataReport(const std::string& data, int seq) = 0;
    virtual void enableDataReport(bool enable) = 0;
    // Adds the listener once; a second add of the same listener changes nothing.
    virtual void addListener(QXAPClientListener* listener) = 0;
    virtual void removeListener(QXAPClientListener* listener) = 0;
    // Asks the access point for the server list and returns at once; the answer
    // reaches the listeners' onReceiveDNSConfig.
    virtual int sendConfRequest() = 0;
    // Releases the reporting link and the access-point client.
    virtual void clear() = 0;
};

}  // namespace quorvix

#pragma once

#include <string>

#include "protocol/connectionerror.h"

namespace quorvix {
namespace protocol {

class SyncDL;
class UnreadDL;
class Notice;
class Provision;

// Receives what the frame parser cut out of the byte stream. The wrappers live only
// for the call: copy what you keep.
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual void handleSync(const SyncDL& sync) = 0;
    virtual void handleUnread(const UnreadDL& unread) = 0;
    virtual void handleNotice(const Notice& notice) = 0;
    virtual void handleProvision(const Provision& provision) = 0;
    // The parser stops handling the buffered bytes after this call: the link is over.
    virtual void handleParseFailure(ConnectionError reason) = 0;
    virtual void handleDebugString(const std::string& text) = 0;
};

}  // namespace protocol
}  // namespace quorvix

#pragma once

#include <string>

#include "protocol/messagebody.h"
#include "protocol/meta.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// A sync unit of namespace CHAT carrying a chat body. The payload is a snapshot of the
// body's encoding, taken when the body is handed over.
class Message : public Meta {
public:
    // A received unit. Only a CHAT unit whose payload decodes gets a body.
    explicit Message(const quorvix::pb::Meta& meta);
    // A unit for sending; takes ownership of `body` (may be null). An `id` of 0 keeps the
    // freshly generated one.
    Message(const JID& to, MessageBody* body, unsigned long long id);
    ~Message() override;

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    void setMessageId(unsigned long long id);
    unsigned long long messageId() const;

    // Takes ownership. Replacing a body deletes the old one; passing the held body again
    // re-encodes the payload.
    void setMessageBody(MessageBody* body);
    // Sets the held body's `meta` bytes; the payload is not re-encoded.
    void setMessageBodyMeta(const std::string& bytes);
    // Owned by the message; null when the unit carries no parsed body.
    MessageBody* messageBody() const { return body_; }

    std::string payloadToString() override;

private:
    MessageBody* body_;
};

}  // namespace protocol
}  // namespace quorvix

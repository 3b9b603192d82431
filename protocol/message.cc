/*
 * Keeps a decoded chat body beside the encoded payload of its Meta base: received units are
 * decoded from payload to body, units for sending are encoded from body to payload.
 */
#include "protocol/message.h"

namespace quorvix {
namespace protocol {

Message::Message(const quorvix::pb::Meta& meta) : Meta(meta), body_(nullptr) {
    if (nameSpace() != CHAT) return;
    body_ = new MessageBody();
    // A payload that fails to decode leaves the body null, just like a unit of another namespace.
    if (!body_->parseFromString(payload())) {
        delete body_;
        body_ = nullptr;
    }
}

Message::Message(const JID& to, MessageBody* body, unsigned long long id) : Meta(CHAT), body_(body) {
    if (id != 0) setMetaId(id);
    setTo(to);
    if (body_ != nullptr) setPayload(body_->serialize2String());
}

Message::~Message() { delete body_; }

void Message::setMessageId(unsigned long long id) { setMetaId(id); }

unsigned long long Message::messageId() const { return metaId(); }

// Passing null drops a held body and clears its payload; with no body held, the payload stays
// untouched.
void Message::setMessageBody(MessageBody* body) {
    if (body_ != nullptr && body_ != body) {
        delete body_;
        clearPayload();
    }
    body_ = body;
    if (body_ != nullptr) setPayload(body_->serialize2String());
}

void Message::setMessageBodyMeta(const std::string& bytes) {
    if (body_ != nullptr) body_->setMeta(bytes);
}

std::string Message::payloadToString() { return body_ != nullptr ? body_->toString() : std::string(); }

}  // namespace protocol
}  // namespace quorvix

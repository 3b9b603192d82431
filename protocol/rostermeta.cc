/*
 * Ties a sync unit to an owned roster body, decoding a received payload into a body or encoding a
 * given body into the payload. Later edits through rosterBody() reach the payload only after
 * another setRosterBody().
 */
#include "protocol/rostermeta.h"

namespace quorvix {
namespace protocol {

namespace {

// Roster operations are addressed to the service itself.
JID serverAddress() {
    JID server{std::string()};
    server.setDomain(kDefaultChatDomain);
    return server;
}

}  // namespace

RosterMeta::RosterMeta(const quorvix::pb::Meta& meta) : Meta(meta), body_(nullptr), server_(serverAddress()) {
    if (nameSpace() != ROSTER) return;
    body_ = new RosterBody();
    if (!body_->parseFromString(payload())) {
        // A partly decoded body is dropped, so a null body also stands for a damaged payload.
        delete body_;
        body_ = nullptr;
    }
}

RosterMeta::RosterMeta(const std::vector<JID>& tos, RosterBody* body)
    : Meta(ROSTER), body_(body), server_(serverAddress()) {
    setTo(server_);
    if (body_ == nullptr) return;
    // Recipients go in before the encoding, or the payload would lack them.
    for (const JID& to : tos) body_->addTo(to);
    setPayload(body_->serialize2String());
}

RosterMeta::~RosterMeta() { delete body_; }

void RosterMeta::setRosterId(uint64_t id) { setMetaId(id); }

uint64_t RosterMeta::rosterId() const { return metaId(); }

void RosterMeta::setRosterBody(RosterBody* body) {
    // Passing the held body again must not delete it.
    if (body_ != nullptr && body_ != body) {
        delete body_;
        clearPayload();
    }
    body_ = body;
    if (body_ != nullptr) setPayload(body_->serialize2String());
}

std::string RosterMeta::payloadToString() { return body_ != nullptr ? body_->toString() : std::string(); }

}  // namespace protocol
}  // namespace quorvix

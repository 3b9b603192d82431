#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/meta.h"
#include "protocol/rosterbody.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// A sync unit of namespace ROSTER carrying a roster body, addressed to the service.
// The payload is a snapshot of the body's encoding, taken when the body is handed over.
class RosterMeta : public Meta {
public:
    // A received unit. Only a ROSTER unit whose payload decodes gets a body.
    explicit RosterMeta(const quorvix::pb::Meta& meta);
    // Takes ownership of `body` (may be null); each of `tos` is added to it.
    RosterMeta(const std::vector<JID>& tos, RosterBody* body);
    ~RosterMeta() override;

    RosterMeta(const RosterMeta&) = delete;
    RosterMeta& operator=(const RosterMeta&) = delete;

    void setRosterId(uint64_t id);
    uint64_t rosterId() const;

    // Takes ownership. Replacing a body deletes the old one; passing the held body again
    // re-encodes the payload.
    void setRosterBody(RosterBody* body);
    RosterBody* rosterBody() const { return body_; }

    std::string payloadToString() override;

private:
    RosterBody* body_;
    JID server_;
};

}  // namespace protocol
}  // namespace quorvix

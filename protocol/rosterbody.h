#pragma once

#include <string>
#include <vector>

#include "protocol/basenode.h"
#include "protocol/generated/rosterbody.pb.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// One operation on the contact or block list. The recipient list mirrors the `to` field.
class RosterBody : public BaseNode {
public:
    enum Operation {
        GET_ROSTER = 0,
        GET_BLACKLIST = 1,
        ADD = 2,
        REMOVE = 3,
        ACCEPT = 4,
        DECLINE = 5,
        BAN = 6,
        ALLOW = 7,
        REMOTE_ACCEPT = 8,
        REMOTE_DECLINE = 9,
    };

    class Status {
    public:
        explicit Status(const quorvix::pb::RosterBody_Status& status);
        Status(const Status&) = delete;
        Status& operator=(const Status&) = delete;
        virtual ~Status();

        // `error_code`, -1 when absent.
        int statusCode() const;
        std::string description() const;

    private:
        quorvix::pb::RosterBody_Status* pb_;
    };

    RosterBody();
    explicit RosterBody(const quorvix::pb::RosterBody& body);
    ~RosterBody() override;

    RosterBody(const RosterBody&) = delete;
    RosterBody& operator=(const RosterBody&) = delete;

    void setOperation(Operation op);
    // `operation`, -1 when absent.
    int operation() const;
    void setFrom(const JID& from);
    JID from() const;
    void addTo(const JID& to);
    const std::vector<JID>& to() const { return tos_; }
    // Stores the text even when empty.
    void setReasone(const std::string& reason);
    std::string reason() const;
    void setRosterVersion(const std::string& version);
    std::string rosterVersion() const;
    void setBiDirection(bool biDirection);
    bool biDirection() const;
    // Null unless the body was copied or decoded with a status.
    const Status* status() const { return status_; }

    // On success the body holds the decoded message and its wrappers. On failure the recipient
    // list and status wrapper stay; the schema message keeps what was read before the error.
    bool parseFromString(const std::string& bytes);
    std::string serialize2String() const;
    // Heap copy of the schema message; the caller owns it.
    quorvix::pb::RosterBody* clone() const;

    std::string toString() override;

private:
    void buildWrappers();

    quorvix::pb::RosterBody* pb_;
    std::vector<JID> tos_;
    Status* status_;
};

}  // namespace protocol
}  // namespace quorvix

#pragma once

#include <string>
#include <vector>

#include "protocol/basenode.h"
#include "protocol/generated/mucbody.pb.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// One operation on a group, chat room or thread. The recipient list mirrors the `to` field.
class MUCBody : public BaseNode {
public:
    enum Operation {
        CREATE = 0,
        DESTROY = 1,
        JOIN = 2,
        LEAVE = 3,
        APPLY = 4,
        APPLY_ACCEPT = 5,
        APPLY_DECLINE = 6,
        INVITE = 7,
        INVITE_ACCEPT = 8,
        INVITE_DECLINE = 9,
        KICK = 10,
        GET_BLACKLIST = 11,
        BAN = 12,
        ALLOW = 13,
        UPDATE = 14,
        BLOCK = 15,
        UNBLOCK = 16,
        PRESENCE = 17,
        ABSENCE = 18,
        DIRECT_JOINED = 19,
        ASSIGN_OWNER = 20,
        ADD_ADMIN = 21,
        REMOVE_ADMIN = 22,
        ADD_MUTE = 23,
        REMOVE_MUTE = 24,
        UPDATE_ANNOUNCEMENT = 25,
        DELETE_ANNOUNCEMENT = 26,
        UPLOAD_FILE = 27,
        DELETE_FILE = 28,
        ADD_USER_WHITE_LIST = 29,
        REMOVE_USER_WHITE_LIST = 30,
        BAN_GROUP = 31,
        REMOVE_BAN_GROUP = 32,
        THREAD_CREATE = 33,
        THREAD_DESTROY = 34,
        THREAD_JOIN = 35,
        THREAD_LEAVE = 36,
        THREAD_KICK = 37,
        THREAD_UPDATE = 38,
        THREAD_PRESENCE = 39,
        THREAD_ABSENCE = 40,
        DISABLE_GROUP = 41,
        ABLE_GROUP = 42,
    };

    // The group's settings; write-only, the body's `setting` field is read through pb().
    class Setting {
    public:
        enum Type {
            PRIVATE_OWNER_INVITE = 0,
            PRIVATE_MEMBER_INVITE = 1,
            PUBLIC_JOIN_APPROVAL = 2,
            PUBLIC_JOIN_OPEN = 3,
            PUBLIC_ANONYMOUS = 4,
        };

        Setting();
        explicit Setting(const quorvix::pb::MUCBody_Setting& setting);
        Setting(const Setting& other);
        Setting& operator=(const Setting& other);
        virtual ~Setting();

        void setName(const std::string& name);
        void setDesc(const std::string& desc);
        void setType(Type type);
        // Values not above 0 store 1.
        void setMaxUsers(int maxUsers);
        void setOwner(const std::string& owner);
        // Heap copy of the schema message; the caller owns it.
        quorvix::pb::MUCBody_Setting* clone() const;

    private:
        quorvix::pb::MUCBody_Setting* pb_;
    };

    class Status {
    public:
        explicit Status(const quorvix::pb::MUCBody_Status& status);
        Status(const Status&) = delete;
        Status& operator=(const Status&) = delete;
        virtual ~Status();

        // `error_code`, -1 when absent.
        int statusCode() const;
        std::string description() const;

    private:
        quorvix::pb::MUCBody_Status* pb_;
    };

    MUCBody();
    explicit MUCBody(const quorvix::pb::MUCBody& body);
    explicit MUCBody(const JID& muc);
    MUCBody(const JID& muc, Operation op, const JID& from, const std::vector<JID>* tos,
            const std::string& reason, const Setting* setting);
    MUCBody(const JID& muc, Operation op, const JID& from, const JID* to, const std::string& reason);
    ~MUCBody() override;

    MUCBody(const MUCBody&) = delete;
    MUCBody& operator=(const MUCBody&) = delete;

    void setOperation(Operation op);
    // `operation`, -1 when absent.
    int operation() const;
    void setFrom(const JID& from);
    JID from() const;
    void addTo(const JID& to);
    const std::vector<JID*>& tos() const { return tos_; }
    void clearTo();
    // An empty text leaves the field absent.
    void setReason(const std::string& reason);
    std::string reason() const;
    void setSeting(const Setting& setting);
    void setMucJid(const JID& muc);
    JID mucJid() const;
    void setMucParentId(const JID& parent);
    JID mucParentId() const;
    // An empty text leaves the field absent.
    void setMucName(const std::string& name);
    std::string mucName() const;
    void setIsChatroom();
    bool isChatroom() const;
    void setIsThread();
    bool isThread() const;
    // Null unless the body was copied or decoded with a status.
    const Status* status() const { return status_; }

    // On success the body holds the decoded message and its wrappers. On failure the recipient
    // list and status wrapper stay; the schema message keeps what was read before the error.
    bool parseFromString(const std::string& bytes);
    std::string serialize2String() const;
    // Heap copy of the schema message; the caller owns it.
    quorvix::pb::MUCBody* clone() const;
    const quorvix::pb::MUCBody& pb() const { return *pb_; }

    std::string toString() override;

private:
    void buildWrappers();
    void clearWrappers();

    quorvix::pb::MUCBody* pb_;
    std::vector<JID*> tos_;
    Status* status_;
};

}  // namespace protocol
}  // namespace quorvix

#pragma once

#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/messagebody.pb.h"

namespace quorvix {
namespace protocol {

// Per-message options of a chat body (group read acknowledgements).
class MessageConfig : public BaseNode {
public:
    MessageConfig();
    explicit MessageConfig(const quorvix::pb::MessageBody_MessageConfig& config);
    ~MessageConfig() override;

    MessageConfig(const MessageConfig&) = delete;
    MessageConfig& operator=(const MessageConfig&) = delete;

    bool parseFromString(const std::string& bytes);

    void setAllowGroupAck(bool allow);
    bool allowGroupAck() const;

    std::string serialize2String() const;
    // Heap copy of the schema message; the caller owns it.
    quorvix::pb::MessageBody_MessageConfig* clone() const;
    const quorvix::pb::MessageBody_MessageConfig& pb() const { return *pb_; }

    std::string toString() override;

private:
    quorvix::pb::MessageBody_MessageConfig* pb_;
};

}  // namespace protocol
}  // namespace quorvix

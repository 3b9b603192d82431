/*
 * Wraps the options message of a chat body: MessageBody builds one from a decoded message or on
 * first use, changes it through the setter and puts a clone() back into its own schema message.
 */
#include "protocol/messageconfig.h"

namespace quorvix {
namespace protocol {

MessageConfig::MessageConfig() : pb_(new quorvix::pb::MessageBody_MessageConfig()) {}

MessageConfig::MessageConfig(const quorvix::pb::MessageBody_MessageConfig& config)
    : pb_(new quorvix::pb::MessageBody_MessageConfig(config)) {}

MessageConfig::~MessageConfig() { delete pb_; }

bool MessageConfig::parseFromString(const std::string& bytes) { return pb_->ParseFromString(bytes); }

void MessageConfig::setAllowGroupAck(bool allow) { pb_->set_allow_group_ack(allow); }

bool MessageConfig::allowGroupAck() const { return pb_->allow_group_ack(); }

std::string MessageConfig::serialize2String() const { return pb_->SerializeAsString(); }

quorvix::pb::MessageBody_MessageConfig* MessageConfig::clone() const {
    return new quorvix::pb::MessageBody_MessageConfig(*pb_);
}

std::string MessageConfig::toString() {
    startObj();
    // Checked for presence, so an option set to false is printed while one never set leaves an
    // empty object.
    if (pb_->has_allow_group_ack()) {
        setProperty("allow_group_ack");
        setValue(pb_->allow_group_ack());
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix

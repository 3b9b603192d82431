/*
 * Wraps one generated protobuf record that the object allocates at construction and deletes at the
 * end. Values enter through the setters or by parsing bytes, and leave through the getters, as
 * payload bytes or as text. The text form and operation() respect presence, while the other
 * getters give the protobuf default for an absent field.
 */
#include "protocol/statisticsbody.h"

#include <cassert>

namespace quorvix {
namespace protocol {

StatisticsBody::StatisticsBody() : pb_(new quorvix::pb::StatisticsBody()) {}

StatisticsBody::StatisticsBody(const quorvix::pb::StatisticsBody& body)
    : pb_(new quorvix::pb::StatisticsBody(body)) {}

StatisticsBody::StatisticsBody(const std::string& bytes) : pb_(new quorvix::pb::StatisticsBody()) {
    pb_->ParseFromString(bytes);
}

StatisticsBody::~StatisticsBody() { delete pb_; }

// Parsing replaces the whole record, so values set earlier are lost even when the result is false.
bool StatisticsBody::parseFromString(const std::string& bytes) { return pb_->ParseFromString(bytes); }

int StatisticsBody::operation() const {
    return pb_->has_operation() ? static_cast<int>(pb_->operation()) : -1;
}

void StatisticsBody::setOperation(Operation op) {
    // Active only without NDEBUG, so callers must pass a declared enumerator themselves.
    assert(quorvix::pb::StatisticsBody_Operation_IsValid(op));
    pb_->set_operation(static_cast<quorvix::pb::StatisticsBody_Operation>(op));
}

unsigned int StatisticsBody::imTime() const { return pb_->im_time(); }

// 4294967297 (2^32 + 1) is stored as 1.
void StatisticsBody::setImTime(int64_t time) { pb_->set_im_time(static_cast<uint32_t>(time)); }

unsigned int StatisticsBody::chatTime() const { return pb_->chat_time(); }

void StatisticsBody::setChatTime(int64_t time) { pb_->set_chat_time(static_cast<uint32_t>(time)); }

void StatisticsBody::setLocation(const std::string& location) { pb_->set_location(location); }

std::string StatisticsBody::getLocation() const { return pb_->location(); }

std::string StatisticsBody::serialize2String() const { return pb_->SerializeAsString(); }

std::string StatisticsBody::toString() {
    // An absent field writes nothing, which keeps it apart from a present 0.
    auto number = [this](const char* name, bool present, QXInt64 value) {
        if (!present) return;
        setProperty(name);
        setValue(value);
    };
    startObj();
    number("operation", pb_->has_operation(), pb_->operation());
    number("os", pb_->has_os(), pb_->os());
    if (pb_->has_version()) {
        setProperty("version");
        setValue(pb_->version());
    }
    number("network", pb_->has_network(), pb_->network());
    number("im_time", pb_->has_im_time(), pb_->im_time());
    number("chat_time", pb_->has_chat_time(), pb_->chat_time());
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix

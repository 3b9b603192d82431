/*
 * Wraps an owned schema message for one roster operation, together with two things derived from
 * it: the recipient list and the status wrapper. buildWrappers() fills both after a copy or a
 * successful decode, and addTo() extends message and list side by side. The other setters touch
 * the message only, which is what gets serialized.
 */
#include "protocol/rosterbody.h"

#include <cassert>

namespace quorvix {
namespace protocol {

namespace {

// Indexed by the Operation value, so the order must match the enum, and the range check in
// toString() must change along with the table.
const char* const kOperationNames[] = {"GET_ROSTER",    "GET_BLACKLIST", "ADD", "REMOVE",
                                       "ACCEPT",        "DECLINE",       "BAN", "ALLOW",
                                       "REMOTE_ACCEPT", "REMOTE_DECLINE"};

}  // namespace

// Holds its own copy, so the wrapper does not depend on the body's message, which may be parsed
// over.
RosterBody::Status::Status(const quorvix::pb::RosterBody_Status& status)
    : pb_(new quorvix::pb::RosterBody_Status(status)) {}

RosterBody::Status::~Status() { delete pb_; }

int RosterBody::Status::statusCode() const {
    return pb_->has_error_code() ? static_cast<int>(pb_->error_code()) : -1;
}

std::string RosterBody::Status::description() const { return pb_->description(); }

RosterBody::RosterBody() : pb_(new quorvix::pb::RosterBody()), status_(nullptr) {}

RosterBody::RosterBody(const quorvix::pb::RosterBody& body)
    : pb_(new quorvix::pb::RosterBody(body)), status_(nullptr) {
    buildWrappers();
}

RosterBody::~RosterBody() {
    delete status_;
    delete pb_;
}

// Appends to tos_ and overwrites status_ without freeing it, so callers must start with an empty
// list and a null status.
void RosterBody::buildWrappers() {
    for (const auto& to : pb_->to()) tos_.emplace_back(to);
    if (pb_->has_status()) status_ = new Status(pb_->status());
}

void RosterBody::setOperation(Operation op) {
    assert(quorvix::pb::RosterBody_Operation_IsValid(op));
    pb_->set_operation(static_cast<quorvix::pb::RosterBody_Operation>(op));
}

int RosterBody::operation() const { return pb_->has_operation() ? static_cast<int>(pb_->operation()) : -1; }

void RosterBody::setFrom(const JID& from) { pb_->mutable_from()->CopyFrom(from.pb()); }

JID RosterBody::from() const { return JID(pb_->from()); }

void RosterBody::addTo(const JID& to) {
    // Both are needed: the message is what gets sent, while to() and toString() read the list.
    pb_->add_to()->CopyFrom(to.pb());
    tos_.push_back(to);
}

void RosterBody::setReasone(const std::string& reason) { pb_->set_reason(reason); }

std::string RosterBody::reason() const { return pb_->reason(); }

void RosterBody::setRosterVersion(const std::string& version) { pb_->set_roster_ver(version); }

std::string RosterBody::rosterVersion() const { return pb_->roster_ver(); }

void RosterBody::setBiDirection(bool biDirection) { pb_->set_bi_direction(biDirection); }

bool RosterBody::biDirection() const { return pb_->bi_direction(); }

bool RosterBody::parseFromString(const std::string& bytes) {
    // A failed decode keeps what was read before the damage, so the debug text can show it;
    // the recipient list and the status wrapper stay as they were.
    if (!pb_->ParseFromString(bytes)) return false;
    // Without the clear, decoding two bodies with one recipient each would leave two in the list.
    tos_.clear();
    delete status_;
    // buildWrappers() sets the pointer only when a status is present, so otherwise it would keep
    // pointing at the deleted wrapper.
    status_ = nullptr;
    buildWrappers();
    return true;
}

std::string RosterBody::serialize2String() const { return pb_->SerializeAsString(); }

quorvix::pb::RosterBody* RosterBody::clone() const { return new quorvix::pb::RosterBody(*pb_); }

std::string RosterBody::toString() {
    startObj();
    if (pb_->has_operation()) {
        setProperty("operation");
        int op = static_cast<int>(pb_->operation());
        // Keeps the index inside the name table: 2 is written as ADD, while a value such as 10
        // would be written as a number.
        if (op >= 0 && op <= 9) {
            setValue(kOperationNames[op]);
        } else {
            setValue(static_cast<QXInt64>(op));
        }
    }
    if (pb_->has_status()) {
        setProperty("status");
        setStatusValue(pb_->status());
    }
    if (pb_->has_from()) {
        setProperty("from");
        setValue(JID(pb_->from()).toString());
    }
    // Reads the list, not the message, so after a failed decode the text still shows the earlier
    // recipients.
    if (!tos_.empty()) {
        setProperty("tos");
        startArray();
        for (JID& to : tos_) setValue(to.toString());
        endArray();
    }
    if (pb_->has_reason()) {
        setProperty("reason");
        setValue(pb_->reason());
    }
    if (pb_->has_roster_ver()) {
        setProperty("roster_ver");
        setValue(pb_->roster_ver());
    }
    if (pb_->has_bi_direction()) {
        setProperty("bi_direction");
        setValue(static_cast<QXInt64>(pb_->bi_direction() ? 1 : 0));
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix

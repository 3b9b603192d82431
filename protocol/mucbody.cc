/*
 * Wraps the schema message for one operation on a group, room or thread, with setters to build it,
 * a parser to load received bytes and a debug rendering. The schema message is what gets
 * serialized; the recipient objects and the status object are kept beside it as heap wrappers that
 * the body owns. Copying in a message or decoding one rebuilds those wrappers, and recipient
 * changes go to both sides. The debug text takes recipients from the wrappers and the other fields
 * from the schema message.
 */
#include "protocol/mucbody.h"

#include <cassert>
#include <utility>

namespace quorvix {
namespace protocol {

namespace {

// Names rendered in debug text; the thread operations (33 to 40) print as numbers.
const char* const kOperationNames[] = {"CREATE",
                                       "DESTROY",
                                       "JOIN",
                                       "LEAVE",
                                       "APPLY",
                                       "APPLY_ACCEPT",
                                       "APPLY_DECLINE",
                                       "INVITE",
                                       "INVITE_ACCEPT",
                                       "INVITE_DECLINE",
                                       "KICK",
                                       "GET_BLACKLIST",
                                       "BAN",
                                       "ALLOW",
                                       "UPDATE",
                                       "BLOCK",
                                       "UNBLOCK",
                                       "PRESENCE",
                                       "ABSENCE",
                                       "DIRECT_JOINED",
                                       "ASSIGN_OWNER",
                                       "ADD_ADMIN",
                                       "REMOVE_ADMIN",
                                       "ADD_MUTE",
                                       "REMOVE_MUTE",
                                       "UPDATE_ANNOUNCEMENT",
                                       "DELETE_ANNOUNCEMENT",
                                       "UPLOAD_FILE",
                                       "DELETE_FILE",
                                       "ADD_USER_WHITE_LIST",
                                       "REMOVE_USER_WHITE_LIST",
                                       "BAN_GROUP",
                                       "REMOVE_BAN_GROUP"};

}  // namespace

// Setting

MUCBody::Setting::Setting() : pb_(new quorvix::pb::MUCBody_Setting()) {}

MUCBody::Setting::Setting(const quorvix::pb::MUCBody_Setting& setting)
    : pb_(new quorvix::pb::MUCBody_Setting(setting)) {}

// Each Setting owns its own message, so a copy clones it; sharing the pointer would delete it
// twice.
MUCBody::Setting::Setting(const Setting& other) : pb_(other.clone()) {}

MUCBody::Setting& MUCBody::Setting::operator=(const Setting& other) {
    if (this != &other) pb_->CopyFrom(*other.pb_);
    return *this;
}

MUCBody::Setting::~Setting() { delete pb_; }

void MUCBody::Setting::setName(const std::string& name) { pb_->set_name(name); }

void MUCBody::Setting::setDesc(const std::string& desc) { pb_->set_desc(desc); }

void MUCBody::Setting::setType(Type type) {
    assert(quorvix::pb::MUCBody_Setting_Type_IsValid(type));
    pb_->set_type(static_cast<quorvix::pb::MUCBody_Setting_Type>(type));
}

void MUCBody::Setting::setMaxUsers(int maxUsers) { pb_->set_max_users(maxUsers > 0 ? maxUsers : 1); }

void MUCBody::Setting::setOwner(const std::string& owner) { pb_->set_owner(owner); }

quorvix::pb::MUCBody_Setting* MUCBody::Setting::clone() const {
    return new quorvix::pb::MUCBody_Setting(*pb_);
}

// Status

MUCBody::Status::Status(const quorvix::pb::MUCBody_Status& status)
    : pb_(new quorvix::pb::MUCBody_Status(status)) {}

MUCBody::Status::~Status() { delete pb_; }

int MUCBody::Status::statusCode() const {
    // Presence is tested first so that a stored code of 0 is told apart from a missing one.
    return pb_->has_error_code() ? static_cast<int>(pb_->error_code()) : -1;
}

std::string MUCBody::Status::description() const { return pb_->description(); }

// MUCBody

MUCBody::MUCBody() : pb_(new quorvix::pb::MUCBody()), status_(nullptr) {}

MUCBody::MUCBody(const quorvix::pb::MUCBody& body) : pb_(new quorvix::pb::MUCBody(body)), status_(nullptr) {
    buildWrappers();
}

MUCBody::MUCBody(const JID& muc) : MUCBody() { setMucJid(muc); }

// Starts from the group id alone, then fills in the rest. A null or empty tos adds no recipient
// and a null setting leaves the field absent; a given setting is cloned, so the caller keeps its
// own.
MUCBody::MUCBody(const JID& muc, Operation op, const JID& from, const std::vector<JID>* tos,
                 const std::string& reason, const Setting* setting)
    : MUCBody(muc) {
    setOperation(op);
    setFrom(from);
    if (tos != nullptr) {
        for (const JID& to : *tos) addTo(to);
    }
    setReason(reason);
    if (setting != nullptr) setSeting(*setting);
}

MUCBody::MUCBody(const JID& muc, Operation op, const JID& from, const JID* to, const std::string& reason)
    : MUCBody(muc) {
    setOperation(op);
    setFrom(from);
    if (to != nullptr) addTo(*to);
    setReason(reason);
}

MUCBody::~MUCBody() {
    clearWrappers();
    delete pb_;
}

// Appends to tos_ and overwrites status_ without freeing anything, so it may run only when the
// list is empty and status_ is null: in a constructor or right after clearWrappers.
void MUCBody::buildWrappers() {
    for (const auto& to : pb_->to()) tos_.push_back(new JID(to));
    if (pb_->has_status()) status_ = new Status(pb_->status());
}

// Frees only the wrappers and leaves pb_ alone. Emptying the list and nulling status_ prevents a
// double delete on a later call and readies both for buildWrappers.
void MUCBody::clearWrappers() {
    for (JID* to : tos_) delete to;
    tos_.clear();
    delete status_;
    status_ = nullptr;
}

void MUCBody::setOperation(Operation op) {
    assert(quorvix::pb::MUCBody_Operation_IsValid(op));
    pb_->set_operation(static_cast<quorvix::pb::MUCBody_Operation>(op));
}

// A missing field must not read as a real operation such as CREATE, which is 0.
int MUCBody::operation() const { return pb_->has_operation() ? static_cast<int>(pb_->operation()) : -1; }

void MUCBody::setFrom(const JID& from) { pb_->mutable_from()->CopyFrom(from.pb()); }

JID MUCBody::from() const { return JID(pb_->from()); }

// Adds to both lists so that position i means the same recipient in each. The debug text reads
// tos_ while serialization reads pb_, so updating one alone would make them disagree.
void MUCBody::addTo(const JID& to) {
    tos_.push_back(new JID(to));
    pb_->add_to()->CopyFrom(to.pb());
}

void MUCBody::clearTo() {
    for (JID* to : tos_) delete to;
    tos_.clear();
    pb_->clear_to();
}

void MUCBody::setReason(const std::string& reason) {
    // Clearing first lets an empty text remove a reason set earlier, and toString then leaves the
    // property out.
    pb_->clear_reason();
    if (!reason.empty()) pb_->set_reason(reason);
}

std::string MUCBody::reason() const { return pb_->reason(); }

// The message takes ownership of the clone and frees any setting it held before, so the clone must
// not be deleted here.
void MUCBody::setSeting(const Setting& setting) { pb_->set_allocated_setting(setting.clone()); }

void MUCBody::setMucJid(const JID& muc) { pb_->mutable_muc_id()->CopyFrom(muc.pb()); }

JID MUCBody::mucJid() const { return JID(pb_->muc_id()); }

void MUCBody::setMucParentId(const JID& parent) { pb_->mutable_muc_parent_id()->CopyFrom(parent.pb()); }

JID MUCBody::mucParentId() const { return JID(pb_->muc_parent_id()); }

void MUCBody::setMucName(const std::string& name) {
    pb_->clear_muc_name();
    if (!name.empty()) pb_->set_muc_name(name);
}

std::string MUCBody::mucName() const { return pb_->muc_name(); }

void MUCBody::setIsChatroom() { pb_->set_is_chatroom(true); }

bool MUCBody::isChatroom() const { return pb_->is_chatroom(); }

void MUCBody::setIsThread() { pb_->set_is_thread(true); }

bool MUCBody::isThread() const { return pb_->is_thread(); }

bool MUCBody::parseFromString(const std::string& bytes) {
    // A failed decode keeps what was read before the damage, so the debug text can show it;
    // the recipient list and the status wrapper stay as they were.
    if (!pb_->ParseFromString(bytes)) return false;
    // The old wrappers describe the previous message, and buildWrappers appends, so skipping this
    // would leave stale recipients ahead of the new ones.
    clearWrappers();
    buildWrappers();
    return true;
}

std::string MUCBody::serialize2String() const { return pb_->SerializeAsString(); }

quorvix::pb::MUCBody* MUCBody::clone() const { return new quorvix::pb::MUCBody(*pb_); }

// Writes the present fields as nested nodes through BaseNode, whose toString then renders them.
// Absent fields produce no property, so a bare body gives an object without properties.
std::string MUCBody::toString() {
    startObj();
    if (pb_->has_muc_id()) {
        setProperty("muc_id");
        setValue(JID(pb_->muc_id()).toString());
    }
    if (pb_->has_operation()) {
        setProperty("operation");
        int op = static_cast<int>(pb_->operation());
        // The table covers 0 to 32, and this bound keeps the index inside it: 10 prints KICK, 41
        // prints DISABLE_GROUP below, and 35 falls through to the plain number. A name added to
        // the table needs the bound raised with it.
        if (op >= 0 && op <= 32) {
            setValue(kOperationNames[op]);
        } else if (op == DISABLE_GROUP) {
            setValue("DISABLE_GROUP");
        } else if (op == ABLE_GROUP) {
            setValue("ABLE_GROUP");
        } else {
            setValue(static_cast<QXInt64>(op));
        }
    }
    if (pb_->has_from()) {
        setProperty("from");
        setValue(JID(pb_->from()).toString());
    }
    // Taken from the wrappers, not from pb_; with no recipients the property is left out rather
    // than written as an empty array.
    if (!tos_.empty()) {
        setProperty("tos");
        startArray();
        for (JID* to : tos_) setValue(to->toString());
        endArray();
    }
    if (pb_->has_setting()) {
        const quorvix::pb::MUCBody_Setting& s = pb_->setting();
        setProperty("setting");
        startObj();
        if (s.has_name()) {
            setProperty("name");
            setValue(s.name());
        }
        if (s.has_desc()) {
            setProperty("desc");
            setValue(s.desc());
        }
        if (s.has_type()) {
            setProperty("muc_type");
            setValue(static_cast<QXInt64>(s.type()));
        }
        if (s.has_max_users()) {
            setProperty("max_users");
            setValue(static_cast<QXInt64>(s.max_users()));
        }
        if (s.has_owner()) {
            setProperty("owner");
            setValue(s.owner());
        }
        // Closes the nested object before the next property; otherwise reason and the later fields
        // would land inside setting.
        endObj();
    }
    if (pb_->has_reason()) {
        setProperty("reason");
        setValue(pb_->reason());
    }
    if (pb_->has_is_chatroom()) {
        setProperty("is_chatroom");
        setValue(pb_->is_chatroom());
    }
    if (pb_->has_status()) {
        setProperty("status");
        setStatusValue(pb_->status());
    }
    if (pb_->has_muc_name()) {
        setProperty("muc_name");
        setValue(pb_->muc_name());
    }
    if (pb_->has_muc_parent_id()) {
        setProperty("muc_parent_id");
        setValue(JID(pb_->muc_parent_id()).toString());
    }
    if (pb_->has_is_thread()) {
        setProperty("is_thread");
        setValue(pb_->is_thread());
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix

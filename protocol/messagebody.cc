/*
 * Builds, decodes and prints a chat message body. The data is kept in two forms: pb_, which is
 * serialised and cloned, and wrapper objects for contents, exts and config that callers read.
 * Adding an element writes to both, while a successful decode fills pb_ and rebuilds the wrappers
 * from it. The debug text takes lists and config from the wrappers but the plain fields from pb_.
 * A change to one form therefore has to carry the other along.
 */
#include "protocol/messagebody.h"

#include <cassert>
#include <utility>

namespace quorvix {
namespace protocol {

namespace {

// Indexed by the numeric type, so the order must follow MessageBody::Type from 0 to 6; toString()
// checks that range before indexing.
const char* const kChatTypeNames[] = {"NORMAL",   "CHAT",        "GROUPCHAT", "CHATROOM",
                                      "READ_ACK", "DELIVER_ACK", "RECALL"};

void setBodyType(quorvix::pb::MessageBody* pb, MessageBody::Type type) {
    assert(quorvix::pb::MessageBody_Type_IsValid(type));
    pb->set_type(static_cast<quorvix::pb::MessageBody_Type>(type));
}

}  // namespace

MessageBody::MessageBody() : pb_(new quorvix::pb::MessageBody()), config_(nullptr) {}

MessageBody::MessageBody(Type type) : MessageBody() { setBodyType(pb_, type); }

MessageBody::MessageBody(Type type, const JID& from, const JID& to, MessageBodyContent* content)
    : MessageBody(type) {
    // set_allocated_from() hands the heap copy to pb_, which frees it later.
    pb_->set_allocated_from(from.clone());
    pb_->set_allocated_to(to.clone());
    addContent(content);
}

MessageBody::MessageBody(Type type, const JID& from, const JID& to, unsigned long long ackMessageId)
    : MessageBody(type) {
    pb_->set_allocated_from(from.clone());
    pb_->set_allocated_to(to.clone());
    if (ackMessageId != 0) pb_->set_ack_message_id(ackMessageId);
}

MessageBody::MessageBody(const quorvix::pb::MessageBody& body)
    : pb_(new quorvix::pb::MessageBody(body)), config_(nullptr) {
    buildWrappers();
}

MessageBody::~MessageBody() {
    // Both clear calls write to pb_, so they must run before it is deleted.
    clearContents();
    clearExts();
    delete pb_;
    delete config_;
}

// Appends without clearing, so the lists must be empty and config_ null beforehand, or elements
// double and the old config leaks.
void MessageBody::buildWrappers() {
    for (const auto& content : pb_->contents()) contents_.push_back(new MessageBodyContent(content));
    for (const auto& kv : pb_->ext()) exts_.push_back(new KeyValue(kv));
    if (pb_->has_msg_config()) config_ = new MessageConfig(pb_->msg_config());
}

bool MessageBody::parseFromString(const std::string& bytes) {
    // A failed decode keeps what was read before the damage, so the debug text can show it,
    // but builds no wrappers.
    if (!pb_->ParseFromString(bytes)) return false;
    // Only the wrappers go here: clearContents() and clearExts() would also wipe the fields just
    // decoded. Pointers taken earlier from contents() or exts() dangle from here on.
    deleteWrappers();
    buildWrappers();
    return true;
}

void MessageBody::deleteWrappers() {
    for (MessageBodyContent* content : contents_) delete content;
    contents_.clear();
    for (KeyValue* kv : exts_) delete kv;
    exts_.clear();
    delete config_;
    config_ = nullptr;
}

void MessageBody::clearContents() {
    pb_->clear_contents();
    for (MessageBodyContent* content : contents_) delete content;
    contents_.clear();
}

void MessageBody::clearExts() {
    pb_->clear_ext();
    for (KeyValue* kv : exts_) delete kv;
    exts_.clear();
}

int MessageBody::type() const { return pb_->has_type() ? static_cast<int>(pb_->type()) : -1; }

JID MessageBody::from() const { return JID(pb_->from()); }

JID MessageBody::to() const { return JID(pb_->to()); }

void MessageBody::addContent(MessageBodyContent* content) {
    if (content == nullptr) return;
    // pb_ gets a copy of the content as it is now, so fill the content before adding it; later
    // setter calls on it do not reach the serialised bytes. Add a pointer once, as the list
    // entries are deleted one by one.
    pb_->add_contents()->CopyFrom(content->pb());
    contents_.push_back(content);
}

void MessageBody::addExt(KeyValue* kv) {
    if (kv == nullptr) return;
    pb_->add_ext()->CopyFrom(kv->pb());
    exts_.push_back(kv);
}

bool MessageBody::isNeedGroupAck() const { return config_ != nullptr && config_->allowGroupAck(); }

void MessageBody::setIsNeedGroupAck(bool need) {
    if (config_ == nullptr) config_ = new MessageConfig();
    config_->setAllowGroupAck(need);
    // Serialising reads pb_, so the changed config is copied there; config_ stays on the wrapper
    // side, and pb_ frees the copy it held before.
    pb_->set_allocated_msg_config(config_->clone());
}

std::string MessageBody::ackContent() const { return pb_->ack_content(); }

void MessageBody::setAckContent(const std::string& content) { pb_->set_ack_content(content); }

unsigned long long MessageBody::messageId() const { return pb_->ack_message_id(); }

std::string MessageBody::meta() const { return pb_->meta(); }

void MessageBody::setMeta(const std::string& bytes) { pb_->set_meta(bytes); }

std::string MessageBody::serialize2String() const { return pb_->SerializeAsString(); }

quorvix::pb::MessageBody* MessageBody::clone() const { return new quorvix::pb::MessageBody(*pb_); }

std::string MessageBody::toString() {
    startObj();
    if (pb_->has_type()) {
        setProperty("chattype");
        int t = static_cast<int>(pb_->type());
        // Types past the name table are printed as numbers: RECALL (6) gives its name, CHANNEL_ACK
        // (7) gives 7.
        if (t >= 0 && t <= 6) {
            setValue(kChatTypeNames[t]);
        } else {
            setValue(static_cast<QXInt64>(t));
        }
    }
    if (pb_->has_from()) {
        setProperty("from");
        setValue(JID(pb_->from()).toString());
    }
    if (pb_->has_to()) {
        setProperty("to");
        setValue(JID(pb_->to()).toString());
    }
    if (!contents_.empty()) {
        setProperty("contents");
        startArray();
        for (MessageBodyContent* content : contents_) setValue(content->toString());
        endArray();
    }
    if (!exts_.empty()) {
        setProperty("exts");
        startArray();
        for (KeyValue* kv : exts_) setValue(kv->toString());
        endArray();
    }
    if (pb_->has_ack_message_id()) {
        setProperty("ack_message_id");
        setValue(static_cast<QXUInt64>(pb_->ack_message_id()));
    }
    if (pb_->has_ack_content()) {
        setProperty("ack_content");
        setValue(pb_->ack_content());
    }
    if (config_ != nullptr) {
        setProperty("msg_config");
        setValue(config_->toString());
    }
    if (pb_->has_meta()) {
        setProperty("meta");
        setValue(pb_->meta());
    }
    endObj();
    // The base call is qualified because a plain toString() would enter this override again.
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix

/*
 * Wraps the protobuf records of sync and unread traffic, each wrapper owning one heap record until
 * its destructor. Requests are filled by their constructors and leave through serialize2String().
 * Replies are parsed from bytes, and a status found in them is copied into a separate Status
 * object that the reply also owns. The text forms test presence field by field, so an absent field
 * is not printed.
 */
#include "protocol/sync.h"

namespace quorvix {
namespace protocol {

// ---- RoamConfig

RoamConfig::RoamConfig(const quorvix::pb::RoamConfig& config)
    : config_(new quorvix::pb::RoamConfig(config)) {}

RoamConfig::~RoamConfig() { delete config_; }

std::string RoamConfig::toString() {
    startObj();
    if (config_->has_is_positive()) {
        setProperty("is_positive");
        setValue(config_->is_positive());
    }
    if (config_->has_pull_number()) {
        setProperty("pull_number");
        setValue(static_cast<unsigned long long>(config_->pull_number()));
    }
    endObj();
    return BaseNode::toString();
}

// ---- MetaQueue

MetaQueue::MetaQueue(const quorvix::pb::MetaQueue& queue) : queue_(new quorvix::pb::MetaQueue(queue)) {}

// A deep copy, since both objects delete their own record.
MetaQueue::MetaQueue(const MetaQueue& other) : queue_(new quorvix::pb::MetaQueue(*other.queue_)) {}

MetaQueue::~MetaQueue() { delete queue_; }

// Builds a fresh JID with its own copy of the address, so it may outlive this entry.
JID MetaQueue::queue() const { return JID(queue_->queue()); }

uint32_t MetaQueue::number() const { return queue_->n(); }

quorvix::pb::MetaQueue* MetaQueue::clone() const { return new quorvix::pb::MetaQueue(*queue_); }

// ---- SyncUL

SyncUL::SyncUL(const Meta& meta) : sync_(new quorvix::pb::CommSyncUL) {
    sync_->mutable_meta()->CopyFrom(meta.pb());
}

SyncUL::SyncUL(const JID& queue, uint64_t key) : sync_(new quorvix::pb::CommSyncUL) {
    // With key 0 the field stays absent, so has_key() is false and toString() leaves it out.
    if (key != 0) sync_->set_key(key);
    sync_->mutable_queue()->CopyFrom(queue.pb());
}

SyncUL::SyncUL(const Meta& meta, const JID& queue, uint64_t key, uint64_t lastFullRoamKey,
               bool isPositive, uint64_t pullNumber)
    : sync_(new quorvix::pb::CommSyncUL) {
    // mutable_roam_config() creates the sub-record and marks it present, so the options are sent
    // even when they are false and 0.
    quorvix::pb::RoamConfig* config = sync_->mutable_roam_config();
    config->set_is_positive(isPositive);
    config->set_pull_number(pullNumber);
    // Only this constructor sets the roam flag; in the other two request forms the field stays
    // absent.
    sync_->set_is_roam(true);
    sync_->mutable_meta()->CopyFrom(meta.pb());
    sync_->mutable_queue()->CopyFrom(queue.pb());
    if (key != 0) sync_->set_key(key);
    // Each key is left out separately: key 0 with lastFullRoamKey 7 sends only the latter.
    if (lastFullRoamKey != 0) sync_->set_last_full_roam_key(lastFullRoamKey);
}

SyncUL::~SyncUL() { delete sync_; }

std::string SyncUL::serialize2String() const {
    std::string bytes;
    sync_->SerializeToString(&bytes);
    return bytes;
}

std::string SyncUL::toString() {
    const quorvix::pb::CommSyncUL& s = *sync_;
    startObj();
    if (s.has_meta()) {
        setProperty("meta");
        // A temporary Meta renders the unit, and its finished text is passed on as one string
        // value.
        setValue(Meta(s.meta()).toString());
    }
    if (s.has_key()) {
        setProperty("key");
        setValue(static_cast<unsigned long long>(s.key()));
    }
    if (s.has_queue()) {
        setProperty("queue");
        setValue(JID(s.queue()).full());
    }
    if (s.has_is_roam()) {
        setProperty("is_roam");
        setValue(s.is_roam());
    }
    if (s.has_last_full_roam_key()) {
        setProperty("last_full_roam_key");
        setValue(static_cast<unsigned long long>(s.last_full_roam_key()));
    }
    if (s.has_roam_config()) {
        setProperty("roam_config");
        setValue(RoamConfig(s.roam_config()).toString());
    }
    endObj();
    return BaseNode::toString();
}

// ---- SyncDL

SyncDL::SyncDL(const std::string& bytes) : sync_(new quorvix::pb::CommSyncDL) { reparse(bytes); }

SyncDL::SyncDL() : sync_(new quorvix::pb::CommSyncDL) {}

void SyncDL::reparse(const std::string& bytes) {
    // Drops the previous reply's values while protobuf can keep memory for the next parse.
    // References obtained from meta() or queue() must not be used across this call.
    sync_->Clear();
    (void)sync_->ParseFromString(bytes);
    // status_ alone does not tell whether this reply has a status, because it survives from
    // earlier parses. Take replies with code 0, then no status, then code 5: the first allocates
    // the Status, the second only turns the flag off so that status() gives null, and the third
    // assigns 5 into the same object.
    hasStatus_ = sync_->has_status();
    if (!hasStatus_) return;
    if (status_) {
        // Assigning in place means a pointer obtained from status() earlier now shows the new
        // reply's values.
        status_->assign(sync_->status());
    } else {
        status_ = new Status(sync_->status());
    }
}

SyncDL::SyncDL(const Meta& meta) : sync_(new quorvix::pb::CommSyncDL) {
    // Gives a reply with exactly one unit and no status, so metaSize() is 1 and status() is null.
    sync_->add_metas()->CopyFrom(meta.pb());
}

SyncDL::~SyncDL() {
    delete status_;
    delete sync_;
}

uint64_t SyncDL::metaId() const { return sync_->meta_id(); }
uint64_t SyncDL::serverId() const { return sync_->server_id(); }
uint64_t SyncDL::nextKey() const { return sync_->next_key(); }
bool SyncDL::isLast() const { return sync_->is_last(); }
bool SyncDL::isRoam() const { return sync_->is_roam(); }
const quorvix::pb::JID& SyncDL::queue() const { return sync_->queue(); }
int SyncDL::metaSize() const { return sync_->metas_size(); }
const quorvix::pb::Meta& SyncDL::meta(int i) const { return sync_->metas(i); }
uint64_t SyncDL::serverTime() const { return sync_->timestamp(); }

std::string SyncDL::serialize2String() const {
    std::string bytes;
    sync_->SerializeToString(&bytes);
    return bytes;
}

std::string SyncDL::toString() {
    const quorvix::pb::CommSyncDL& s = *sync_;
    startObj();
    // Goes through status() rather than status_, so a status left from an earlier parse is not
    // printed.
    if (status() != nullptr) {
        setProperty("status");
        setValue(status_->toString());
    }
    if (s.has_meta_id()) {
        setProperty("meta_id");
        setValue(static_cast<unsigned long long>(s.meta_id()));
    }
    if (s.has_server_id()) {
        setProperty("server_id");
        setValue(static_cast<unsigned long long>(s.server_id()));
    }
    if (s.metas_size() > 0) {
        setProperty("metas");
        startArray();
        for (const auto& meta : s.metas()) setValue(Meta(meta).toString());
        endArray();
    }
    if (s.has_next_key()) {
        setProperty("next_key");
        setValue(static_cast<unsigned long long>(s.next_key()));
    }
    if (s.has_queue()) {
        setProperty("queue");
        setValue(JID(s.queue()).full());
    }
    if (s.has_is_last()) {
        setProperty("is_last");
        setValue(s.is_last());
    }
    if (s.has_timestamp()) {
        setProperty("timestamp");
        setValue(static_cast<unsigned long long>(s.timestamp()));
    }
    if (s.has_is_roam()) {
        setProperty("is_roam");
        setValue(s.is_roam());
    }
    endObj();
    return BaseNode::toString();
}

// ---- UnreadUL

UnreadUL::UnreadUL() : unread_(new quorvix::pb::CommUnreadUL) {}

UnreadUL::~UnreadUL() { delete unread_; }

std::string UnreadUL::serialize2String() const {
    std::string bytes;
    unread_->SerializeToString(&bytes);
    return bytes;
}

std::string UnreadUL::toString() {
    startObj();
    // No property is written in between, so the text is an empty object.
    endObj();
    return BaseNode::toString();
}

// ---- UnreadDL

UnreadDL::UnreadDL(const std::string& bytes) : unread_(new quorvix::pb::CommUnreadDL) {
    (void)unread_->ParseFromString(bytes);
    // Bytes are parsed only here, so unlike SyncDL no flag is needed: status_ is null exactly when
    // the reply has no status.
    if (unread_->has_status()) status_ = new Status(unread_->status());
}

UnreadDL::~UnreadDL() {
    delete status_;
    delete unread_;
}

int UnreadDL::queueCount() const { return unread_->unread_size(); }
const quorvix::pb::MetaQueue& UnreadDL::queue(int i) const { return unread_->unread(i); }
uint64_t UnreadDL::serverTime() const { return unread_->timestamp(); }

std::string UnreadDL::toString() {
    const quorvix::pb::CommUnreadDL& u = *unread_;
    startObj();
    if (status_ != nullptr) {
        setProperty("status");
        setValue(status_->toString());
    }
    if (u.unread_size() > 0) {
        setProperty("unread");
        startArray();
        // Each queue becomes an object holding just the fields it carries; a present count of 0 is
        // still printed.
        for (const auto& entry : u.unread()) {
            startObj();
            if (entry.has_n()) {
                setProperty("n");
                setValue(static_cast<unsigned long long>(entry.n()));
            }
            if (entry.has_queue()) {
                setProperty("queue");
                setValue(JID(entry.queue()).full());
            }
            endObj();
        }
        endArray();
    }
    if (u.has_timestamp()) {
        setProperty("timestamp");
        setValue(static_cast<unsigned long long>(u.timestamp()));
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix

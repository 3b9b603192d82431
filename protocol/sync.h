#pragma once

#include <cstdint>
#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/meta.h"
#include "protocol/status.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// Roaming-pull options inside a sync request.
class RoamConfig : private BaseNode {
public:
    explicit RoamConfig(const quorvix::pb::RoamConfig& config);
    RoamConfig(const RoamConfig&) = delete;
    RoamConfig& operator=(const RoamConfig&) = delete;
    ~RoamConfig() override;

    std::string toString() override;

private:
    quorvix::pb::RoamConfig* config_;
};

// One entry of an unread reply: a queue and how many units wait in it.
class MetaQueue {
public:
    explicit MetaQueue(const quorvix::pb::MetaQueue& queue);
    MetaQueue(const MetaQueue& other);
    MetaQueue& operator=(const MetaQueue&) = delete;
    virtual ~MetaQueue();

    JID queue() const;
    uint32_t number() const;
    quorvix::pb::MetaQueue* clone() const;

private:
    quorvix::pb::MetaQueue* queue_;
};

// Sync request: a unit upload, a queue pull or a roaming pull.
class SyncUL : public BaseNode {
public:
    explicit SyncUL(const Meta& meta);
    // `key` is sent only when not 0.
    SyncUL(const JID& queue, uint64_t key);
    SyncUL(const Meta& meta, const JID& queue, uint64_t key, uint64_t lastFullRoamKey, bool isPositive,
           uint64_t pullNumber);
    SyncUL(const SyncUL&) = delete;
    SyncUL& operator=(const SyncUL&) = delete;
    ~SyncUL() override;

    std::string serialize2String() const;
    const quorvix::pb::CommSyncUL& pb() const { return *sync_; }
    std::string toString() override;

private:
    quorvix::pb::CommSyncUL* sync_;
};

// Sync reply: a page of a queue's units, or the acknowledgement of an upload.
class SyncDL : public BaseNode {
public:
    // Bytes that do not decode leave what was read before the damage.
    explicit SyncDL(const std::string& bytes);
    explicit SyncDL(const Meta& meta);
    // An empty answer to parse into again and again.
    SyncDL();
    SyncDL(const SyncDL&) = delete;
    SyncDL& operator=(const SyncDL&) = delete;
    ~SyncDL() override;

    // Parses `bytes` into this record, reusing its storage, as the constructor from bytes does.
    void reparse(const std::string& bytes);

    Status* status() const { return hasStatus_ ? status_ : nullptr; }
    uint64_t metaId() const;
    uint64_t serverId() const;
    uint64_t nextKey() const;
    bool isLast() const;
    bool isRoam() const;
    const quorvix::pb::JID& queue() const;
    int metaSize() const;
    // i must lie in [0, metaSize()).
    const quorvix::pb::Meta& meta(int i) const;
    uint64_t serverTime() const;

    std::string serialize2String() const;
    const quorvix::pb::CommSyncDL& pb() const { return *sync_; }
    std::string toString() override;

private:
    quorvix::pb::CommSyncDL* sync_;
    Status* status_ = nullptr;  // kept between parses; shown only while the answer has one
    bool hasStatus_ = false;
};

// The unread query; empty, and also the keep-alive ping.
class UnreadUL : public BaseNode {
public:
    UnreadUL();
    UnreadUL(const UnreadUL&) = delete;
    UnreadUL& operator=(const UnreadUL&) = delete;
    ~UnreadUL() override;

    std::string serialize2String() const;
    std::string toString() override;

private:
    quorvix::pb::CommUnreadUL* unread_;
};

// Unread reply: the queues that hold units not fetched yet.
class UnreadDL : public BaseNode {
public:
    explicit UnreadDL(const std::string& bytes);
    UnreadDL(const UnreadDL&) = delete;
    UnreadDL& operator=(const UnreadDL&) = delete;
    ~UnreadDL() override;

    int queueCount() const;
    // i must lie in [0, queueCount()).
    const quorvix::pb::MetaQueue& queue(int i) const;
    Status* status() const { return status_; }
    uint64_t serverTime() const;

    const quorvix::pb::CommUnreadDL& pb() const { return *unread_; }
    std::string toString() override;

private:
    quorvix::pb::CommUnreadDL* unread_;
    Status* status_ = nullptr;
};

}  // namespace protocol
}  // namespace quorvix

#pragma once

#include <cstdint>
#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/mutex.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// One sync unit: a message, command or notification in a queue. Base of the
// typed units (chat message, roster, statistics).
class Meta : public BaseNode {
public:
    enum NameSpace {
        STATISTIC = quorvix::pb::Meta::STATISTIC,
        CHAT = quorvix::pb::Meta::CHAT,
        MUC = quorvix::pb::Meta::MUC,
        ROSTER = quorvix::pb::Meta::ROSTER,
        CONFERENCE = quorvix::pb::Meta::CONFERENCE,
        NOTIFY = quorvix::pb::Meta::NOTIFY,
        QUERY = quorvix::pb::Meta::QUERY,
    };
    enum RouteType : int {
        ROUTE_ALL = quorvix::pb::Meta::ROUTE_ALL,
        ROUTE_ONLINE = quorvix::pb::Meta::ROUTE_ONLINE,
    };

    // Wraps a copy of a received unit; its id is the received one.
    explicit Meta(const quorvix::pb::Meta& meta);
    // A new unit of this namespace with a fresh id.
    explicit Meta(NameSpace ns);
    Meta(const Meta&) = delete;
    Meta& operator=(const Meta&) = delete;
    ~Meta() override;

    // Process-unique: the counter in the upper 56 bits, a per-run byte below.
    static uint64_t generateId();

    // The namespace, or -1 when absent.
    int nameSpace() const;
    void setMetaId(uint64_t id);
    uint64_t metaId() const;
    void setFrom(const JID& jid);
    JID from() const;
    void setTo(const JID& jid);
    JID to() const;
    uint64_t timestamp() const;
    void setPayload(const std::string& bytes);
    const std::string& payload() const;
    void clearPayload();
    // Values outside ROUTE_ALL and ROUTE_ONLINE are ignored.
    void setRouteType(RouteType type);
    RouteType routeType() const;
    void setMeta(const std::string& bytes);
    const std::string& meta() const;

    std::string serialize2String() const;
    quorvix::pb::Meta* clone() const;
    const quorvix::pb::Meta& pb() const { return *meta_; }

    std::string toString() override;
    // Debug text of the payload, decoded by namespace; typed units override it
    // with their held body.
    virtual std::string payloadToString();

    static util::Mutex lock;

private:
    quorvix::pb::Meta* meta_;

    static uint16_t base_;
    static uint64_t counter_;
};

}  // namespace protocol
}  // namespace quorvix

/*
 * Wraps one sync unit, gives new units an id and renders them as debug text. A new unit gets its
 * namespace and a generated id, a received one keeps what its message carries; the payload is held
 * as bytes that the setter does not inspect. For printing, toString() calls payloadToString(),
 * which picks a body class by namespace and decodes the bytes. The state shared between units is
 * that of the id generator, and a mutex guards it.
 */
#include "protocol/meta.h"

#include <ctime>
#include <mutex>

#include "protocol/messagebody.h"
#include "protocol/mucbody.h"
#include "protocol/rosterbody.h"
#include "protocol/statisticsbody.h"

namespace quorvix {
namespace protocol {

util::Mutex Meta::lock;
uint16_t Meta::base_ = 0;
uint64_t Meta::counter_ = 1;

namespace {

const char* nameSpaceName(int ns) {
    static const char* const kNames[] = {"STATISTIC", "CHAT",   "MUC",  "ROSTER",
                                         "CONFERENCE", "NOTIFY", "QUERY"};
    // Null tells toString() to print the number instead; the order of kNames has to follow the
    // namespace values 0 to 6.
    return ns >= 0 && ns <= 6 ? kNames[ns] : nullptr;
}

// Renders a body decoded from bytes; a body that fails to decode still shows
// what was read before the damage.
template <typename Body>
std::string decodedText(const std::string& bytes) {
    Body body;
    (void)body.parseFromString(bytes);
    return body.toString();
}

}  // namespace

Meta::Meta(const quorvix::pb::Meta& meta) : meta_(new quorvix::pb::Meta(meta)) {}

Meta::Meta(NameSpace ns) : meta_(new quorvix::pb::Meta) {
    // An unknown value leaves the field unset, so nameSpace() gives -1 and payloadToString() an
    // empty text; the id is assigned either way.
    if (quorvix::pb::Meta::NameSpace_IsValid(ns)) {
        meta_->set_ns(static_cast<quorvix::pb::Meta::NameSpace>(ns));
    }
    meta_->set_id(generateId());
}

Meta::~Meta() { delete meta_; }

uint64_t Meta::generateId() {
    // Covers both the base computation and the counter step, so two threads cannot draw the same
    // sequence number.
    std::lock_guard<util::Mutex> guard(lock);
    if (base_ == 0) {
        // High nibble from where the counter lives, low nibble from the clock:
        // ids of two runs differ in their low byte.
        const uintptr_t where = reinterpret_cast<uintptr_t>(&counter_);
        // With an address ending in 3C and a clock value that leaves 10 modulo 16, this gives 0x30
        // | 0x0A = 0x3A. A result of 0 counts as unset, so the next call computes it again.
        base_ = static_cast<uint16_t>((where & 0xF0) | (static_cast<uint64_t>(std::time(nullptr)) % 16));
    }
    const uint64_t sequence = counter_++;
    // The shift frees the low byte for base_, which never exceeds 0xFF: sequence 1 with base 0x3A
    // gives 0x13A (314), sequence 2 gives 0x23A (570).
    return (sequence << 8) | base_;
}

int Meta::nameSpace() const { return meta_->has_ns() ? static_cast<int>(meta_->ns()) : -1; }

void Meta::setMetaId(uint64_t id) { meta_->set_id(id); }
uint64_t Meta::metaId() const { return meta_->id(); }

void Meta::setFrom(const JID& jid) { meta_->mutable_from()->CopyFrom(jid.pb()); }
JID Meta::from() const { return JID(meta_->from()); }
void Meta::setTo(const JID& jid) { meta_->mutable_to()->CopyFrom(jid.pb()); }
JID Meta::to() const { return JID(meta_->to()); }

uint64_t Meta::timestamp() const { return meta_->timestamp(); }

void Meta::setPayload(const std::string& bytes) { meta_->set_payload(bytes); }
const std::string& Meta::payload() const { return meta_->payload(); }
void Meta::clearPayload() { meta_->clear_payload(); }

void Meta::setRouteType(RouteType type) {
    if (quorvix::pb::Meta::RouteType_IsValid(type)) {
        meta_->set_routetype(static_cast<quorvix::pb::Meta::RouteType>(type));
    }
}

Meta::RouteType Meta::routeType() const { return static_cast<RouteType>(meta_->routetype()); }

void Meta::setMeta(const std::string& bytes) { meta_->set_meta(bytes); }
const std::string& Meta::meta() const { return meta_->meta(); }

std::string Meta::serialize2String() const {
    std::string bytes;
    meta_->SerializeToString(&bytes);
    return bytes;
}

quorvix::pb::Meta* Meta::clone() const { return new quorvix::pb::Meta(*meta_); }

std::string Meta::toString() {
    const quorvix::pb::Meta& m = *meta_;
    startObj();
    if (m.has_id()) {
        setProperty("id");
        setValue(static_cast<unsigned long long>(m.id()));
    }
    if (m.has_from()) {
        setProperty("from");
        setValue(JID(m.from()).full());
    }
    if (m.has_to()) {
        setProperty("to");
        setValue(JID(m.to()).full());
    }
    if (m.has_timestamp()) {
        setProperty("timestamp");
        setValue(static_cast<unsigned long long>(m.timestamp()));
    }
    if (m.has_ns()) {
        setProperty("ns");
        const char* name = nameSpaceName(m.ns());
        if (name != nullptr) {
            setValue(name);
        } else {
            setValue(static_cast<long long>(m.ns()));
        }
    }
    if (m.has_payload()) {
        setProperty("payload");
        // A virtual call, so a typed unit can print the body it holds instead of decoding the
        // payload again.
        setValue(payloadToString());
    }
    if (m.has_routetype()) {
        setProperty("routeType");
        setValue(static_cast<long long>(m.routetype()));
    }
    if (m.has_meta()) {
        setProperty("meta");
        setValue(m.meta());
    }
    endObj();
    return BaseNode::toString();
}

std::string Meta::payloadToString() {
    // Without a namespace there is no telling which body class fits the bytes.
    if (!meta_->has_ns() || !meta_->has_payload()) return std::string();
    switch (meta_->ns()) {
        case quorvix::pb::Meta::STATISTIC:
            return decodedText<StatisticsBody>(meta_->payload());
        case quorvix::pb::Meta::CHAT:
            return decodedText<MessageBody>(meta_->payload());
        case quorvix::pb::Meta::MUC:
            return decodedText<MUCBody>(meta_->payload());
        case quorvix::pb::Meta::ROSTER:
            return decodedText<RosterBody>(meta_->payload());
        case quorvix::pb::Meta::NOTIFY:
        case quorvix::pb::Meta::QUERY:
            return meta_->payload();
        case quorvix::pb::Meta::CONFERENCE:
            // No body class is chosen for this namespace, so toString() prints the payload
            // property with an empty text.
            break;
    }
    return std::string();
}

}  // namespace protocol
}  // namespace quorvix

/*
 * Ties a statistics body to a sync unit: building from a body serializes it into the payload,
 * building from a received unit decodes it back.
 */
#include "protocol/statistics.h"

namespace quorvix {
namespace protocol {

Statistics::Statistics(StatisticsBody* body) : Meta(STATISTIC), body_(body) {
    if (body_ != nullptr) setPayload(body_->serialize2String());
}

Statistics::Statistics(const quorvix::pb::Meta& meta) : Meta(meta), body_(nullptr) {
    if (nameSpace() == STATISTIC) body_ = new StatisticsBody(payload());
}

Statistics::~Statistics() { delete body_; }

// -1 also covers a body whose operation is absent.
int Statistics::operation() const { return body_ != nullptr ? body_->operation() : -1; }

std::string Statistics::getLocation() const {
    return body_ != nullptr ? body_->getLocation() : std::string();
}

std::string Statistics::payloadToString() { return body_ != nullptr ? body_->toString() : std::string(); }

}  // namespace protocol
}  // namespace quorvix

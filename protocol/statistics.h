#pragma once

#include <string>

#include "protocol/meta.h"
#include "protocol/statisticsbody.h"

namespace quorvix {
namespace protocol {

// A sync unit of namespace STATISTIC carrying a statistics body (the presence report).
// Its payload is fixed when the unit is built.
class Statistics : public Meta {
public:
    // Takes ownership of `body` (may be null).
    explicit Statistics(StatisticsBody* body);
    // A received unit. A STATISTIC unit gets a body with whatever its payload decodes to.
    explicit Statistics(const quorvix::pb::Meta& meta);
    ~Statistics() override;

    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    // The body's operation, -1 without a body.
    int operation() const;
    std::string getLocation() const;

    std::string payloadToString() override;

private:
    StatisticsBody* body_;
};

}  // namespace protocol
}  // namespace quorvix

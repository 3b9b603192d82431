#pragma once

#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/uid.h"

namespace quorvix {
namespace protocol {

// A received NOTICE payload: a queue has new metas.
class Notice : public BaseNode {
public:
    // Bytes that do not parse leave the record as far as it was read.
    explicit Notice(const std::string& payload);
    ~Notice() override = default;

    JID queue() const;
    std::string toString() override;

    const quorvix::pb::CommNotice& pb() const { return notice_; }

private:
    quorvix::pb::CommNotice notice_;
};

}  // namespace protocol
}  // namespace quorvix

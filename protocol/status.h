#pragma once

#include <cstdint>
#include <string>

#include "protocol/basenode.h"
#include "protocol/generated/msync.pb.h"

namespace quorvix {
namespace protocol {

// Outcome of a provision, sync or unread reply, with its redirect targets.
class Status : public BaseNode {
public:
    class RedirectInfo {
    public:
        RedirectInfo() = default;
        RedirectInfo(const std::string& h, int32_t p) : host(h), port(p) {}
        virtual ~RedirectInfo() = default;

        std::string host;  // empty when absent
        int32_t port = -1;  // -1 when absent
    };

    explicit Status(const quorvix::pb::Status& status);
    // Takes the value of `status`, keeping this record's storage.
    void assign(const quorvix::pb::Status& status);
    Status(const Status& other);
    Status& operator=(const Status& other);
    ~Status() override;

    // The error code, or 0xFFFFFFFF when the reply carries none (an out-of-range
    // code on the wire counts as none).
    uint32_t statusCode() const;
    const std::string& reason() const;
    int redirectInfoSize() const;
    // An index outside the list gives an empty host and port -1.
    RedirectInfo redirectInfo(int i) const;

    quorvix::pb::Status* clone() const;
    const quorvix::pb::Status& pb() const { return *status_; }

    std::string toString() override;

private:
    quorvix::pb::Status* status_;
};

}  // namespace protocol
}  // namespace quorvix

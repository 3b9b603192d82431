/*
 * Holds its own heap copy of a protobuf status and reads the code, reason and redirect targets
 * from it. Every constructor allocates the record and assignments overwrite it in place, so the
 * pointer stays valid until the destructor and the methods use it unchecked. The text form
 * contains only what is present.
 */
#include "protocol/status.h"

namespace quorvix {
namespace protocol {

Status::Status(const quorvix::pb::Status& status) : status_(new quorvix::pb::Status(status)) {}

void Status::assign(const quorvix::pb::Status& status) { status_->CopyFrom(status); }

Status::Status(const Status& other)
    : BaseNode(other), status_(new quorvix::pb::Status(*other.status_)) {}

Status& Status::operator=(const Status& other) {
    // Only the record is copied; the BaseNode part of the target is left as it is.
    if (this != &other) status_->CopyFrom(*other.status_);
    return *this;
}

Status::~Status() { delete status_; }

uint32_t Status::statusCode() const {
    return status_->has_error_code() ? static_cast<uint32_t>(status_->error_code()) : 0xFFFFFFFFu;
}

const std::string& Status::reason() const { return status_->reason(); }

int Status::redirectInfoSize() const { return status_->redirect_info_size(); }

Status::RedirectInfo Status::redirectInfo(int i) const {
    // The generated accessor needs a valid index, so the range is checked first.
    if (i < 0 || i >= status_->redirect_info_size()) return RedirectInfo();
    const quorvix::pb::RedirectInfo& entry = status_->redirect_info(i);
    // Starts from an empty host and port -1, so an entry with host "a" and no port gives {a, -1}.
    RedirectInfo info;
    if (entry.has_host()) info.host = entry.host();
    if (entry.has_port()) info.port = static_cast<int32_t>(entry.port());
    return info;
}

// The caller owns the returned copy.
quorvix::pb::Status* Status::clone() const { return new quorvix::pb::Status(*status_); }

std::string Status::toString() {
    startObj();
    if (status_->has_error_code()) {
        setProperty("error_code");
        setValue(static_cast<long long>(status_->error_code()));
    }
    if (status_->has_reason()) {
        setProperty("reason");
        setValue(status_->reason());
    }
    if (status_->redirect_info_size() > 0) {
        setProperty("redirect_info");
        startArray();
        for (const auto& entry : status_->redirect_info()) {
            startObj();
            if (entry.has_host()) {
                setProperty("host");
                setValue(entry.host());
            }
            if (entry.has_port()) {
                setProperty("port");
                setValue(static_cast<unsigned long long>(entry.port()));
            }
            endObj();
        }
        endArray();
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace protocol
}  // namespace quorvix

#include "protocol/basenode.h"

#include <google/protobuf/stubs/common.h>

#include <cstdio>
#include <cstring>

namespace quorvix {
namespace protocol {

namespace {
// Every record wrapper links this file: refuse to run against a protobuf
// runtime older than the one the records were generated for.
struct RuntimeCheck {
    RuntimeCheck() { GOOGLE_PROTOBUF_VERIFY_VERSION; }
} runtimeCheck;
}  // namespace

std::string BaseNode::toString() {
    removeLastComma();
    std::string text;
    text.swap(buffer_);
    lastOmitted_ = omitted_;
    omitted_ = 0;
    tailSize_ = 0;
    return text;
}

void BaseNode::append(const char* text, size_t size) {
    if (size >= 2) {
        tail_[0] = text[size - 2];
        tail_[1] = text[size - 1];
        tailSize_ = 2;
    } else if (size == 1) {
        tail_[0] = tail_[1];
        tail_[1] = text[0];
        tailSize_ = tailSize_ == 0 ? 1 : 2;
    }
    if (cap_ == 0 || (omitted_ == 0 && buffer_.size() + size <= cap_)) {
        buffer_.append(text, size);
        return;
    }
    const size_t room = omitted_ == 0 && buffer_.size() < cap_ ? cap_ - buffer_.size() : 0;
    buffer_.append(text, room);
    omitted_ += size - room;
}

void BaseNode::startObj() { append("{ ", 2); }

void BaseNode::endObj() {
    removeLastComma();
    append(" }, ", 4);
}

void BaseNode::startArray() { append("[ ", 2); }

void BaseNode::endArray() {
    removeLastComma();
    append(" ], ", 4);
}

void BaseNode::setProperty(const std::string& name) {
    append(name.data(), name.size());
    append(" : ", 3);
}

void BaseNode::setValue(const std::string& text) { setValue(text, 0); }

void BaseNode::setValue(const std::string& text, size_t omitted) {
    append(text.data(), text.size());
    // Rendered under the same cap, the kept part fills all room left: what was counted lies past it.
    omitted_ += omitted;
    append(", ", 2);
}

void BaseNode::setValue(const char* text) {
    if (text != nullptr) append(text, std::strlen(text));
    append(", ", 2);
}

void BaseNode::setValue(bool flag) { flag ? append("true, ", 6) : append("false, ", 7); }

void BaseNode::setValue(long long n) { setValue(std::to_string(n)); }

void BaseNode::setValue(unsigned long long n) { setValue(std::to_string(n)); }

void BaseNode::setValue(double x) {
    // Same as a stream's default double format: six significant digits, %g style.
    char text[64];
    std::snprintf(text, sizeof text, "%g", x);
    setValue(text);
}

void BaseNode::removeLastComma() {
    if (omitted_ == 0) {
        const size_t n = buffer_.size();
        if (n >= 3 && buffer_[n - 2] == ',') buffer_.resize(n - 2);
        return;
    }
    // The separator lies past the cap, or straddles it.
    if (tailSize_ < 2 || tail_[0] != ',') return;
    if (omitted_ >= 2) {
        omitted_ -= 2;
    } else {
        buffer_.resize(buffer_.size() - (2 - omitted_));
        omitted_ = 0;
    }
    tailSize_ = 0;
}

}  // namespace protocol
}  // namespace quorvix

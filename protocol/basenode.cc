#include "protocol/basenode.h"

#include <google/protobuf/stubs/common.h>

#include <cstdio>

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
    return text;
}

void BaseNode::startObj() { buffer_ += "{ "; }

void BaseNode::endObj() {
    removeLastComma();
    buffer_ += " }, ";
}

void BaseNode::startArray() { buffer_ += "[ "; }

void BaseNode::endArray() {
    removeLastComma();
    buffer_ += " ], ";
}

void BaseNode::setProperty(const std::string& name) {
    buffer_ += name;
    buffer_ += " : ";
}

void BaseNode::setValue(const std::string& text) {
    buffer_ += text;
    buffer_ += ", ";
}

void BaseNode::setValue(const char* text) {
    if (text != nullptr) buffer_ += text;
    buffer_ += ", ";
}

void BaseNode::setValue(bool flag) { buffer_ += flag ? "true, " : "false, "; }

void BaseNode::setValue(long long n) {
    buffer_ += std::to_string(n);
    buffer_ += ", ";
}

void BaseNode::setValue(unsigned long long n) {
    buffer_ += std::to_string(n);
    buffer_ += ", ";
}

void BaseNode::setValue(double x) {
    // Same as a stream's default double format: six significant digits, %g style.
    char text[64];
    std::snprintf(text, sizeof text, "%g", x);
    buffer_ += text;
    buffer_ += ", ";
}

void BaseNode::removeLastComma() {
    const size_t n = buffer_.size();
    if (n >= 3 && buffer_[n - 2] == ',') buffer_.resize(n - 2);
}

}  // namespace protocol
}  // namespace quorvix

#pragma once

#include <string>

namespace quorvix {
namespace protocol {

// The integer widths of the debug values.
using QXInt64 = long long;
using QXUInt64 = unsigned long long;

// Base of the record wrappers: a text buffer plus append operations that render
// a one-line debug text such as "{ id : 5, ns : CHAT }". Nothing parses these
// texts; names and values are written as they are, never quoted or escaped.
class BaseNode {
public:
    BaseNode() = default;
    BaseNode(const BaseNode&) {}
    BaseNode& operator=(const BaseNode&) { return *this; }
    virtual ~BaseNode() = default;

    // Returns the text built so far (trailing separator cut) and empties the
    // buffer, so the object can render again from scratch.
    virtual std::string toString();

    // Keeps only the first `bytes` of the text from here on and counts the rest (0: keep all),
    // so a huge record never renders whole.
    void setTextCap(size_t bytes) { cap_ = bytes; }
    // Bytes the cap left out of the text the last toString() returned.
    size_t omittedBytes() const { return lastOmitted_; }

    void startObj();
    void endObj();
    void startArray();
    void endArray();
    void setProperty(const std::string& name);

    void setValue(const std::string& text);
    // A value of which only `text` was kept and `omitted` further bytes were counted.
    void setValue(const std::string& text, size_t omitted);
    void setValue(const char* text);
    void setValue(bool flag);
    void setValue(long long n);
    void setValue(unsigned long long n);
    void setValue(double x);
    void setValue(int n) { setValue(static_cast<long long>(n)); }
    void setValue(long n) { setValue(static_cast<long long>(n)); }
    void setValue(unsigned int n) { setValue(static_cast<unsigned long long>(n)); }
    void setValue(unsigned long n) { setValue(static_cast<unsigned long long>(n)); }

    // Cuts the ", " separator when it ends the buffer; any other ending stays.
    void removeLastComma();

    // Writes a body's reply status as one object of its present `error_code` and `description`.
    template <class StatusRecord>
    void setStatusValue(const StatusRecord& status) {
        startObj();
        if (status.has_error_code()) {
            setProperty("error_code");
            setValue(static_cast<long long>(status.error_code()));
        }
        if (status.has_description()) {
            setProperty("description");
            setValue(status.description());
        }
        endObj();
    }

private:
    void append(const char* text, size_t size);

    std::string buffer_;
    size_t cap_ = 0;
    size_t omitted_ = 0;
    size_t lastOmitted_ = 0;
    // The last two bytes of the whole text, for cutting a separator that lies past the cap.
    char tail_[2] = {0, 0};
    int tailSize_ = 0;
};

}  // namespace protocol
}  // namespace quorvix

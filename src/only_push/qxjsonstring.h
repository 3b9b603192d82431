#pragma once

#include <string>

namespace quorvix {

// Marks a text as JSON so that an attribute value keeps it as the JSON-string kind.
class QXJsonString : public std::string {
public:
    QXJsonString() = default;
    QXJsonString(const std::string& json) : std::string(json) {}
    QXJsonString(const QXJsonString& other) = default;
    virtual ~QXJsonString() = default;

    QXJsonString& operator=(const QXJsonString& other) {
        if (this != &other) std::string::operator=(other);
        return *this;
    }
    QXJsonString& operator=(const std::string& json) {
        std::string::operator=(json);
        return *this;
    }
    QXJsonString& operator=(const char* json) {
        std::string::operator=(json ? json : "");
        return *this;
    }

    const std::string& get() const { return *this; }
};

}  // namespace quorvix

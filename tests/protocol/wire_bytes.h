#pragma once

// Helpers for writing golden wire bytes in tests and showing them on failure.

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace quorvix {
namespace protocol {
namespace testwire {

// The bytes of a literal, embedded zeros included: B("\x08\x00").
template <size_t N>
std::string B(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// The bytes of the list, in order: bytes({0x08, 0x01}).
inline std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Upper-case hex pairs split by single spaces: "08 01".
inline std::string hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// The bytes written as hex pairs, spaces between them optional: fromHex("08 01").
inline std::string fromHex(const char* text) {
    std::string out;
    unsigned value = 0;
    int n = 0;
    while (std::sscanf(text, " %2x%n", &value, &n) == 1) {
        out.push_back(static_cast<char>(value));
        text += n;
    }
    return out;
}

}  // namespace testwire
}  // namespace protocol
}  // namespace quorvix

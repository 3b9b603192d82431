#pragma once

#include <string>

namespace plat {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(const std::string& bytes);

}  // namespace plat

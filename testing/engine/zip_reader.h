#pragma once

// Opens a zip archive held in memory with minizip's reader, as the collection service would, so tests see the
// entries the engine wrote.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelto {
namespace testing {

// (name, bytes) of every entry in archive order; nullopt when the bytes are not a readable archive.
std::optional<std::vector<std::pair<std::string, std::string>>> unzip_entries(const std::string& archive);

}  // namespace testing
}  // namespace kelto

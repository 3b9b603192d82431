#pragma once

#include <cstddef>
#include <string>

namespace kelto {
namespace commons {
namespace zip {

// Adds the bytes as an entry of the archive (created when absent) at compression level 9.
// 0 on success; -1 for an empty path or name, no data, size 0, or a failure.
int add_to_zip_from_buffer(const std::string& archive, const std::string& entry, const void* data, size_t size);
// Adds the whole file; -1 also when it cannot be read completely or is empty.
int add_to_zip_from_file(const std::string& archive, const std::string& entry, const std::string& file);

}  // namespace zip
}  // namespace commons
}  // namespace kelto

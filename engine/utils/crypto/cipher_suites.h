#pragma once

#include <string>
#include <vector>

namespace kelto::utils::crypto::internal {

// The library's cipher list for cipher suites given by their standard names, in the given order, joined by ":".
// Names outside the table are skipped; empty when none is left.
std::string LibraryCipherList(const std::vector<std::string>& standard_names);

}  // namespace kelto::utils::crypto::internal

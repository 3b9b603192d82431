#pragma once

// A blocking name lookup that asks one name server (a DnsResponder's "127.0.0.1:port") for A and AAAA records;
// it stands in for the system resolver under the platform DNS resolver.

#include <string>
#include <vector>

namespace kelto {
namespace testing {

// False when the server answers neither family (NXDOMAIN, garbage, no answer within `timeout_seconds`, one attempt).
bool LookupThroughServer(const std::string& server, const std::string& host, std::vector<std::string>* addresses,
                         int timeout_seconds = 1);

}  // namespace testing
}  // namespace kelto

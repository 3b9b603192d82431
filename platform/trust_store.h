#pragma once

#include <string>

namespace plat {

// Which certificate authorities the URL sessions trust: the system's default paths, or
// one configured CA file (PEM) in their place. Peer and host name are always verified.
class TrustStore {
 public:
  // An empty path returns to the system defaults. Applies to transfers started afterwards.
  static void setCAFile(const std::string& path);
  static std::string caFile();
};

}  // namespace plat

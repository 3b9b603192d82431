#pragma once

#include <string>

namespace plat {

// Keeps a file or directory out of the device's backup. The mark is the extended attribute
// kBackupExclusionAttribute holding the single byte 1; this host keeps user attributes in the
// "user." namespace.
class BackupExclusion {
 public:
  static constexpr const char* kBackupExclusionAttribute = "user.com.apple.MobileBackup";

  // False when the path is missing or its file system keeps no extended attributes.
  static bool exclude(const std::string& path);
  static bool isExcluded(const std::string& path);
};

}  // namespace plat

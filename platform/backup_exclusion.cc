/*
 * Marks a path with a one-byte extended attribute and tests for exactly that mark.
 */
#include "platform/backup_exclusion.h"

#include <sys/xattr.h>

namespace plat {

bool BackupExclusion::exclude(const std::string& path) {
  const char one = 1;
  return setxattr(path.c_str(), kBackupExclusionAttribute, &one, 1, 0) == 0;
}

bool BackupExclusion::isExcluded(const std::string& path) {
  // Room for two bytes, so a longer value cannot pass for the one-byte mark.
  char value[2] = {};
  return getxattr(path.c_str(), kBackupExclusionAttribute, value, sizeof value) == 1 && value[0] == 1;
}

}  // namespace plat

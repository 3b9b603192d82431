/*
 * Checks how options find their work directory and how a device config reads its texts. The first
 * test points the container at a temporary root, lets the path be computed, and looks at the
 * directory and its backup mark; the second changes a shared device record between reads.
 */
#include "api/qxoptions.h"
#include "api/qxdeviceconfig.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>

#include "platform/backup_exclusion.h"
#include "platform/container.h"
#include "src/qxconfigmanager.h"
#include "tests/api/qxapi_test_support.h"

namespace qxsdk {
namespace {

TEST(QXOptionsTest, ComputedWorkPathIsCreatedAndKeptOutOfBackupsWhileASetPathIsLeftAlone) {
  quorvix::testsupport::TempDir root;
  if (!plat::BackupExclusion::exclude(root.path())) GTEST_SKIP() << "this file system keeps no user attributes";
  plat::Container::setRoot(root.path());
  QXOptions options;
  const std::string path = options.workPath();
  EXPECT_EQ(root.path() + "/Library/Application Support/TessellarSDK", path);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(plat::BackupExclusion::isExcluded(path));

  // A directory that is already there is marked again when the path is computed.
  ASSERT_EQ(0, removexattr(path.c_str(), plat::BackupExclusion::kBackupExclusionAttribute));
  // A new object has to compute the path for itself, which brings the mark back.
  QXOptions again;
  EXPECT_EQ(path, again.workPath());
  EXPECT_TRUE(plat::BackupExclusion::isExcluded(path));

  const std::string own = root.path() + "/own";
  options.setWorkPath(own);
  EXPECT_EQ(own, options.workPath());
  EXPECT_FALSE(std::filesystem::exists(own));
  // The root is static state, so it must not go on naming a temporary directory after this test.
  plat::Container::setRoot("");
}

TEST(QXDeviceConfigTest, TextsAreReadFromTheRecordAndEmptyOnesAreNone) {
  auto device = std::make_shared<quorvix::QXDeviceInfo>(quorvix::QXDeviceInfo{"mobile", "", "\xff\xfe"});
  QXDeviceConfig config(device);
  EXPECT_EQ("mobile", config.resource().value_or("?"));
  // An empty text and one that is not valid UTF-8 both read as no value.
  EXPECT_FALSE(config.deviceUUID());
  EXPECT_FALSE(config.deviceName());  // not UTF-8
  // A text is kept once read; one that was empty is read again.
  device->resource = "pad";
  // The config shares this record, so a change made here is visible to its later reads.
  device->deviceUUID = "u-1";
  EXPECT_EQ("mobile", config.resource().value_or("?"));
  EXPECT_EQ("u-1", config.deviceUUID().value_or("?"));
  // A missing record is allowed and gives no value.
  EXPECT_FALSE(QXDeviceConfig(nullptr).deviceName());
}

}  // namespace
}  // namespace qxsdk

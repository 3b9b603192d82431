/*
 * An error object pairs a numeric code with a text, and these cases pin down where that text comes
 * from: an empty description is looked up in the default table, a given one is kept as it is, and
 * a code outside the table gets an empty text. Errors are built with the constructor, changed with
 * setErrorCode and read back through their two public fields.
 */
#include "src/qxerror.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace quorvix {
namespace {

// Deleting an object through a base pointer is defined behaviour only while the base destructor is
// virtual.
static_assert(std::has_virtual_destructor<QXBaseObject>::value, "base must be polymorphic");
static_assert(std::is_polymorphic<QXError>::value, "error must be polymorphic");

TEST(QXErrorTest, DefaultTextsByCode) {
  struct Case {
    int code;
    const char* text;
  };
  // Texts are compared byte for byte. The constructor accepts -5 and keeps it, unlike
  // setErrorCode, which ignores negative codes.
  const Case cases[] = {
      {0, "No error"},
      {2, "Network isn't avaliable"},
      {100, "Appkey is invalid"},
      {200, "Same User is already login"},
      {204, "User dosn't exist"},
      {217, "User was kicked by other device"},
      {1000, "Add contact faild"},
      {1402, "The message id for creating a thread is invalid"},
      {106, ""},
      {999, ""},
      {-5, ""},
  };
  for (const auto& c : cases) {
    QXError error(c.code, "");
    EXPECT_EQ(error.mErrorCode, c.code);
    EXPECT_EQ(error.mDescription, c.text) << "code " << c.code;
  }
  EXPECT_EQ(QXError().mDescription, "No error");
}

TEST(QXErrorTest, TableHoldsEveryRowAndSharedTexts) {
  // Adding or removing a row must change this count.
  EXPECT_EQ(g_defaultErrorDescriptions.size(), 97u);
  EXPECT_EQ(g_defaultErrorDescriptions.begin()->first, 0);
  EXPECT_EQ(g_defaultErrorDescriptions.rbegin()->first, 1402);
  EXPECT_EQ(g_defaultErrorDescriptions.at(603), "User has no permission for this operation");
  EXPECT_EQ(g_defaultErrorDescriptions.at(603), g_defaultErrorDescriptions.at(703));
}

TEST(QXErrorTest, GivenDescriptionWinsOverTable) {
  QXError error(404, "disk gone");
  EXPECT_EQ(error.mDescription, "disk gone");
  error.setErrorCode(404, "custom");
  EXPECT_EQ(error.mErrorCode, 404);
  EXPECT_EQ(error.mDescription, "custom");
  error.setErrorCode(301);
  EXPECT_EQ(error.mErrorCode, 301);
  EXPECT_EQ(error.mDescription, "Server response timeout");
}

TEST(QXErrorTest, NegativeCodeInSetterChangesNothing) {
  QXError error(217, "");
  // The whole call is rejected, so "x" is not stored beside the old code either.
  error.setErrorCode(-5, "x");
  EXPECT_EQ(error.mErrorCode, 217);
  EXPECT_EQ(error.mDescription, "User was kicked by other device");
  error.setErrorCode(-1, "");
  EXPECT_EQ(error.mErrorCode, 217);
  EXPECT_EQ(error.mDescription, "User was kicked by other device");
}

TEST(QXErrorTest, SetterToUnknownCodeClearsOldText) {
  auto error = std::make_shared<QXError>(1, "");
  error->setErrorCode(999, "");
  EXPECT_EQ(error->mErrorCode, 999);
  EXPECT_EQ(error->mDescription, "");
}

}  // namespace
}  // namespace quorvix

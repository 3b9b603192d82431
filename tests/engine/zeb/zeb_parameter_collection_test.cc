/*
 * Checks how the zeb parameters take JSON values from the config engine, convert them, and give
 * them back. Values enter through onSetParameters and are read through the typed members, as JSON
 * text, or through the generic AnyValue interface. Across these tests 0 means accepted, -2 a wrong
 * type or malformed JSON, and -4 a key that is no longer registered. The collection registers its
 * keys with the engine for as long as it lives, so the engine has to be created first and
 * destroyed last.
 */
#include "engine/rtc_core/zeb_parameter_collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto {
namespace zeb {
namespace {

using commons::cjson::JsonWrapper;

class ZebParameterCollectionTest : public ::testing::Test {
 protected:
  int Set(const std::string& json) { return engine_.onSetParameters(nullptr, JsonWrapper(json), false, true, false); }
  // The parameter found is used without a null check, so the key must be one the collection
  // registers.
  std::string Get(const char* key) {
    JsonWrapper out;
    engine_.getParameter(key)->onGetParameter(key, nullptr, out);
    return out.toString(false);
  }

  // Must stay above parameters_, which registers with it on construction and withdraws on
  // destruction.
  config::ConfigEngine engine_;
  ZebParameterCollection parameters_{engine_};
};

TEST_F(ZebParameterCollectionTest, DefaultsAreTheDocumentedOnes) {
  EXPECT_FALSE(parameters_.staging_env.value());
  EXPECT_EQ(0, parameters_.ap_port.value());
  EXPECT_TRUE(parameters_.ap_addresses.values().empty());
  EXPECT_EQ("", parameters_.accelerator_address.first());
  EXPECT_EQ(0, parameters_.accelerator_address.second());
  EXPECT_EQ(0, parameters_.app_type.value());
  // Zero stands for no configured limit: the controller tests still see 100 connects per window
  // when nothing is set.
  EXPECT_EQ(0, parameters_.connection_frequency.value());
  EXPECT_EQ(0, parameters_.max_connections.value());
  EXPECT_TRUE(parameters_.crypto_link.value());
  EXPECT_FALSE(parameters_.enable_upload_log.value());
}

TEST_F(ZebParameterCollectionTest, AValueOfTheWrongJsonTypeIsRefusedAndChangesNothing) {
  // Starts from values that differ from the defaults, so a refused set that reset a parameter
  // would be noticed as well as one that overwrote it.
  ASSERT_EQ(0, Set(R"({"zeb.max_connections":7,"zeb.accelerator_address":["10.0.0.1",9],"zeb.ap_addresses":["k"],)"
                   R"("zeb.crypto_link":false,"zeb.staging_env":true})"));
  struct Case {
    const char* json;
  };
  // The address pair needs exactly a string followed by a number, so too short, swapped and too
  // long arrays all fail. Flags do not accept 1 or a quoted true.
  const Case cases[] = {
      {R"({"zeb.max_connections":"10"})"},
      {R"({"zeb.accelerator_address":["10.0.0.2"]})"},
      {R"({"zeb.accelerator_address":[1,"x"]})"},
      {R"({"zeb.accelerator_address":["10.0.0.2",1,2]})"},
      {R"({"zeb.ap_addresses":"a"})"},
      {R"({"zeb.crypto_link":1})"},
      {R"({"zeb.staging_env":"true"})"},
      {R"({"zeb.ap_port":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(-2, Set(c.json)) << c.json;
  EXPECT_EQ(7, parameters_.max_connections.value());
  EXPECT_EQ("10.0.0.1", parameters_.accelerator_address.first());
  EXPECT_EQ(9, parameters_.accelerator_address.second());
  EXPECT_EQ(std::vector<std::string>{"k"}, parameters_.ap_addresses.values());
  EXPECT_FALSE(parameters_.crypto_link.value());
  EXPECT_TRUE(parameters_.staging_env.value());
  EXPECT_EQ(-2, Set("{not json"));
  EXPECT_EQ(7, parameters_.max_connections.value());
}

TEST_F(ZebParameterCollectionTest, NumbersAreTruncatedTo16BitsAndListsKeepTheirStringsInOrder) {
  // Only the low 16 bits are kept: 70000 - 65536 = 4464. The fraction of 25000.9 is dropped, and
  // list elements that are not strings are skipped without failing the set.
  ASSERT_EQ(0, Set(R"({"zeb.connection_frequency":70000,"zeb.ap_port":25000.9,"zeb.ap_addresses":["a",1,"b",null]})"));
  EXPECT_EQ(4464, parameters_.connection_frequency.value());
  EXPECT_EQ(25000, parameters_.ap_port.value());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), parameters_.ap_addresses.values());
  // Beyond the int range the value is held to it first.
  ASSERT_EQ(0, Set(R"({"zeb.max_connections":1e20})"));
  // 1e20 is first held to 2147483647, whose low 16 bits are all ones, giving 65535.
  EXPECT_EQ(65535, parameters_.max_connections.value());
  // An empty list is a valid value and replaces the earlier entries.
  ASSERT_EQ(0, Set(R"({"zeb.ap_addresses":[]})"));
  EXPECT_TRUE(parameters_.ap_addresses.values().empty());
}

TEST_F(ZebParameterCollectionTest, ValuesReadBackInTheirJsonForm) {
  ASSERT_EQ(0, Set(R"({"zeb.accelerator_address":["127.0.0.1",4433],"zeb.ap_addresses":["x","y"],)"
                   R"("zeb.app_type":3,"zeb.enable_upload_log":true})"));
  EXPECT_EQ(R"(["127.0.0.1",4433])", Get(ZebParameterCollection::kAcceleratorAddress));
  EXPECT_EQ(R"(["x","y"])", Get(ZebParameterCollection::kApAddresses));
  EXPECT_EQ("3", Get(ZebParameterCollection::kAppType));
  EXPECT_EQ("true", Get(ZebParameterCollection::kEnableUploadLog));
  ASSERT_EQ(0, Set(R"({"zeb.accelerator_address":["",0]})"));
  EXPECT_EQ("", parameters_.accelerator_address.first());
  EXPECT_EQ(R"(["",0])", Get(ZebParameterCollection::kAcceleratorAddress));
}

TEST_F(ZebParameterCollectionTest, AnObserverHearsEverySetEvenUnchangedAndNotAfterItsOwnerIsGone) {
  std::vector<bool> heard;
  {
    base::ParameterHasSlots owner;
    // The last argument decides whether the callback runs at once with the current value; with
    // false, nothing is heard until the next set.
    parameters_.crypto_link.connect(&owner, [&](const bool& value) { heard.push_back(value); }, false);
    EXPECT_TRUE(heard.empty());
    ASSERT_EQ(0, Set(R"({"zeb.crypto_link":false})"));
    ASSERT_EQ(0, Set(R"({"zeb.crypto_link":false})"));
    EXPECT_EQ(-2, Set(R"({"zeb.crypto_link":"no"})"));
    // Runs immediately on the current false and stores its inverse, so the true in the expected
    // list marks this call. The two accepted sets gave false twice, and the refused one gave
    // nothing.
    parameters_.crypto_link.connect(&owner, [&](const bool& value) { heard.push_back(!value); }, true);
  }
  // The owner has been destroyed, so this set changes the value without reaching either callback.
  ASSERT_EQ(0, Set(R"({"zeb.crypto_link":true})"));
  EXPECT_EQ((std::vector<bool>{false, false, true}), heard);
  EXPECT_TRUE(parameters_.crypto_link.value());
}

TEST_F(ZebParameterCollectionTest, TheGenericValueInterfaceFollowsEachKind) {
  config::AnyValue any;
  ASSERT_TRUE(parameters_.staging_env.getValue(any));
  EXPECT_EQ(config::AnyValue::kBool, any.type);
  any.type = config::AnyValue::kString;
  any.value.s = "true";
  EXPECT_FALSE(parameters_.staging_env.setValue(any, false));
  JsonWrapper number("5");
  any.type = config::AnyValue::kJson;
  any.value.j = number.node();
  // Success here does not mean the value was taken: 5 is no boolean, yet the call returns true and
  // the flag still reads false.
  EXPECT_TRUE(parameters_.staging_env.setValue(any, false));
  EXPECT_FALSE(parameters_.staging_env.value());
  // Numbers and the address pair offer no generic read, unlike the flag above, though a number can
  // still be set from a JSON node.
  EXPECT_FALSE(parameters_.max_connections.getValue(any));
  any.value.j = number.node();
  EXPECT_TRUE(parameters_.max_connections.setValue(any, false));
  EXPECT_EQ(5, parameters_.max_connections.value());
  EXPECT_FALSE(parameters_.accelerator_address.getValue(any));
}

TEST(ZebParameterRegistrationTest, KeysRegisterForTheCollectionsLifeAndTakeAKeptValue) {
  config::ConfigEngine engine;
  JsonWrapper kept("7");
  // Set before any collection exists; the engine keeps the value and hands it over when the key is
  // registered.
  engine.setParameters(ZebParameterCollection::kMaxConnections, kept.node());
  {
    ZebParameterCollection parameters(engine);
    EXPECT_EQ(7, parameters.max_connections.value());
    EXPECT_NE(nullptr, engine.getParameter(ZebParameterCollection::kEnableUploadLog));
  }
  // Leaving the block destroyed the collection, which removed its keys, so the set below is
  // refused with -4 rather than kept.
  EXPECT_EQ(nullptr, engine.getParameter(ZebParameterCollection::kStagingEnv));
  EXPECT_EQ(-4, engine.onSetParameters(nullptr, JsonWrapper(R"({"zeb.max_connections":3})"), false, true, false));
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

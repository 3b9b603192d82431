/*
 * Pins JsonWrapper, which puts ownership and typed access around a cJSON tree, along with the json
 * helper functions and the storage that keeps nothing. A wrapper owns its tree unless it is built
 * from a node with false; such a view edits the parent's tree but cannot release it. Reads fall
 * back to the caller's default when a member is missing or has another type.
 */
#include "engine/utils/storage/json_wrapper.h"

#include <gtest/gtest.h>

#include "engine/utils/storage/storage.h"

namespace kelto {
namespace {

using commons::cjson::JsonWrapper;

TEST(JsonWrapper, EmptyOrInvalidTextGivesAnEmptyWrapper) {
  // The cast is needed because the list must deduce one element type, and a bare nullptr does not
  // deduce as const char*.
  for (const char* text : {static_cast<const char*>(nullptr), "", "{bad", "[1,"}) {
    JsonWrapper json(text);
    EXPECT_FALSE(json.isValid());
    EXPECT_EQ(json.toString(false), "");
    EXPECT_EQ(json.getIntValue("a", 9), 9);
    EXPECT_EQ(json.getArraySize(), 0);
    EXPECT_FALSE(json.getChild().isValid());
  }
}

TEST(JsonWrapper, ReadsMembersAndArrayItems) {
  JsonWrapper json(R"({"n":7,"s":"abc","list":["x",{"k":1}]})");
  EXPECT_EQ(json.getIntValue("n", 0), 7);
  EXPECT_EQ(json.getIntValue("s", -1), -1);
  EXPECT_STREQ(json.getStringValue("s", "d"), "abc");
  EXPECT_STREQ(json.getStringValue("missing", "d"), "d");
  // Passing false makes this a view: json keeps ownership of the list node and must outlive it.
  JsonWrapper list(json.findNode("list"), false);
  EXPECT_TRUE(list.isArray());
  EXPECT_EQ(list.getArraySize(), 2);
  EXPECT_TRUE(list.isString(0));
  EXPECT_TRUE(list.isObject(1));
  EXPECT_STREQ(list.getStringValue(0, "d"), "x");
  EXPECT_STREQ(list.getStringValue(5, "d"), "d");
  JsonWrapper first = json.getChild();
  EXPECT_STREQ(first.getName(), "n");
  EXPECT_STREQ(first.getNext().getName(), "s");
  // The second argument filters by type, so a number named "n" is not found when a string is asked
  // for.
  EXPECT_EQ(json.findNode("n", cJSON_String), nullptr);
  EXPECT_NE(json.findNode("n", cJSON_Number), nullptr);
}

TEST(JsonWrapper, StringNodePrintsWithoutQuotes) {
  JsonWrapper json;
  json.setStringValue("abc");
  // A lone string node prints its bare text, so the result is not JSON that could be parsed back.
  EXPECT_EQ(json.toString(false), "abc");
  JsonWrapper object(R"({"a": [1, 2]})");
  EXPECT_EQ(object.toString(false), R"({"a":[1,2]})");
}

TEST(JsonWrapper, SettersChangeNumbersInPlaceAndReplaceOtherContent) {
  JsonWrapper json(R"({"a":1})");
  // The root is an object, not a number, so the whole content is replaced.
  json.setIntValue(5);
  EXPECT_EQ(json.toString(false), "5");

  JsonWrapper number("7");
  number.setDoubleValue(2.5);
  // Setting a number updates both cJSON fields, and the integer one is truncated from 2.5 to 2.
  EXPECT_EQ(number.node()->valueint, 2);
  EXPECT_DOUBLE_EQ(number.node()->valuedouble, 2.5);

  JsonWrapper flag("true");
  flag.setBooleanValue(false);
  EXPECT_EQ(flag.toString(false), "false");
  flag.setUIntValue(4000000000U);
  // 4000000000 is above the int limit of 2147483647, so the exact value is checked in the double
  // field.
  EXPECT_DOUBLE_EQ(flag.node()->valuedouble, 4000000000.0);
}

TEST(JsonWrapper, InPlaceEditOfAChildChangesTheTree) {
  JsonWrapper json(R"({"n":1,"o":{}})");
  JsonWrapper child(json.findNode("n"), false);
  child.setIntValue(3);
  EXPECT_EQ(json.toString(false), R"({"n":3,"o":{}})");
  // A view has nothing to hand over, so release returns null and the view keeps pointing at its
  // node.
  EXPECT_EQ(child.release(), nullptr);
  EXPECT_TRUE(child.isValid());
}

TEST(JsonWrapper, SetObjectValueCopiesAndReplacesByKey) {
  JsonWrapper json;
  json.setObjectType();
  JsonWrapper value(R"({"x":1})");
  json.setObjectValue("k", value);
  // Setting an existing key replaces its value instead of adding a second "k" member; the null key
  // on the next line is ignored.
  json.setObjectValue("k", JsonWrapper("[2]"));
  json.setObjectValue(nullptr, value);
  EXPECT_EQ(json.toString(false), R"({"k":[2]})");
  EXPECT_TRUE(json.eraseNode("k"));
  EXPECT_FALSE(json.eraseNode("k"));
  EXPECT_TRUE(json.addItemToObject("a", cJSON_CreateNumber(1)));
  // Here the wrapper is empty and the item is null, and the call reports failure.
  EXPECT_FALSE(JsonWrapper().addItemToObject("a", nullptr));
}

TEST(JsonWrapper, CopiesAreDeepAndMovesTransferOwnership) {
  JsonWrapper json(R"({"a":1})");
  JsonWrapper copy = json;
  copy.eraseNode("a");
  EXPECT_EQ(json.toString(false), R"({"a":1})");
  JsonWrapper moved;
  // Assigning to an existing wrapper exercises move assignment rather than the move constructor.
  moved = std::move(json);
  EXPECT_FALSE(json.isValid());
  EXPECT_EQ(moved.toString(false), R"({"a":1})");
  cJSON* released = moved.release();
  ASSERT_NE(released, nullptr);
  // After release the caller owns the tree and must delete it; the wrapper is left empty and will
  // not free it again.
  cJSON_Delete(released);
  EXPECT_FALSE(moved.isValid());
}

TEST(JsonHelpers, ReadAndBuildNodes) {
  commons::cjson::JsonWrapper json;
  EXPECT_FALSE(commons::json::from_string(json, "nope"));
  EXPECT_TRUE(commons::json::from_string(json, R"(["a",3])"));
  std::string text;
  EXPECT_TRUE(commons::json::get_string(commons::json::get_array_item(json.node(), 0), text));
  EXPECT_EQ(text, "a");
  EXPECT_FALSE(commons::json::get_string(commons::json::get_array_item(json.node(), 1), text));
  EXPECT_EQ(commons::json::get_array_size(json.node()), 2);
  commons::cjson::JsonWrapper copy;
  commons::json::copy(json.node(), copy);
  EXPECT_EQ(copy.toString(false), R"(["a",3])");
  // The copy held an array until now; setting a string, and then an int, replaces the node's type
  // as well as its value.
  commons::json::set_string(copy, "s");
  EXPECT_TRUE(copy.isString());
  commons::json::set_int(copy, 12);
  EXPECT_EQ(copy.toString(false), "12");
}

TEST(StorageEmpty, SavesSucceedAndStringLoadsFail) {
  // The storage made here accepts saves but keeps nothing. A string load reports failure, while an
  // integer load reports success and leaves the caller's number as it was, so a true result does
  // not prove that a value was stored.
  std::shared_ptr<utils::Storage> storage = utils::Storage::Create();
  EXPECT_TRUE(storage->Open("x"));
  EXPECT_TRUE(storage->Save("k", "s", std::string("value"), 0));
  EXPECT_TRUE(storage->Save("k", "s", 5LL, 0));
  std::string text = "kept";
  EXPECT_FALSE(storage->Load("k", "s", text, nullptr));
  EXPECT_EQ(text, "kept");
  long long number = 77;
  EXPECT_TRUE(storage->Load("k", "s", number, nullptr));
  EXPECT_EQ(number, 77);
}

}  // namespace
}  // namespace kelto

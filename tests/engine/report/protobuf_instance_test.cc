#include "engine/main/protobuf_instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/facilities/argus/cache_items.pb-c.h"
#include "engine/facilities/argus/message.pb-c.h"
#include "engine/facilities/argus/zeb_report_items.pb-c.h"
#include "tests/engine/report/report_test_support.h"

namespace kelto {
namespace base {
namespace {

using kelto::testing::Hex;

using Quit = ProtobufInstance<Io__Kelto__Pb__Zeb__Quit>;
using Ap = ProtobufInstance<Io__Kelto__Pb__Zeb__ApEvent>;
using Envelope = ProtobufInstance<Io__Kelto__Pb__Message__Message>;
using Document = ProtobufInstance<Io__Kelto__Pb__Cache__CacheDocument>;
using ReportDocument = ProtobufInstance<Io__Kelto__Pb__Cache__ReportCacheDocument>;

#define QUIT_FUNCTIONS KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__quit)
#define AP_FUNCTIONS KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__zeb__ap_event)

// Names match fields whatever their case, but only string and bytes fields of the asked kind.
TEST(ProtobufInstanceTest, NamesFindOnlyStringAndBytesFieldsOfTheAskedKindIgnoringCase) {
  Quit quit(QUIT_FUNCTIONS);
  EXPECT_TRUE(quit.setString("ZeBuUiD", "u"));
  EXPECT_FALSE(quit.setString("lts", "1"));  // int64
  EXPECT_FALSE(quit.setString("zebuuid ", "1"));
  EXPECT_FALSE(quit.setString("", "1"));
  EXPECT_EQ(quit.getStringList("zebuuid"), nullptr);
  EXPECT_EQ(quit.getWrapper("lts"), nullptr);

  Ap ap(AP_FUNCTIONS);
  EXPECT_FALSE(ap.setString("serveriplist", "x"));
  ASSERT_NE(ap.getStringList("SERVERIPLIST"), nullptr);
  EXPECT_EQ(ap.getStringList("ec"), nullptr);

  // The same name gives the same staged string; a differently cased name binds the field a second time.
  std::string* first = quit.getString("zebuuid");
  EXPECT_EQ(first, quit.getString("zebuuid"));
  EXPECT_NE(first, quit.getString("ZeBuUiD"));
  EXPECT_EQ(first, &quit.getWrapper("zebuuid")->value());
}

// Both bindings write the field when packing, in name order, so the one sorting last ("zebuuid" after "zebUuid")
// wins: 08 01 (lts 1) 12 01 62 (zebUuid "b").
TEST(ProtobufInstanceTest, TwoBindingsOfOneFieldWriteInNameOrder) {
  Quit quit(QUIT_FUNCTIONS);
  quit.message()->lts = 1;
  quit.setString("zebuuid", "b");
  quit.setString("zebUuid", "a");
  std::string out;
  EXPECT_EQ(quit.PackInstance(out), 5u);
  EXPECT_EQ(Hex(out), "08 01 12 01 62");
}

// However many bindings there are, and however long their names, packing writes them in name order.
TEST(ProtobufInstanceTest, ManyBindingsOfOneFieldStillWriteInNameOrder) {
  Quit quit(QUIT_FUNCTIONS);
  std::vector<std::string> names;
  for (unsigned mask = 0; mask < 32; ++mask) {
    std::string name = "zebuuid";
    for (unsigned bit = 0; bit < 5; ++bit) {
      if (mask & (1u << bit)) name[bit] = static_cast<char>(name[bit] - 'a' + 'A');
    }
    names.push_back(name);
  }
  names.push_back(std::string(40, 'z'));  // past any short-name room
  for (const auto& name : names) {
    std::string* staged = name.size() == 7 ? quit.getString(name) : quit.getString(name, &quit.message()->zebuuid);
    ASSERT_NE(staged, nullptr) << name;
    *staged = name;
  }
  std::string out;
  quit.PackInstance(out);
  EXPECT_STREQ(quit.message()->zebuuid, std::string(40, 'z').c_str());  // sorts last
  quit.PrePack("ZEBUUid");  // one binding alone
  EXPECT_STREQ(quit.message()->zebuuid, "ZEBUUid");
  for (const auto& name : names) EXPECT_EQ(quit.getWrapper(name)->value(), name);
}

// A message of defaults packs to nothing and leaves the output as it was; an empty staged string is not written.
TEST(ProtobufInstanceTest, DefaultsPackToNothingAndLeaveTheOutputUntouched) {
  Quit quit(QUIT_FUNCTIONS);
  quit.setString("zebuuid", "");
  std::string out = "kept";
  EXPECT_EQ(quit.PackInstance(out), 0u);
  EXPECT_EQ(out, "kept");
  EXPECT_STREQ(quit.message()->zebuuid, "");
  EXPECT_NE(quit.message()->zebuuid, protobuf_c_empty_string);  // a copy of its own

  Envelope envelope(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__message__message));
  envelope.setString("msg", "");
  EXPECT_EQ(envelope.PackInstance(out), 0u);
  EXPECT_EQ(envelope.message()->msg.len, 0u);
  EXPECT_EQ(envelope.message()->msg.data, nullptr);
}

// Repacking frees what the field held (the sanitizer build sees any leak or double free); an emptied list ends
// with count 0 and no array.
TEST(ProtobufInstanceTest, RepackingReplacesWhatTheFieldsHeld) {
  Ap ap(AP_FUNCTIONS);
  std::vector<std::string>* list = ap.getStringList("serveriplist");
  *list = {"1.1.1.1", "2.2.2.2"};
  ap.setString("serverip", "first");
  std::string out;
  ap.PackInstance(out);
  ASSERT_EQ(ap.message()->n_serveriplist, 2u);
  EXPECT_STREQ(ap.message()->serveriplist[1], "2.2.2.2");
  ap.setString("serverip", "second");
  list->clear();
  out.clear();
  ap.PackInstance(out);
  EXPECT_EQ(ap.message()->n_serveriplist, 0u);
  EXPECT_EQ(ap.message()->serveriplist, nullptr);
  EXPECT_STREQ(ap.message()->serverip, "second");
  // 22 06 "second" (field 4)
  EXPECT_EQ(Hex(out), "22 06 73 65 63 6F 6E 64");
}

// A NUL ends a string field on the wire; a bytes field keeps every byte.
TEST(ProtobufInstanceTest, StringFieldsEndAtANulAndBytesFieldsKeepEveryByte) {
  const std::string staged("a\0b", 3);
  Quit quit(QUIT_FUNCTIONS);
  quit.setString("zebuuid", staged);
  std::string out;
  quit.PackInstance(out);
  EXPECT_EQ(Hex(out), "12 01 61");
  Envelope envelope(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__message__message));
  envelope.setString("msg", staged);
  envelope.PackInstance(out);
  EXPECT_EQ(Hex(out), "12 03 61 00 62");
}

// Unpacking loads what the bytes hold and drops the bindings; "" gives a fresh message; bytes that do not parse
// leave no message, so nothing binds and packing gives 0 with the output untouched.
TEST(ProtobufInstanceTest, UnpackingLoadsReplacesOrLeavesNoMessage) {
  Document document(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__cache__cache_document));
  document.setString("installid", "old");
  // 2A 03 "abc" (installId, field 5), 30 07 (netEngine 7, field 6)
  document.UnpackInstance(std::string("\x2A\x03" "abc" "\x30\x07", 7));
  ASSERT_NE(document.message(), nullptr);
  EXPECT_EQ(document.getWrapper("installid"), nullptr);
  EXPECT_EQ(*document.getString("installId"), "abc");
  EXPECT_EQ(document.message()->netengine, 7);
  *document.getString("installId") = "xyz";
  std::string out;
  document.PackInstance(out);
  EXPECT_EQ(Hex(out), "2A 03 78 79 7A 30 07");

  document.UnpackInstance("");
  ASSERT_NE(document.message(), nullptr);
  EXPECT_EQ(document.getWrapper("installId"), nullptr);
  EXPECT_EQ(*document.getString("installid"), "");

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated length", std::string("\x2A\x05" "ab", 4)},
      {"wrong wire type for a string", std::string("\x2D\x01\x02\x03\x04", 5)},
      {"varint without end", std::string("\x30\xFF\xFF", 3)},
      {"field number 0", std::string("\x00\x01", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    document.reset();
    document.setString("installid", "staged");
    document.UnpackInstance(c.bytes);
    EXPECT_EQ(document.message(), nullptr);
    EXPECT_EQ(document.getString("installid"), nullptr);
    EXPECT_FALSE(document.setString("installid", "x"));
    std::string kept = "kept";
    EXPECT_EQ(document.PackInstance(kept), 0u);
    EXPECT_EQ(kept, "kept");
  }
  document.reset();
  EXPECT_NE(document.message(), nullptr);
}

// Repeated bytes load element by element, empty elements included, and pack back the same way:
// 0A 02 "hi", 0A 00, 0A 01 00.
TEST(ProtobufInstanceTest, RepeatedBytesRoundTripWithEmptyElements) {
  ReportDocument document(KELTO_PROTOBUF_FUNCTIONS(io__kelto__pb__cache__report_cache_document));
  const std::string bytes("\x0A\x02hi\x0A\x00\x0A\x01\x00", 9);
  document.UnpackInstance(bytes);
  std::vector<std::string>* list = document.getStringList("reportcachelist");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (std::vector<std::string>{"hi", "", std::string(1, '\0')}));
  std::string out;
  document.PackInstance(out);
  EXPECT_EQ(out, bytes);
  list->clear();
  out = "kept";
  EXPECT_EQ(document.PackInstance(out), 0u);
  EXPECT_EQ(document.message()->n_reportcachelist, 0u);
  EXPECT_EQ(document.message()->reportcachelist, nullptr);
}

// The bindings of the raw field forms: null fields bind nothing, a bound name answers from its wrapper.
TEST(ProtobufInstanceTest, RawFieldBindingsNeedAFieldAndANewName) {
  Quit quit(QUIT_FUNCTIONS);
  char** field = &quit.message()->zebuuid;
  EXPECT_EQ(quit.getString("", field), nullptr);
  EXPECT_EQ(quit.getString("any", static_cast<char**>(nullptr)), nullptr);
  std::string* staged = quit.getString("any", field);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(quit.getString("any", static_cast<char**>(nullptr)), staged);
  *staged = "z";
  quit.PrePack("other");
  EXPECT_STREQ(quit.message()->zebuuid, "");
  quit.PrePack("any");
  EXPECT_STREQ(quit.message()->zebuuid, "z");

  Ap ap(AP_FUNCTIONS);
  EXPECT_EQ(ap.getStringList("list", nullptr, &ap.message()->serveriplist), nullptr);
  EXPECT_EQ(ap.getStringList("list", &ap.message()->n_serveriplist, static_cast<char***>(nullptr)), nullptr);
  EXPECT_NE(ap.getStringList("list", &ap.message()->n_serveriplist, &ap.message()->serveriplist), nullptr);
}

// The schema: field counts and the wire forms of empty messages.
TEST(ProtobufInstanceTest, SchemaMessagesHaveTheirFieldCountsAndEmptyFormsPackToNothing) {
  EXPECT_EQ(io__kelto__pb__zeb__crash_event__descriptor.n_fields, 29u);
  EXPECT_EQ(io__kelto__pb__cache__cache_document__descriptor.n_fields, 10u);
  EXPECT_EQ(io__kelto__pb__zeb__initialize__descriptor.n_fields, 11u);
  Io__Kelto__Pb__Message__Message envelope = IO__KELTO__PB__MESSAGE__MESSAGE__INIT;
  EXPECT_EQ(io__kelto__pb__message__message__get_packed_size(&envelope), 0u);
  EXPECT_STREQ(io__kelto__pb__zeb__ap_event__descriptor.fields[7].name, "serverIpList");
}

}  // namespace
}  // namespace base
}  // namespace kelto

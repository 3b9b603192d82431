/*
 * Fills in report events, packs them and compares the bytes, either as a hex dump or decoded back
 * into an id and a map of named fields. What pack() returns is an envelope: the id in field 1,
 * then the event's own message in field 2, left out when that message is empty. Zero numbers and
 * empty strings are not written, so an expected map lists just the fields that hold something.
 * Those maps are compared whole, so a field too many fails a test as surely as a missing one. The
 * hex checks also pin field numbers and order, which the decoded maps cannot show.
 */
#include "engine/rtc_core/report/zeb_event.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/engine/report_envelope.h"
#include "tests/engine/report/report_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using kelto::testing::DecodeReportEnvelope;
using kelto::testing::Hex;
using kelto::testing::ReportEnvelope;
using Fields = std::map<std::string, std::vector<std::string>>;

// An event of defaults leaves the inner message empty: the envelope is only 08 B1 49 (id 9393).
TEST(ZebEventTest, QuitOfDefaultsPacksToTheIdAlone) {
  QuitEvent quit;
  quit.id = QuitEvent::kId;
  EXPECT_EQ(Hex(quit.pack()), "08 B1 49");
}

// The inner bytes of one event are gone before the next packs on the same thread: a long event, then defaults.
TEST(ZebEventTest, DefaultsAfterAFullEventStillPackToTheIdAlone) {
  ConnectServerEvent full;
  full.id = ConnectServerEvent::kId;
  full.lts = 1;
  // This 32-character id and the request id take the event past 40 bytes, so inner bytes left
  // behind by it would be plain to see in the short events packed next.
  full.zebUuid = "5f0c2d9e8b7a4c3e9d1f6a2b3c4d5e6f";
  full.requestId = "req-00000000000000000017";
  ASSERT_GT(full.pack().size(), 40u);
  QuitEvent quit;
  quit.id = QuitEvent::kId;
  EXPECT_EQ(Hex(quit.pack()), "08 B1 49");
  // The same class as the long event, with another member set: a leftover lts, zebUuid or
  // requestId would add bytes beside ec.
  ConnectServerEvent small;
  small.id = ConnectServerEvent::kId;
  small.ec = 1;
  // 08 AB 49 (id 9387) 12 02 (msg, 2 bytes) 20 01 (field 4, ec = 1).
  EXPECT_EQ(Hex(small.pack()), "08 AB 49 12 02 20 01");
}

// Envelope 08 9C 06 (id 796) 12 1B (msg, 27 bytes); the instance id goes to vlqsUuid (2) and zebUuid (11).
TEST(ZebEventTest, InitializeCarriesTheInstanceIdTwice) {
  // One-character strings and small numbers keep each length and value to a single byte, so the
  // dump can be read by hand. A tag byte is the field number times 8 plus the wire type, 0 for a
  // number and 2 for a string: zebUuid in field 11 gives 11 * 8 + 2 = 90, or 5A.
  InitializeEvent event;
  event.id = InitializeEvent::kId;
  event.lts = 1;
  event.zebUuid = "u";
  event.version = "v";
  event.os = 2;
  event.installId = "i";
  event.networkType = 1;
  event.networkSubtype = 2;
  event.siglevel = 3;
  event.rssi = 4;
  event.did = "d";
  EXPECT_EQ(Hex(event.pack()),
            "08 9C 06 12 1B "
            "08 01 "     // lts
            "12 01 75 "  // vlqsUuid "u"
            "1A 01 76 "  // version "v"
            "20 02 "     // os
            "2A 01 69 "  // installId "i"
            "30 01 38 02 40 03 48 04 "  // networkType, networkSubtype, siglevel, rssi
            "52 01 64 "                 // did "d"
            "5A 01 75");                // zebUuid "u"
}

TEST(ZebEventTest, ApEventListsEveryServerAddressInOrder) {
  ApEvent event;
  event.id = ApEvent::kId;
  event.zebUuid = "z";
  // Deliberately out of numeric order, so a list that got sorted on its way into the message would
  // fail.
  event.serverIpList = {"10.0.0.3", "10.0.0.1", "10.0.0.2"};
  event.ec = 5;
  event.flag = 1;
  ReportEnvelope decoded = DecodeReportEnvelope(event.pack());
  ASSERT_TRUE(decoded.inner_ok);
  EXPECT_EQ(decoded.id, 9383);
  // No lts is expected: the event never sets it, and a zero is not written.
  EXPECT_EQ(decoded.fields, (Fields{{"zebUuid", {"z"}},
                                    {"ec", {"5"}},
                                    {"flag", {"1"}},
                                    {"serverIpList", {"10.0.0.3", "10.0.0.1", "10.0.0.2"}}}));
  // 12 01 7A zebUuid, 18 05 ec, 38 01 flag, then three field-8 entries.
  EXPECT_EQ(Hex(decoded.msg),
            "12 01 7A 18 05 38 01 42 08 31 30 2E 30 2E 30 2E 33 42 08 31 30 2E 30 2E 30 2E 31 42 08 31 30 2E 30 2E 30 "
            "2E 32");

  // The same event is packed a second time, so the result must follow the members as they now
  // stand. An emptied list leaves no field-8 entry at all, not one with an empty string.
  event.serverIpList.clear();
  decoded = DecodeReportEnvelope(event.pack());
  EXPECT_EQ(decoded.fields.count("serverIpList"), 0u);
}

// Each event class fills its own message from its members; the id alone names the kind.
TEST(ZebEventTest, EveryClassWritesItsMembersToItsMessage) {
  // Sets the members shared by the events, through their base class. The lts needs more than 32
  // bits, so a narrowed field would change it, and the negative vid shows that the sign survives.
  // The vid is set on every event here but expected only where the message carries one; elsewhere,
  // as in NetworkInformation, its appearance would fail the comparison.
  auto base = [](IZebEvent& e, int32_t id) {
    e.id = id;
    e.lts = 1700000000123;
    e.zebUuid = "inst";
    e.vid = -2;
  };
  // One packed event and what it should decode to. The fields hold what is particular to the
  // event; lts and zebUuid are left out because the checking loop adds them to each case.
  struct Case {
    std::string type;
    std::string packed;
    Fields fields;
  };
  std::vector<Case> cases;
  {
    NetworkInformationEvent e;
    base(e, 9379);
    e.networkType = 2;
    e.networkSubtype = 13;
    e.siglevel = 4;
    e.rssi = 60;
    cases.push_back({"NetworkInformation", e.pack(),
                     {{"networkType", {"2"}}, {"networkSubtype", {"13"}}, {"siglevel", {"4"}}, {"rssi", {"60"}}}});
  }
  {
    RenewTokenEvent e;
    base(e, 9380);
    e.token = "tok";
    cases.push_back({"RenewToken", e.pack(), {{"token", {"tok"}}}});
  }
  {
    RenewTokenResEvent e;
    base(e, 9381);
    e.resCode = 403;
    cases.push_back({"RenewTokenRes", e.pack(), {{"resCode", {"403"}}}});
  }
  {
    PrivilegeWillExpireEvent e;
    base(e, 9382);
    e.token = "t2";
    cases.push_back({"PrivilegeWillExpire", e.pack(), {{"token", {"t2"}}}});
  }
  {
    ClientLinkCreatedEvent e;
    base(e, 9384);
    e.clientConnectionId = "c1";
    e.ec = 7;
    e.responseTime = 30;
    e.serverTs = 99;
    e.serverIp = "1.2.3.4";
    e.appType = 3;
    cases.push_back({"ClientLinkCreated", e.pack(),
                     {{"clientConnectionId", {"c1"}}, {"ec", {"7"}}, {"responseTime", {"30"}}, {"serverTs", {"99"}},
                      {"serverIp", {"1.2.3.4"}}, {"vid", {"-2"}}, {"appType", {"3"}}}});
  }
  {
    ClientLinkChangedEvent e;
    base(e, 9385);
    e.clientConnectionId = "c2";
    cases.push_back({"ClientLinkChanged", e.pack(), {{"clientConnectionId", {"c2"}}}});
  }
  {
    ConnectClientEvent e;
    base(e, 9386);
    e.clientConnectionId = "c3";
    e.responseTime = 8;
    e.opId = 77;
    e.chainId = 4;
    e.requestId = "r3";
    cases.push_back({"ConnectClient", e.pack(),
                     {{"clientConnectionId", {"c3"}}, {"responseTime", {"8"}}, {"opId", {"77"}}, {"chainId", {"4"}},
                      {"requestId", {"r3"}}, {"vid", {"-2"}}}});
  }
  {
    ConnectServerEvent e;
    base(e, 9387);
    e.serverConnectionId = "s4";
    e.ec = 1;
    e.responseTime = 9;
    e.serverTs = 5;
    e.chainId = 6;
    e.requestId = "r4";
    cases.push_back({"ConnectServer", e.pack(),
                     {{"serverConnectionId", {"s4"}}, {"ec", {"1"}}, {"responseTime", {"9"}}, {"serverTs", {"5"}},
                      {"chainId", {"6"}}, {"requestId", {"r4"}}, {"vid", {"-2"}}}});
  }
  {
    ServerLinkChangedEvent e;
    base(e, 9388);
    e.serverConnectionId = "s5";
    e.requestId = "r5";
    cases.push_back({"ServerLinkChanged", e.pack(),
                     {{"serverConnectionId", {"s5"}}, {"requestId", {"r5"}}, {"vid", {"-2"}}}});
  }
  {
    ConnectionUpdateEvent e;
    // This message carries the instance id twice, as vlqsUuid and as zebUuid, but no vid. The loop
    // below adds only zebUuid, so vlqsUuid has to be listed here.
    base(e, 797);
    e.clientConnectionId = "c6";
    e.serverConnectionId = "s6";
    e.requestId = "r6";
    cases.push_back({"ConnectionUpdate", e.pack(),
                     {{"vlqsUuid", {"inst"}}, {"clientConnectionId", {"c6"}}, {"serverConnectionId", {"s6"}},
                      {"requestId", {"r6"}}}});
  }
  {
    ConnectionClosedEvent e;
    base(e, 9389);
    e.requestId = "r7";
    cases.push_back({"ConnectionClosed", e.pack(), {{"requestId", {"r7"}}, {"vid", {"-2"}}}});
  }
  // One class serves two ids, and pack() writes the one the member holds. The loop therefore adds
  // two cases, at indices 11 and 12, which the last check of this test relies on.
  for (int32_t id : {FirstPacketSentEvent::kSentId, FirstPacketSentEvent::kReceivedId}) {
    FirstPacketSentEvent e;
    base(e, id);
    e.serverConnectionId = "s8";
    cases.push_back({"FirstPacketSent", e.pack(), {{"serverConnectionId", {"s8"}}, {"vid", {"-2"}}}});
  }
  // Matched to the cases by position, so a new case needs its id at the same place. The ids are
  // written as numbers rather than taken from the classes, so a changed constant is noticed. The
  // size check comes first because the loop indexes both lists with the same i.
  const std::vector<int32_t> ids = {9379, 9380, 9381, 9382, 9384, 9385, 9386, 9387, 9388, 797, 9389, 9391, 9392};
  ASSERT_EQ(cases.size(), ids.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type + " " + std::to_string(ids[i]));
    ReportEnvelope decoded = DecodeReportEnvelope(cases[i].packed);
    // Stops the whole test at the first message that does not parse, since comparing its fields
    // would say nothing useful.
    ASSERT_TRUE(decoded.inner_ok);
    EXPECT_EQ(decoded.id, ids[i]);
    EXPECT_EQ(decoded.type, cases[i].type);
    Fields expected = cases[i].fields;
    expected["lts"] = {"1700000000123"};
    expected["zebUuid"] = {"inst"};
    EXPECT_EQ(decoded.fields, expected);
  }
  // The two first-packet facts differ only in their id.
  EXPECT_EQ(DecodeReportEnvelope(cases[11].packed).msg, DecodeReportEnvelope(cases[12].packed).msg);
}

// The crash event takes the record and the general context of the crashed run; its version and dump type are
// constants, and the base vid and instance id are not part of it.
TEST(ZebEventTest, CrashEventReportsVersionOneAndDumpTypeZeroWhateverTheRecordHolds) {
  CrashEvent event;
  event.id = CrashEvent::kId;
  event.lts = 1700000000999;
  event.vid = 44;
  event.zebUuid = "inst";
  event.sid = "sess";
  event.cname = "chan";
  event.cid = 12;
  event.uid = 34;
  utils::CrashContext& crash = event.crashInfo.crash;
  // These two values must not reach the report: crashVer is expected as 1 in spite of the 7, and
  // the dump type, being zero, is not written and so has no entry in the expected map.
  crash.crashVer = 7;
  crash.dmpType = 3;
  // Differs from the event's own lts, so a mix-up shows: this time is expected as lstLts, the
  // event's as lts.
  crash.crashTs = 1699999999000;
  crash.crashAddr = 0x7f0012345678;
  crash.loadAddrBegin = 0x7f0000000000;
  crash.loadAddrEnd = 0x7f0100000000;
  crash.crashId = "crash-id";
  crash.logFile = "/logs";
  crash.dumpFile = "/logs/x.dmp";
  crash.isDumpFile = true;
  utils::CrashGeneralContext& general = event.crashInfo.general;
  // Session and channel exist both here and on the event, with different texts: "sess" and "chan"
  // belong in sid and cname, "gs" and "gc" in lstSessionId and lstChannelName.
  general.sessionId = "gs";
  general.channelName = "gc";
  general.networkType = 2;
  general.clientRole = 1;
  general.vid = 9;
  general.serviceId = "svc";
  general.sdkVersion = "1.1.0";
  general.deviceId = "dev";
  general.appId = "app";
  general.clientType = 5;
  general.buildNo = 207938;
  general.channelMode = 6;

  ReportEnvelope decoded = DecodeReportEnvelope(event.pack());
  ASSERT_TRUE(decoded.inner_ok);
  EXPECT_EQ(decoded.id, 345);
  // The log and dump paths, the general vid 9 and the client type 5 appear under no key, so the
  // whole-map comparison also proves that they stay out of the report. Addresses are expected as
  // decimal text, the form in which the decoder gives numbers.
  EXPECT_EQ(decoded.fields, (Fields{{"lts", {"1700000000999"}},
                                    {"sid", {"sess"}},
                                    {"cname", {"chan"}},
                                    {"cid", {"12"}},
                                    {"uid", {"34"}},
                                    {"crashVer", {"1"}},
                                    {"lstLts", {"1699999999000"}},
                                    {"lstCrashAddr", {std::to_string(0x7f0012345678LL)}},
                                    {"lstLdBegin", {std::to_string(0x7f0000000000LL)}},
                                    {"lstLdEnd", {std::to_string(0x7f0100000000LL)}},
                                    {"lstServiceId", {"svc"}},
                                    {"lstSessionId", {"gs"}},
                                    {"lstChannelName", {"gc"}},
                                    {"lstSdkVer", {"1.1.0"}},
                                    {"lstNetwork", {"2"}},
                                    {"lstClientRole", {"1"}},
                                    {"lstCrashUid", {"crash-id"}},
                                    {"lstBuildNo", {"207938"}},
                                    {"isDumpFile", {"true"}},
                                    {"os", {"2"}},
                                    {"deviceid", {"dev"}},
                                    {"appid", {"app"}},
                                    {"cpuarch", {"6"}}}));
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

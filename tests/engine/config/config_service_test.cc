/*
 * Checks remote configuration from the fetch, through parsing, to the stored form. The service
 * tests script the answers of a simulated access point, start fetches with network-type changes,
 * and then look at values, observer calls, log lines and sent requests. An answer has to be set
 * before the change that fetches it, and the service's task pointer returns to null when the fetch
 * ends. The cache tests run on an in-memory storage that exposes its records, and the parser test
 * feeds JSON texts straight to the parser.
 */
#include "engine/facilities/miscellaneous/config_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/facilities/miscellaneous/config_parser.h"
#include "engine/facilities/miscellaneous/sdk_cache.h"
#include "engine/facilities/rte_tds_client.h"
#include "engine/main/network_monitor.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/tools/clock.h"
#include "tests/engine/config/config_test_support.h"

namespace kelto {
namespace rtc {
namespace {

using configtest::OnMajor;
using configtest::Pairs;
using configtest::WaitOnMajor;
using kelto::testing::AccessPointScript;

class ConfigServiceTest : public configtest::ServiceFixture {
 protected:
  // Starts while P-AP has no answer for the fetch, registers a counting observer, then answers the fetch that a
  // network-type change starts.
  void StartAndAnswer(const Pairs& pairs) {
    Start();
    OnMajor([this] { config_service()->RegisterConfigChangeObserver([this] { ++notified_; }); });
    // The answer must be in place before the network change, since that change starts the fetch
    // that reads it.
    ap_.set_remote_configuration(pairs);
    ChangeNetworkAndWait();
  }
  // Emits a network-type change and waits for the fetch it starts to end.
  void ChangeNetworkAndWait() {
    // The new task is already set when emit returns, as NetworkChangeReplacesTheOpenFetch reads it
    // right there. The wait below therefore cannot end on the null from before the fetch.
    OnMajor([this] { context()->network_monitor()->network_changed.emit(false, 2, 1); });
    ASSERT_TRUE(WaitOnMajor([this] { return config_service()->task() == nullptr; }));
  }
  std::string Value(const std::string& key) { return config_service()->GetTdsValue(key); }

  // Starts at zero for each test, because gtest builds a new fixture object for every TEST_F.
  int notified_ = 0;
};

// Each pair is a tag and a JSON text of the form [category, {key: value}]. Pairs with a third
// element, an empty or numeric category, an object at the top or no valid JSON are skipped whole,
// while an unapproved key such as foo is dropped without losing its neighbours.
TEST_F(ConfigServiceTest, AnswerPairsBecomeItemsOfApprovedKeysWithTheirTagAndCategory) {
  StartAndAnswer({
      {"T", R"(["C",{"rtc.ip_area_code":4,"foo":1}])"},
      {"T2", R"(["C2",{"rtc.enable_dns":"false","rtc.enable_xdump":false,"rtc.ip_na_area":["127.0.0.2", "x"]}])"},
      {"three", R"(["C3",{"rtc.enable_p2p":1},3])"},
      {"empty category", R"(["",{"rtc.new_vos":1}])"},
      {"number category", R"([7,{"rtc.debug.enable":1}])"},
      {"object", R"({"C":{"rtc.aec3.enable":1}})"},
      {"not json", "rtc.win_allow_directx"},
  });
  // Seven pairs arrive in one answer, yet the observer runs once: it is told per fetch, not per
  // pair or item.
  EXPECT_EQ(1, notified_);

  std::string tag;
  std::string category;
  EXPECT_EQ("4", config_service()->GetTdsValue("rtc.ip_area_code", tag, category));
  EXPECT_EQ("T", tag);
  EXPECT_EQ("C", category);
  EXPECT_EQ("false", config_service()->GetTdsValue("rtc.enable_dns", tag, category));
  EXPECT_EQ("T2", tag);
  EXPECT_EQ("C2", category);
  // A JSON false and the JSON string "false" above both read back as the text false; arrays come
  // back as compact JSON.
  EXPECT_EQ("false", Value("rtc.enable_xdump"));
  EXPECT_EQ(R"(["127.0.0.2","x"])", Value("rtc.ip_na_area"));
  for (const char* skipped : {"foo", "rtc.enable_p2p", "rtc.new_vos", "rtc.debug.enable", "rtc.aec3.enable"}) {
    EXPECT_EQ("", Value(skipped)) << skipped;
  }
  // The marker text shows that a lookup without a hit leaves both output arguments untouched.
  tag = "kept";
  category = "kept";
  EXPECT_EQ("", config_service()->GetTdsValue("rtc.enable_p2p", tag, category));
  EXPECT_EQ("kept", tag);
  EXPECT_EQ("kept", category);

  // The request carries the context's facts, the install id and the session id the service made.
  std::vector<kelto::testing::AccessPointPeer::Request> requests = ap_.requests();
  ASSERT_FALSE(requests.empty());
  std::string session;
  std::string install;
  OnMajor([&] {
    session = context()->session_id();
    install = context()->cache_manager().getInstallId();
  });
  EXPECT_EQ(32u, session.size());
  EXPECT_EQ("app-id", requests[0].message.key);
  EXPECT_EQ(session, requests[0].message.sid);
  // The struct holds bare character pointers, so the strings session and install must stay alive
  // and unchanged until PackRequest has run.
  rte_tds_client_config_t expected{};
  expected.request_code = 1;
  expected.device = context()->device_info().c_str();
  expected.system = context()->system_info().c_str();
  expected.version = "1.1.0";
  expected.vendor = "app-id";
  expected.detail = context()->device_id().c_str();
  expected.install_id = install.c_str();
  expected.session_id = session.c_str();
  ASSERT_EQ(1u, requests[0].message.bodies.size());
  // Comparing the packed bytes checks every field of the request at once, including those left at
  // zero.
  EXPECT_EQ(tds::PackRequest(expected), requests[0].message.bodies[0].body);

  // The base context's DNS switch reads the remote "false".
  OnMajor([&] {
    std::unique_ptr<commons::dns_parser> query(context()->queryDns(nullptr, "localhost", nullptr, false));
    EXPECT_EQ(nullptr, query);
  });
  EXPECT_EQ(1u, LinesWith("[BS]: dns parse disabled by config policy"));
}

TEST_F(ConfigServiceTest, FailedFetchKeepsValuesAndAnAnswerWithoutApprovedKeysClearsThemSilently) {
  StartAndAnswer({{"T", R"(["C",{"rtc.enable_xdump":"true"}])"}});
  ASSERT_EQ(1, notified_);
  ASSERT_EQ("true", Value("rtc.enable_xdump"));

  // An answer body that is not uri 7 ends the fetch without a result.
  ap_.set_handler(6, 16, [](const access_point::protocol::MessageBody&) {
    // The length 8 is passed explicitly because the body contains zero bytes, which would
    // otherwise end the string after its first byte.
    return kelto::testing::AccessPointAnswer(8, std::string("\x08\x00\x00\x00\x08\x00\x00\x00", 8));
  });
  ChangeNetworkAndWait();
  EXPECT_EQ(1u, LinesWith("[CS]: tds request failed"));
  EXPECT_EQ("true", Value("rtc.enable_xdump"));
  EXPECT_EQ(1, notified_);

  // The key foo is not approved, so this answer yields no items. Unlike the failed fetch, it
  // removes the old value, but the observer count stays at 1.
  ap_.set_remote_configuration({{"T", R"(["C",{"foo":"true"}])"}});
  ChangeNetworkAndWait();
  EXPECT_EQ("", Value("rtc.enable_xdump"));
  EXPECT_EQ(1, notified_);
  // Three network changes each start a fetch, which gives the lower bound.
  EXPECT_GE(TdsRequests(), 3u);
}

// A network-type change while a fetch is open ends that fetch: the answers held back for it reach nobody, and the
// values come from the new fetch.
TEST_F(ConfigServiceTest, NetworkChangeReplacesTheOpenFetch) {
  ap_.set_remote_configuration({{"old", R"(["C",{"rtc.enable_xdump":"old"}])"}});
  AccessPointScript hold;
  hold.hold = true;
  // The hold must be set before Start(), or the first fetch could be answered before the network
  // change gets to replace it.
  ap_.set_script(hold);
  Start();
  OnMajor([this] { config_service()->RegisterConfigChangeObserver([this] { ++notified_; }); });
  // The first request has to reach the peer before the change; otherwise there would be no held
  // answer to discard.
  ASSERT_TRUE(WaitOnMajor([this] { return TdsRequests() > 0; }));
  ap_.set_remote_configuration({{"new", R"(["C",{"rtc.enable_xdump":"new"}])"}});
  rte_tds_client_task_t* first = nullptr;
  rte_tds_client_task_t* second = nullptr;
  // Reading the task, emitting and reading again happen in one call on the major thread, so no
  // other work of that thread can change the task in between. The pointers serve only for
  // comparison.
  OnMajor([&] {
    first = config_service()->task();
    context()->network_monitor()->network_changed.emit(false, 2, 1);
    second = config_service()->task();
  });
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  // Normal answering is restored before the held answers are let go, so that requests arriving
  // from here on are not held as well.
  ap_.set_script(AccessPointScript::ok());
  ap_.release_held();
  ASSERT_TRUE(WaitOnMajor([this] { return config_service()->task() == nullptr; }));
  EXPECT_EQ("new", Value("rtc.enable_xdump"));
  EXPECT_EQ(1, notified_);
  // The value alone could hide an old answer that was applied and then overwritten; the absent log
  // line shows that it was never processed.
  EXPECT_EQ(0u, LinesWith(R"(tds response with key value as old: ["C",{"rtc.enable_xdump":"old"}])"));
}

TEST_F(ConfigServiceTest, WithoutAnAppIdNothingIsSent) {
  // The id is cleared before the service is created, and the test initializes it by hand instead
  // of calling Start(). Initialization still returns 0: a missing id stops the fetch, not the
  // service.
  config_.appId = nullptr;
  service_ = base::KeltoService::Create();
  ASSERT_EQ(0, service_->initializeEssential(config_));
  EXPECT_EQ(1u, LinesWith("[CS]: failed to send req in ctor"));
  OnMajor([this] { context()->network_monitor()->network_changed.emit(false, 2, 1); });
  EXPECT_EQ(1u, LinesWith("[CS]: failed to send req in OnNetworkChanged()"));
  EXPECT_EQ(nullptr, config_service()->task());
  EXPECT_EQ(0u, TdsRequests());
}

TEST_F(ConfigServiceTest, ObserverIdsDifferAndUnregisteredObserversStayQuiet) {
  Start();
  int calls = 0;
  OnMajor([&] {
    int64_t a = config_service()->RegisterConfigChangeObserver([&] { ++calls; });
    int64_t b = config_service()->RegisterConfigChangeObserver([&] { calls += 10; });
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_NE(a, b);
    // If b were still registered, the notification would bring calls to 11 instead of 1. The
    // unknown id that follows must be ignored.
    config_service()->UnregisterConfigChangeObserver(b);
    config_service()->UnregisterConfigChangeObserver(12345);
    config_service()->NotifyObservers();
    // The callback refers to the local variable calls, while the service belongs to the fixture
    // and outlives this function, so it must not stay registered.
    config_service()->UnregisterConfigChangeObserver(a);
  });
  EXPECT_EQ(1, calls);
}

// Keeps what is saved, so the storage form can be read back.
class MapStorage : public utils::Storage {
 public:
  bool Open(const std::string&) override { return true; }
  void Close() override {}
  bool Touch(const std::string&) override { return true; }
  bool Drop(const std::string& key) override {
    // Removes every subkey under the key. erase returns the next iterator, because advancing an
    // erased one is undefined.
    for (auto it = records.begin(); it != records.end();) it = it->first.first == key ? records.erase(it) : ++it;
    return true;
  }
  size_t Save(const std::string& key, const std::string& subkey, const void* data, size_t length,
              unsigned long long expire) override {
    records[{key, subkey}] = {std::string(static_cast<const char*>(data), length), expire};
    return length;
  }
  // A null buffer asks for the size only; otherwise at most length bytes are copied, with no
  // terminator. A 5-byte record read with length 3 returns 3. The expiry is written in both cases,
  // and 0 is returned for an absent record as well as for an empty one.
  size_t Load(const std::string& key, const std::string& subkey, void* buffer, size_t length,
              unsigned long long* expire) override {
    auto it = records.find({key, subkey});
    if (it == records.end()) return 0;
    if (expire != nullptr) *expire = it->second.second;
    if (buffer == nullptr) return it->second.first.size();
    size_t n = std::min(length, it->second.first.size());
    it->second.first.copy(static_cast<char*>(buffer), n);
    return n;
  }
  bool Delete(const std::string& key, const std::string& subkey) override { return records.erase({key, subkey}) != 0; }

  // operator[] inserts an empty record for an unknown pair, so ask only for pairs that were saved,
  // or a later check for empty records fails.
  const std::string& text(const std::string& key, const std::string& subkey) { return records[{key, subkey}].first; }
  unsigned long long expiry(const std::string& key, const std::string& subkey) {
    return records[{key, subkey}].second;
  }

  // Maps key and subkey to the saved bytes and their expiry.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, unsigned long long>> records;
};

TEST(SdkCacheTest, StoredItemsAreJsonStringsThatReadBack) {
  auto storage = std::make_shared<MapStorage>();
  const std::string section = "app/configs/tds";
  SdkCache<TdsCacheItem> cache(section, storage);
  ASSERT_TRUE(cache.StorageValid());
  EXPECT_TRUE(cache.Set("k", TdsCacheItem{"k", R"(a"b|c\)", "T\"", "C"}, 0));
  EXPECT_TRUE(cache.Set("rtc.enable_dns", TdsCacheItem{"rtc.enable_dns", "false", "T", "C"}, 0));
  // The item's key is not part of the JSON, as it already serves as the subkey. Quotes and
  // backslashes are escaped, while the pipe stays as it is.
  EXPECT_EQ(R"({"value":"a\"b|c\\","tag":"T\"","category":"C"})", storage->text(section, "k"));
  EXPECT_EQ(R"({"value":"false","tag":"T","category":"C"})", storage->text(section, "rtc.enable_dns"));

  // A second cache on the same storage has to get the item from the stored text, not from anything
  // the first one keeps in memory.
  SdkCache<TdsCacheItem> reader(section, storage);
  TdsCacheItem item;
  ASSERT_TRUE(reader.Get("k", item));
  EXPECT_EQ("k", item.key);
  EXPECT_EQ(R"(a"b|c\)", item.value);
  EXPECT_EQ("T\"", item.tag);
  EXPECT_EQ("C", item.category);
  EXPECT_FALSE(reader.Get("absent", item));

  reader.Clear();
  EXPECT_TRUE(storage->records.empty());
  EXPECT_FALSE(reader.Get("k", item));
  EXPECT_FALSE(SdkCache<TdsCacheItem>("", storage).StorageValid());
}

TEST(SdkCacheTest, ExpiredEntriesAreDroppedAndAnEqualItemOnlyTakesTheNewExpiry) {
  // The manual clock stands still until it is advanced, so the expiry times can be compared
  // exactly.
  commons::ManualClock clock;
  commons::ScopedClock scoped(&clock);
  auto storage = std::make_shared<MapStorage>();
  SdkCache<TdsCacheItem> cache("s", storage);
  const TdsCacheItem item{"k", "v", "T", "C"};
  EXPECT_TRUE(cache.Set("k", item, 1000));
  EXPECT_EQ(clock.steady_ms() + 1000, storage->expiry("s", "k"));
  // The value differs, but Set treats the item as equal to the held one: it returns false, "v"
  // stays, and only the expiry moves to now plus 2000.
  EXPECT_FALSE(cache.Set("k", TdsCacheItem{"k", "other", "T", "C"}, 2000));
  EXPECT_EQ(clock.steady_ms() + 2000, storage->expiry("s", "k"));
  TdsCacheItem out;
  EXPECT_TRUE(cache.Get("k", out));
  EXPECT_EQ("v", out.value);
  // This puts the clock exactly on the expiry, which already counts as expired. The failed Get
  // also deletes the record from storage.
  clock.advance_ms(2000);
  EXPECT_FALSE(cache.Get("k", out));
  EXPECT_TRUE(storage->records.empty());
  // Set returns true again because the entry is gone. An expiry of 0 does not make the new entry
  // expire at once.
  EXPECT_TRUE(cache.Set("k", item, 0));
  EXPECT_TRUE(cache.Get("k", out));
}

TEST(ConfigParserTest, WalksTagCategoryKeyAndKeepsTheLaterOfTheSameKey) {
  kelto::testing::ScopedRecordingLog log;
  struct Case {
    const char* name;
    const char* json;
    std::map<std::string, std::tuple<std::string, std::string, std::string>> items;  // key -> value, tag, category
    const char* line;
  } cases[] = {
      {"empty", "", {}, "[CP]: empty TDS JSON string in ParseTds()"},
      {"malformed", "{\"T\":", {}, "[CP]: failed to parse TDS JSON string in ParseTds()"},
      {"later tag wins",
       R"({"A":{"c":{"rtc.enable_dns":"true"}},"B":{"d":{"rtc.enable_dns":"false","x.y":1}}})",
       {{"rtc.enable_dns", {"false", "B", "d"}}},
       nullptr},
      {"compact texts",
       R"({"T":{"C":{"rtc.ip_cn_area":[ "a", "b" ],"rtc.report_config":{"k": 1},"rtc.new_vos":true}}})",
       {{"rtc.ip_cn_area", {R"(["a","b"])", "T", "C"}},
        {"rtc.report_config", {R"({"k":1})", "T", "C"}},
        {"rtc.new_vos", {"true", "T", "C"}}},
       nullptr},
  };
  for (const Case& c : cases) {
    // Clearing the log keeps a line from an earlier case from satisfying this one.
    log.recorder().clear();
    auto items = ConfigParser::ParseTds(c.json);
    std::map<std::string, std::tuple<std::string, std::string, std::string>> seen;
    // Copying into plain tuples lets one map comparison catch missing, extra and wrong items. In
    // "later tag wins", B's "false" replaces A's "true", and the unapproved x.y leaves no entry.
    for (const auto& item : items) {
      EXPECT_EQ(item.first, item.second.key);
      seen[item.first] = std::make_tuple(item.second.value, item.second.tag, item.second.category);
    }
    EXPECT_EQ(c.items, seen) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.recorder().contains(c.line)) << c.name;
    }
  }
  // Approval goes by the exact key, not by its prefix: a zeb key passes, while rtc.ip_jp_area
  // fails although rtc.ip_cn_area is accepted above.
  EXPECT_TRUE(ConfigParser::IsApprovedKey("zeb.log_upload_request"));
  EXPECT_FALSE(ConfigParser::IsApprovedKey("rtc.ip_jp_area"));
}

}  // namespace
}  // namespace rtc
}  // namespace kelto

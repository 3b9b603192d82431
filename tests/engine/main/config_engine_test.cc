/*
 * Tests the engine that routes members of a JSON document to parameters registered by key, and the
 * parameter kinds that receive them. A helper registers itself when constructed and gives up its
 * key when destroyed; setParameters() and onSetParameters() then hand it each matching member, and
 * onGetParameters() collects values back into JSON. Values also travel as AnyValue, a tagged
 * union, when a test calls setValue() directly, and the two routes differ in what they accept and
 * whom they notify. The recording sink and observer keep what they were told, in order, so tests
 * can check both the number and the sequence of calls.
 */
#include "engine/main/config_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/main/parameter_helper.h"
#include "testing/engine/recording_log.h"
#include "tests/engine/worker/worker_test_support.h"

namespace kelto {
namespace config {
namespace {

using commons::cjson::JsonWrapper;

// Records each member outcome and the suppression it was reported under.
class RecordingSink : public INotification {
 public:
  void setApiCallNotificationSuppression(bool suppress) override { suppressed_ = suppress; }
  bool apiCallNotificationSuppression() const override { return suppressed_; }
  // Folds one outcome into a single string such as "-4 zeb.unknown quiet", so the result, key and
  // suppression state are compared together. A null text adds nothing.
  void onParameterResult(int result, const char* name, const char* text) override {
    outcomes.push_back(std::to_string(result) + " " + name + (text == nullptr ? "" : text) +
                       (suppressed_ ? " quiet" : ""));
  }
  std::vector<std::string> outcomes;

 private:
  bool suppressed_ = false;
};

class RecordingObserver : public IObserver, public IFilter {
 public:
  // Serves as both observer and filter callback. Anything not tagged unsigned is read from the int
  // member, and the return value matters to the filter tests as the verdict on a set.
  bool onSetValue(const AnyValue& value) override {
    values.push_back(value.type == AnyValue::kUInt ? value.value.u : static_cast<unsigned>(value.value.i));
    return accept;
  }
  // Returning false leaves the parameter's own value as the answer; returning true replaces it
  // with 99, a number the tests never store.
  bool onGetValue(AnyValue& value) override {
    if (!answer) return false;
    value.type = AnyValue::kInt;
    value.value.i = 99;
    return true;
  }
  std::vector<unsigned> values;
  bool accept = true;
  bool answer = false;
};

bool AnyLineHas(kelto::testing::ScopedRecordingLog& log, const std::string& text) {
  for (const auto& line : log.recorder().lines()) {
    if (line.second.find(text) != std::string::npos) return true;
  }
  return false;
}

int IntOf(ParameterBase* parameter) {
  AnyValue value;
  EXPECT_TRUE(parameter->getValue(value));
  return value.value.i;
}

// Checks the tag too, because reading the unsigned member of a value tagged as int would hide a
// wrong type.
unsigned UIntOf(ParameterBase* parameter) {
  AnyValue value;
  EXPECT_TRUE(parameter->getValue(value));
  EXPECT_EQ(AnyValue::kUInt, value.type);
  return value.value.u;
}

TEST(ConfigEngineTest, TextDocumentsThatAreNotObjectsAreInvalidAndAnEmptyObjectIsEmpty) {
  kelto::testing::ScopedRecordingLog log;
  std::unique_ptr<IConfigEngine> engine(createConfigEngine());
  EXPECT_EQ(kInvalidArgument, engine->setParameters(nullptr));
  EXPECT_EQ(kInvalidArgument, engine->setParameters("[1,2]"));
  EXPECT_EQ(kInvalidArgument, engine->setParameters("{\"zeb.ap_port\":"));
  // An empty object is well formed, so it gets its own code, -1 in the log line below, apart from
  // the invalid inputs above.
  EXPECT_EQ(kEmptyDocument, engine->setParameters("{}"));
  EXPECT_TRUE(log.recorder().contains("on set parameters doc='{}', ret=-1"));
}

TEST(ConfigEngineTest, MembersAreAppliedInOrderAndTheLastOutcomeIsReturned) {
  ConfigEngine engine;
  ParameterHelper<int> port(engine, "zeb.ap_port");
  RecordingSink sink;
  // The three flags keep unknown members as pending, suppress notifications, and record original
  // values. The first member succeeds with 0 and the second fails with -4, and since the last
  // outcome wins, the call returns -4 although the port was set.
  EXPECT_EQ(kNotHandled, engine.onSetParameters(&sink, JsonWrapper("{\"zeb.ap_port\":443,\"zeb.unknown\":1}"), false,
                                                true, false));
  EXPECT_EQ(443, port.value());
  EXPECT_EQ((std::vector<std::string>{"0 zeb.ap_port quiet", "-4 zeb.unknown quiet"}), sink.outcomes);
  // The suppression holds only during the call and is put back afterwards.
  EXPECT_FALSE(sink.apiCallNotificationSuppression());

  // A refused value leaves the earlier one in place: text is not converted to a number, even when
  // it holds digits.
  EXPECT_EQ(kInvalidArgument, engine.setParameters("{\"zeb.ap_port\":\"443\"}"));
  EXPECT_EQ(443, port.value());
  EXPECT_EQ(kNotHandled, engine.setParameters("{\"ZEB.AP_PORT\":1}"));  // keys are case-sensitive
  EXPECT_EQ(443, port.value());
  EXPECT_EQ(kNotHandled, engine.setParameters("{\"\":1}"));
}

TEST(ConfigEngineTest, SecondRegistrationUnderAKeyIsRefusedAndLeavesTheFirst) {
  ConfigEngine engine;
  ParameterHelper<int> first(engine, "zeb.app_type");
  {
    // The constructor already tried to register and was refused, so this explicit attempt fails
    // for the same reason. Its destructor must not remove the key, which belongs to the first
    // helper.
    ParameterHelper<int> second(engine, "zeb.app_type");
    EXPECT_FALSE(engine.registerHandler("zeb.app_type", &second));
  }  // the refused one's destruction keeps the first registered
  EXPECT_EQ(&first, engine.getParameter("zeb.app_type"));
  EXPECT_FALSE(engine.registerHandler("", &first));
  EXPECT_FALSE(engine.registerHandler("zeb.x", nullptr));
  EXPECT_EQ(0, engine.setParameters("{\"zeb.app_type\":3}"));
  EXPECT_EQ(3, first.value());
}

TEST(ConfigEngineTest, PendingMembersWaitForTheirKeyOnlyWithKeepUnknownAndADot) {
  ConfigEngine engine;
  // "nodot" is dropped because its key has no dot. The other two are held back in document order,
  // since nothing is registered for them yet.
  EXPECT_EQ(kKeptPending, engine.onSetParameters(nullptr, JsonWrapper("{\"nodot\":1,\"zeb.max_connections\":7,"
                                                                      "\"zeb.staging_env\":\"x\"}"),
                                                 true, true, false));
  EXPECT_EQ("{\"zeb.max_connections\":7,\"zeb.staging_env\":\"x\"}", engine.pending().toString(false));

  // Registering a key applies its pending member at once and takes it off the list, so the helper
  // starts out with 7.
  ParameterHelper<int> connections(engine, "zeb.max_connections");
  EXPECT_EQ(7, connections.value());
  ParameterHelper<bool> staging(engine, "zeb.staging_env");  // refuses a string: stays pending
  EXPECT_FALSE(staging.value());
  EXPECT_EQ("{\"zeb.staging_env\":\"x\"}", engine.pending().toString(false));

  RecordingSink sink;
  // Without the keep flag an unknown member is reported and forgotten, and what was already
  // pending stays as it was.
  EXPECT_EQ(kNotHandled, engine.onSetParameters(&sink, JsonWrapper("{\"zeb.other\":1}"), false, false, false));
  EXPECT_EQ("{\"zeb.staging_env\":\"x\"}", engine.pending().toString(false));
}

TEST(ConfigEngineTest, GetRequestAnswersRegisteredKeysOnlyUnderTheKeyBeforeTheColon) {
  ConfigEngine engine;
  ParameterHelper<unsigned int> port(engine, "zeb.ap_port");
  engine.setParameters("{\"zeb.ap_port\":8443}");
  JsonWrapper out;
  // An unregistered key, a number and an empty string are passed over without failing the request,
  // so only the port appears in the output.
  EXPECT_EQ(0, engine.onGetParameters(JsonWrapper("[\"zeb.ap_port\",\"zeb.none\",5,\"\"]"), out));
  EXPECT_EQ("{\"zeb.ap_port\":8443}", out.toString(false));
  // A request can also be an object, whose values name the keys. Text from the colon on is not
  // part of the key, for lookup or for output.
  EXPECT_EQ(0, engine.onGetParameters(JsonWrapper("{\"a\":\"zeb.ap_port:arg\"}"), out));
  EXPECT_EQ("{\"zeb.ap_port\":8443}", out.toString(false));
}

TEST(ConfigEngineTest, CreatedParametersAreRegisteredAndReleaseFreesTheKey) {
  ConfigEngine engine;
  ParameterBase* flag = engine.createParameter("zeb.crypto_link", AnyValue::kBool, IConfigEngine::kPlain);
  ASSERT_NE(nullptr, flag);
  EXPECT_EQ(nullptr, engine.createParameter("zeb.crypto_link", AnyValue::kBool, IConfigEngine::kPlain));
  // A type or kind outside the accepted set, or a null key, yields no parameter, just like a key
  // that is already taken.
  EXPECT_EQ(nullptr, engine.createParameter("zeb.a", static_cast<AnyValue::Type>(6), IConfigEngine::kPlain));
  EXPECT_EQ(nullptr, engine.createParameter("zeb.a", AnyValue::kInt, static_cast<IConfigEngine::PARAMETER_TYPE>(5)));
  EXPECT_EQ(nullptr, engine.createParameter(nullptr, AnyValue::kInt, IConfigEngine::kPlain));
  EXPECT_EQ(kInvalidArgument, engine.setParameters("{\"zeb.crypto_link\":1}"));
  EXPECT_EQ(0, engine.setParameters("{\"zeb.crypto_link\":true}"));
  AnyValue value;
  ASSERT_TRUE(flag->getValue(value));
  EXPECT_EQ(AnyValue::kBool, value.type);
  EXPECT_TRUE(value.value.b);
  // Ends the parameter's life as well as its registration, so flag must not be used again. The key
  // is then free even for another type, here a string.
  flag->release();
  EXPECT_EQ(nullptr, engine.getParameter("zeb.crypto_link"));
  ParameterBase* again = engine.createParameter("zeb.crypto_link", AnyValue::kString, IConfigEngine::kPlain);
  ASSERT_NE(nullptr, again);
  again->release();
}

TEST(ConfigEngineTest, SetWorkerMovesSetsAndGetsOntoTheWorker) {
  kelto::testing::ScopedRecordingLog log;
  ConfigEngine engine;
  ParameterHelper<int> port(engine, "zeb.ap_port");
  kelto::testing::ScopedWorkers workers;
  auto worker = workers.Make("KlMajor");
  engine.setWorker(worker, nullptr, true);
  // The new value is read right after the call, so set() has to wait until the worker has applied
  // it.
  EXPECT_EQ(0, engine.callbacks().set(JsonWrapper("{\"zeb.ap_port\":80}")));
  EXPECT_EQ(80, port.value());
  JsonWrapper out;
  EXPECT_EQ(0, engine.callbacks().get(JsonWrapper("[\"zeb.ap_port\"]"), out));
  EXPECT_EQ("{\"zeb.ap_port\":80}", out.toString(false));
}

TEST(ConfigEngineTest, ParameterLogLineMasksAddresses) {
  kelto::testing::ScopedRecordingLog log;
  ConfigEngine engine;
  // None of these keys is registered; the line is logged all the same. Masking keeps the first and
  // last numbers of an address and any port, handles each address in a comma-separated text, and
  // leaves plain values such as 2 alone.
  engine.onSetParameters(nullptr,
                         JsonWrapper("{\"zeb.ap_addresses\":[\"10.20.30.40:443\"],\"zeb.accelerator_address\":"
                                     "\"1.2.3.4,5.6.7.8\",\"zeb.app_type\":2}"),
                         false, false, false);
  EXPECT_TRUE(log.recorder().contains(
      "[rp] {\"zeb.ap_addresses\":[\"10.******.40:443\"],\"zeb.accelerator_address\":\"1.******.4,5.******.8\","
      "\"zeb.app_type\":2}"));
  EXPECT_FALSE(AnyLineHas(log, "10.20.30.40"));
}

TEST(ParameterHelperTest, UnsignedTakesJsonNumbersTruncatedAndDottedTextsAsAddresses) {
  ConfigEngine engine;
  ParameterHelper<unsigned int> value(engine, "zeb.u");
  // The results match a number limited to the signed 64-bit range and then cut to its low 32 bits.
  // 1e300 becomes the largest such number, whose low bits are all ones; -1e300 becomes the
  // smallest, whose low bits are zero; and 4294967296, which is 2 to the 32nd, also leaves zero.
  struct Case {
    const char* json;
    unsigned expected;
  } cases[] = {{"{\"zeb.u\":-1}", 4294967295u}, {"{\"zeb.u\":7.9}", 7u},
               {"{\"zeb.u\":1e300}", 4294967295u}, {"{\"zeb.u\":-1e300}", 0u}, {"{\"zeb.u\":4294967296}", 0u}};
  for (const Case& c : cases) {
    EXPECT_EQ(0, engine.setParameters(c.json)) << c.json;
    EXPECT_EQ(c.expected, UIntOf(&value)) << c.json;
  }
  AnyValue text;
  text.type = AnyValue::kString;
  text.value.s = "1.2.3.4";
  EXPECT_TRUE(value.setValue(text, false));
  // The first number of the address sits in the lowest byte: 1 + 2*256 + 3*65536 + 4*16777216 =
  // 67305985. The string parameter below turns it back the same way.
  EXPECT_EQ(67305985u, UIntOf(&value));
  text.value.s = "not an address";
  // Text that is no address is still accepted, and it sets the value to 0 instead of keeping the
  // old one.
  EXPECT_TRUE(value.setValue(text, false));
  EXPECT_EQ(0u, UIntOf(&value));

  ParameterHelper<std::string> address(engine, "zeb.s");
  AnyValue number;
  number.type = AnyValue::kUInt;
  number.value.u = 67305985u;
  EXPECT_TRUE(address.setValue(number, false));
  EXPECT_EQ("1.2.3.4", address.value());
}

TEST(ParameterHelperTest, TypedSetsRefuseOtherTagsAndAcceptAnyJsonNode) {
  ConfigEngine engine;
  ParameterHelper<int> number(engine, "zeb.i");
  ParameterHelper<bool> flag(engine, "zeb.b");
  ParameterHelper<JsonWrapper> json(engine, "zeb.j");
  engine.setParameters("{\"zeb.i\":5}");

  JsonWrapper text("\"five\"");
  AnyValue node;
  node.type = AnyValue::kJson;
  // The node is borrowed from the wrapper, so text has to outlive its use here.
  node.value.j = text.node();
  EXPECT_EQ(kInvalidArgument, engine.setParameters("{\"zeb.i\":\"five\"}"));
  // The two routes differ: a document with this text is refused, while a typed set with the same
  // node reports success and yet leaves the value at 5.
  EXPECT_TRUE(number.setValue(node, false));
  EXPECT_EQ(5, IntOf(&number));
  AnyValue wrong;
  wrong.type = AnyValue::kDouble;
  wrong.value.d = 1.5;
  EXPECT_FALSE(number.setValue(wrong, false));
  wrong.type = static_cast<AnyValue::Type>(6);
  EXPECT_FALSE(number.setValue(wrong, false));

  EXPECT_EQ(kInvalidArgument, engine.setParameters("{\"zeb.b\":1}"));
  EXPECT_EQ(0, engine.setParameters("{\"zeb.b\":true}"));
  EXPECT_TRUE(flag.value());

  // For a JSON parameter null is a value like any other and is stored, not treated as missing.
  EXPECT_EQ(0, engine.setParameters("{\"zeb.j\":null}"));
  EXPECT_EQ("null", json.value().toString(false));
  EXPECT_EQ(0, engine.setParameters("{\"zeb.j\":[1,{\"a\":2}]}"));
  EXPECT_EQ("[1,{\"a\":2}]", json.value().toString(false));
}

TEST(ParameterHelperTest, FilterKindNeedsItsFilterUnlessForcedAndHearsTheReplacedValue) {
  ConfigEngine engine;
  ParameterHelperWithExternalFilter<int> value(engine, "zeb.f");
  AnyValue three;
  three.value.i = 3;
  // With no filter connected nobody can approve the change, so a plain set fails; the second
  // argument forces it through.
  EXPECT_FALSE(value.setValue(three, false));
  EXPECT_TRUE(value.setValue(three, true));
  RecordingObserver filter;
  EXPECT_TRUE(value.connectExternalFilter(&filter, true));
  EXPECT_EQ(0, engine.setParameters("{\"zeb.f\":4}"));
  EXPECT_EQ(4, value.value());
  // Connecting with true calls the filter at once with the current 3. The document then sets 4,
  // but the filter is shown the 3 being replaced, so 3 appears twice and 4 not at all.
  EXPECT_EQ((std::vector<unsigned>{3, 3}), filter.values);
  filter.accept = false;
  three.value.i = 9;
  EXPECT_FALSE(value.setValue(three, false));
  EXPECT_EQ(4, value.value());
  filter.answer = true;
  JsonWrapper out;
  EXPECT_EQ(0, engine.onGetParameters(JsonWrapper("[\"zeb.f\"]"), out));
  EXPECT_EQ("{\"zeb.f\":99}", out.toString(false));
}

TEST(ParameterHelperTest, ObserverKindNotifiesUnlessSilent) {
  ConfigEngine engine;
  ParameterHelperWithExternalObserver<int> value(engine, "zeb.o");
  RecordingObserver observer;
  value.connectExternalObserver(&observer, false);
  AnyValue two;
  two.value.i = 2;
  // For this kind the second argument means silent: the value is stored but the observer hears
  // nothing. Only the next set reports 2, and the refused false later adds no call.
  EXPECT_TRUE(value.setValue(two, true));
  EXPECT_TRUE(value.setValue(two, false));
  EXPECT_EQ(0, engine.setParameters("{\"zeb.o\":6}"));
  EXPECT_EQ(kInvalidArgument, engine.setParameters("{\"zeb.o\":false}"));
  EXPECT_EQ((std::vector<unsigned>{2, 6}), observer.values);
}

TEST(ParameterHelperTest, TriggerKindDeliversTheLatestChangeOnceToTheFirstObserver) {
  ConfigEngine engine;
  TriggerParameterHelperWithExternalObserver<int> value(engine, "zeb.t");
  engine.setParameters("{\"zeb.t\":1}");
  engine.setParameters("{\"zeb.t\":2}");
  RecordingObserver quiet;
  // Connecting with false delivers nothing and does not use up the waiting change. The next
  // observer, connected with true, gets only the latest value, 2, and connecting it again brings
  // no repeat.
  value.connectExternalObserver(&quiet, false);
  EXPECT_TRUE(quiet.values.empty());
  RecordingObserver observer;
  value.connectExternalObserver(&observer, true);
  value.connectExternalObserver(&observer, true);
  EXPECT_EQ((std::vector<unsigned>{2}), observer.values);
  AnyValue five;
  five.value.i = 5;
  value.setValue(five, false);  // typed sets never notify
  engine.setParameters("{\"zeb.t\":3}");
  EXPECT_EQ((std::vector<unsigned>{2, 3}), observer.values);
}

TEST(ParameterHelperTest, OriginalValueIsRecordedOnlyWhenAsked) {
  ConfigEngine engine;
  ParameterHelperWithOriginalValue<std::string> value(engine, "zeb.v");
  // The last flag records "a" as the original as well as setting it. The second call leaves the
  // flag off, so the current value moves to "b" while the original stays "a".
  engine.onSetParameters(nullptr, JsonWrapper("{\"zeb.v\":\"a\"}"), false, true, true);
  engine.onSetParameters(nullptr, JsonWrapper("{\"zeb.v\":\"b\"}"), false, true, false);
  AnyValue original;
  ASSERT_TRUE(value.getOriginalValue(original));
  EXPECT_EQ(AnyValue::kString, original.type);
  EXPECT_STREQ("a", original.value.s);
  EXPECT_EQ("b", value.value());
}

}  // namespace
}  // namespace config
}  // namespace kelto

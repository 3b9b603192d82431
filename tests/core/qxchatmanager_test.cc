/*
 * Checks how the chat manager turns incoming messages into private command deliveries. A batch
 * enters as a list, as a source read one message at a time, or through the message-sync peer after
 * a login; it is filtered, translated, grouped by conversation and handed to listeners on a
 * callback thread. Tests therefore drain that thread or wait for the listener before they look at
 * the results. The remaining tests cover changes to the listener set during a callback, what
 * disconnect and destroy do to pending work, and the operations that answer without doing
 * anything.
 */
#include "src/only_push/qxchatmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/sync.h"
#include "src/message/qxcmdmessagebody.h"
#include "src/only_push/qxmessage.h"
#include "tests/core/qxchatmanager_test_support.h"
#include "testing/manual_clock.h"

namespace quorvix {
namespace chattest {
namespace {

using Message = std::shared_ptr<QXMessage>;

Envelope id(uint64_t value) {
  Envelope e;
  e.id = value;
  return e;
}

// Hands out copies of a batch's messages one at a time and tracks how many of them are alive.
class BatchSource : public protocol::MessageSource {
 public:
  explicit BatchSource(const Batch& batch) : list_(batch.list()) {}
  size_t size() const override { return list_.size(); }
  std::unique_ptr<protocol::Message> next() override {
    // Null marks the end and remains the answer on further calls, since the index is no longer
    // moved.
    if (index_ == list_.size()) return nullptr;
    auto message = std::make_unique<Counted>(list_[index_++]->pb(), live_);
    // Taken after the new message has been counted. If the caller still holds the previous one,
    // live_ is 2 here and the peak records it.
    peak_ = std::max(peak_, live_);
    return message;
  }
  size_t peak() const { return peak_; }

 private:
  struct Counted : protocol::Message {
    // The parameter hides the member of the same name, but both refer to the source's counter, so
    // one is added either way.
    Counted(const pb::Meta& meta, size_t& live) : protocol::Message(meta), live(live) { ++live; }
    ~Counted() override { --live; }
    // Refers to a counter inside the source, so no message may outlive the source that made it.
    size_t& live;
  };
  // Refers to the batch's own list, so the batch has to outlive the source.
  const std::vector<protocol::Message*>& list_;
  size_t index_ = 0;
  size_t live_ = 0;
  size_t peak_ = 0;
};

// ---- batch intake: filter and grouping ----

struct GroupingCase {
  const char* name;
  std::function<void(Batch&)> build;
  // Per delivery: the ids of its messages, in order.
  std::vector<std::vector<uint64_t>> expected;
};

// Each case lists the message ids expected in each delivery, so it fixes both the order and where
// one delivery ends and the next begins.
TEST_F(ChatFixture, BatchesAreFilteredAndGroupedPerConversation) {
  const std::string note = "qx_custom_notification";
  std::vector<GroupingCase> cases = {
      {"plain then two commands of one conversation",
       [&](Batch& b) {
         // After a text message the two commands come one by one, while ids 51 and 52 further
         // down, with no text before them, share a delivery.
         b.add(text("hi", "x"), id(11)).add(command(note, "x"), id(12)).add(command(note, "x"), id(13));
       },
       {{12}, {13}}},
      {"two conversations in one run are delivered in id order",
       [&](Batch& b) { b.add(command(note, "b"), id(21)).add(command(note, "a"), id(22)); },
       {{22}, {21}}},
      {"acknowledgements only", [&](Batch& b) { b.add(body(pb::MessageBody::READ_ACK, "x", "me"), id(31)); }, {}},
      {"actions without a private prefix",
       [&](Batch& b) {
         // The first two actions are a bare prefix with no name after it and the third has no
         // prefix, so none counts as private.
         b.add(command("qx_", "x"), id(41)).add(command("quorvix::", "x"), id(42)).add(command("foo", "x"), id(43));
       },
       {}},
      {"a message without a body does not split a run",
       [&](Batch& b) { b.add(command(note, "x"), id(51)).addWithoutBody().add(command(note, "x"), id(52)); },
       {{51, 52}}},
      {"an acknowledgement ends a run",
       [&](Batch& b) {
         b.add(command(note, "x"), id(61)).add(body(pb::MessageBody::READ_ACK, "x", "me"), id(62));
         b.add(command(note, "x"), id(63));
       },
       {{61}, {63}}},
      {"unknown body types give no message",
       [&](Batch& b) {
         // Both messages carry a valid private command, so it is the body type alone that keeps
         // them out.
         pb::MessageBody normal = command(note, "x");
         normal.set_type(pb::MessageBody::NORMAL);
         pb::MessageBody unset = command(note, "x");
         unset.clear_type();
         b.add(normal, id(71)).add(unset, id(72));
       },
       {}},
  };
  // A synced page arrives one message at a time and must come out as the same batch.
  for (const bool streamed : {false, true}) {
    for (const GroupingCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", as a list"));
      // Drops the fixture's listener, so that a fresh one sees the deliveries of this case and no
      // others.
      chat->clearListeners();
      RecordingChatListener local;
      chat->addListener(&local);
      Batch batch;
      c.build(batch);
      if (streamed) {
        BatchSource source(batch);
        chat->handleMessageSource(source);
        EXPECT_EQ(1u, source.peak());  // each message is let go before the next is decoded
      } else {
        chat->handleMessageList(batch.list(), false, "");
      }
      // Hand-over happens on the callback thread, so the deliveries are complete only after this.
      drain();
      std::vector<std::vector<uint64_t>> got;
      for (const Delivery& d : local.deliveries()) {
        EXPECT_EQ(kCallbackThreadName, d.thread);
        std::vector<uint64_t> ids;
        for (const Message& m : d.messages) ids.push_back(std::stoull(m->msgId()));
        got.push_back(ids);
      }
      EXPECT_EQ(c.expected, got);
      // The listener is local to this pass and must leave the set before it is destroyed. The
      // drain above has already let its pending callbacks finish.
      chat->removeListener(&local);
    }
  }
}

TEST_F(ChatFixture, IntakeCountsEveryBatchInTheMessageLog) {
  LogLines msgLog(1);
  Batch first;
  first.add(text("hi", "x")).add(command("qx_custom_notification", "x")).add(command("qx_custom_notification", "x"));
  chat->handleMessageList(first.list(), false, "");
  // The total runs on across batches: 3 messages here, then 1 more makes 4. Messages that are not
  // delivered, like the text and the acknowledgement, count as well.
  EXPECT_TRUE(msgLog.waitForSuffix("msg received: 3 total: 3"));
  Batch second;
  second.add(body(pb::MessageBody::READ_ACK, "x", "me"));
  BatchSource source(second);  // a synced page counts as one batch too
  chat->handleMessageSource(source);
  EXPECT_TRUE(msgLog.waitForSuffix("msg received: 1 total: 4"));
  EXPECT_EQ(4u, chat->receivedCount());
  drain();
  ASSERT_EQ(2u, listener.deliveries().size());
  EXPECT_EQ("qx_custom_notification", actionOf(listener.deliveries()[0].messages[0]));
}

TEST_F(ChatFixture, OldPrefixIsDeliveredButRunsNothing) {
  // Puts the sender on the list, so that a refusal cannot be the reason why nothing runs.
  options->setDebugCommandSenders({"x"});
  LogLines sdk(0);
  Batch batch;
  batch.add(command("quorvix::retrieve_dns", "x"));
  chat->handleMessageList(batch.list(), false, "");
  drain();
  ASSERT_EQ(1u, listener.deliveries().size());
  sdk.settle();
  // The bare prefix is counted first, to show that this command wrote one debug line in all; the
  // next check shows which one.
  EXPECT_EQ(1u, sdk.count("QX DEBUG : "));
  EXPECT_EQ(1u, sdk.count("QX DEBUG : quorvix::retrieve_dns"));
  EXPECT_EQ(0u, sdk.count("clearDnsConfig"));
}

TEST_F(ChatFixture, ListenersAreCalledInSetOrderAndMayChangeTheSetFromTheCallback) {
  struct Remover : QXChatManagerListener {
    QXChatManager* chat = nullptr;
    int calls = 0;
    void onReceivePrivateMessages(const MessageList&) override {
      ++calls;
      chat->removeListener(this);  // the listener mutex is recursive
    }
  } remover;
  remover.chat = chat.get();
  // Added twice but held once, so the single removal in the callback is enough. The first batch
  // reaches both listeners and the second just the fixture's, which gives 1 call and 2 deliveries.
  chat->addListener(&remover);
  chat->addListener(&remover);
  for (int i = 0; i < 2; ++i) {
    Batch batch;
    batch.add(command("qx_custom_notification", "x"));
    chat->handleMessageList(batch.list(), false, "");
  }
  drain();
  EXPECT_EQ(1, remover.calls);
  EXPECT_EQ(2u, listener.deliveries().size());
}

TEST_F(ChatFixture, ListenersAreCalledOutsideTheSetLockSoAnotherThreadMayChangeTheSet) {
  // The callback waits for a second thread that adds a listener; with the set locked around
  // the callbacks that thread could not get in until the wait ran out.
  struct Waiter : QXChatManagerListener {
    QXChatManager* chat = nullptr;
    QXChatManagerListener* other = nullptr;
    bool addedMeanwhile = false;
    void onReceivePrivateMessages(const MessageList&) override {
      std::promise<void> added;
      std::thread adder([&] {
        chat->addListener(other);
        added.set_value();
      });
      addedMeanwhile = added.get_future().wait_for(5s) == std::future_status::ready;
      // The thread uses the local promise, so it has to end before the callback returns.
      adder.join();
    }
  } waiter;
  RecordingChatListener later;
  waiter.chat = chat.get();
  waiter.other = &later;
  // Leaves the waiter as the one listener in the set when the batch arrives.
  chat->removeListener(&listener);
  chat->addListener(&waiter);
  Batch batch;
  batch.add(command("qx_custom_notification", "x"));
  chat->handleMessageList(batch.list(), false, "");
  drain();
  EXPECT_TRUE(waiter.addedMeanwhile);
  // Both listeners are local to the test, so they leave the set before they are destroyed.
  chat->removeListener(&waiter);
  chat->removeListener(&later);
}

// Two batches queue two hand-overs, and the first stays inside its callback while another thread
// runs onDestroy(). The destroy must return meanwhile, the second hand-over must be dropped, and
// the held callback must see its hand-over turn from current to outdated.
TEST_F(ChatFixture, ALogoutNeitherWaitsForAListenerInItsCallbackNorLetsTheNextBatchThrough) {
  // The listener stays in its callback until the test lets it go, bounded so that a logout
  // waiting for it fails the test instead of hanging it.
  struct Holder : QXChatManagerListener {
    std::promise<void> entered;
    std::promise<void> release;
    // Made from release, which must therefore stay declared before it.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> currentBefore{false};
    // Both flags start with the value that fails the test, so a callback that does not get as far
    // as setting them is noticed.
    std::atomic<bool> currentAfter{true};
    void onReceivePrivateMessages(const MessageList&) override {
      // Setting a promise twice throws, so an unwanted second call is just counted.
      if (++calls > 1) return;
      currentBefore = QXChatManager::handOverStillCurrent();
      entered.set_value();
      // The limit is longer than the 5 s that the test gives the destroy, so the callback is still
      // held while that wait runs.
      released.wait_for(10s);
      currentAfter = QXChatManager::handOverStillCurrent();
    }
  } holder;
  chat->removeListener(&listener);
  chat->addListener(&holder);
  for (const char* conversation : {"a", "b"}) {
    Batch batch;
    batch.add(command("qx_custom_notification", conversation));
    chat->handleMessageList(batch.list(), false, "");
  }
  // No early return: the holder is let go and waited for on every way out.
  EXPECT_EQ(std::future_status::ready, holder.entered.get_future().wait_for(10s));
  // Runs on its own thread so that a destroy which waits for the listener shows up as a timeout
  // here.
  auto destroyed = std::async(std::launch::async, [&] { chat->onDestroy(); });
  EXPECT_EQ(std::future_status::ready, destroyed.wait_for(5s));
  holder.release.set_value();
  destroyed.get();
  // Gives the second hand-over its chance to run, so the call count below would show it if it had
  // not been dropped.
  drain();
  chat->removeListener(&holder);
  EXPECT_EQ(1, holder.calls.load());
  EXPECT_TRUE(holder.currentBefore.load());
  EXPECT_FALSE(holder.currentAfter.load());
  EXPECT_TRUE(QXChatManager::handOverStillCurrent());  // outside a hand-over
}

// ---- translation ----

TEST_F(ChatFixture, OnlineStateComesFromTheEnvelopeMeta) {
  // Only the number 0 makes a message offline; a meta that cannot be used leaves it online and
  // logs why. "read fail" means the JSON parsed but held no int is_online, and "parse fail" that
  // it did not parse, which includes nesting deeper than 512. 4294967296 is 2 to the power 32, and
  // cutting it to 32 bits would wrongly give 0. An empty meta logs nothing.
  struct Case {
    std::string meta;
    bool online;
    std::string line;  // expected error line, "" for none
  } cases[] = {
      {"{\"is_online\":0}", false, ""},
      {"{\"is_online\":1}", true, ""},
      {"{\"is_online\":\"0\"}", true, "message meta read fail ! meta : {\"is_online\":\"0\"}"},
      {"{\"other\":0}", true, "message meta read fail ! meta : {\"other\":0}"},
      {"{\"is_online\":4294967296}", true, "message meta read fail ! meta : {\"is_online\":4294967296}"},
      {"[1,2]", true, "message meta read fail ! meta : [1,2]"},
      {"7", true, "message meta read fail ! meta : 7"},
      {"not json", true, "parse message meta fail ! meta : not json"},
      {std::string(512, '[') + std::string(512, ']'), true, "message meta read fail ! meta : [[["},
      {std::string(513, '[') + std::string(513, ']'), true, "parse message meta fail ! meta : [[["},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    LogLines sdk(0);
    Envelope e;
    e.meta = c.meta;
    Batch batch;
    batch.add(command("qx_custom_notification", "x"), e);
    // Translates directly on this thread, with no intake or listener involved.
    Message m = chat->translateMessage(batch.at(0));
    ASSERT_TRUE(m);
    EXPECT_EQ(c.online, m->messageOnlineState());
    sdk.settle();
    if (c.line.empty()) {
      EXPECT_EQ(0u, sdk.count("meta fail"));
    } else {
      // The expected text may be just part of the line: the nested cases name three brackets out
      // of several hundred.
      EXPECT_EQ(1u, sdk.count(c.line));
    }
  }
}

// ---- hostile pages through the message-sync peer ----

TEST_F(LoggedInFixture, DeeplyNestedMetasCountAsAbsentAndTheLinkStaysUp) {
  login();
  // 100,000 levels, far more than the 512 that the parser accepts. The same text goes into the
  // meta of both the body and the envelope.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  pb::MessageBody nested = command("qx_custom_notification", "x");
  nested.set_meta(deep);
  Envelope e;
  e.meta = deep;
  pushUnits({unit(nested, e)});
  ASSERT_TRUE(listener.waitFor(1));

  // A second message over the same link shows that the first one did not end it.
  push({command("qx_custom_notification", "x")});
  ASSERT_TRUE(listener.waitFor(2));
  drain();
  auto deliveries = listener.deliveries();
  ASSERT_EQ(2u, deliveries.size());
  ASSERT_EQ(1u, deliveries[0].messages.size());
  // An unusable meta leaves the default, which is online.
  EXPECT_TRUE(deliveries[0].messages[0]->messageOnlineState());
  ASSERT_EQ(1u, deliveries[1].messages.size());
  EXPECT_EQ(1u, msync.linkCount());
  EXPECT_EQ(2, session->connectState());
}

TEST_F(LoggedInFixture, AHundredThousandMetaPageIsDeliveredWholeAndItsReceivedLineIsCut) {
  constexpr size_t kMetas = 100000;
  LogLines sdk(0);
  login();
  std::vector<pb::Meta> units;
  units.reserve(kMetas);
  // Plain messages are taken in and counted; the closing command is delivered.
  for (size_t i = 0; i < kMetas; ++i) {
    Envelope e;
    // Ids run from 500,000 to 599,999, and the last belongs to the command, so the delivered id
    // shows that the page was read to its end.
    e.id = 500000 + i;
    units.push_back(unit(i + 1 < kMetas ? text("message number " + std::to_string(i), "x")
                                        : command("qx_custom_notification", "x"),
                         e));
  }
  pb::CommSyncDL payload;
  for (const pb::Meta& m : units) *payload.add_metas() = m;
  // The same metas are printed here without the envelope around them, to have a length to compare
  // the logged line with.
  const size_t metasText = protocol::SyncDL(payload.SerializeAsString()).toString().size();
  pushUnits(units);

  // A page this size takes minutes under the sanitizers on a loaded machine.
  ASSERT_TRUE(listener.waitFor(1, 300000ms));
  drain();
  EXPECT_EQ(kMetas, chat->receivedCount());
  auto deliveries = listener.deliveries();
  ASSERT_EQ(1u, deliveries.size());
  EXPECT_EQ(std::to_string(500000 + kMetas - 1), deliveries[0].messages.at(0)->msgId());

  sdk.settle();
  std::string line;
  for (const std::string& l : sdk.linesWith("RECV:")) {
    // Other received lines are in the log too, so the one wanted is picked by its command and its
    // metas; if several match, the last is used.
    if (l.find("command : SYNC") != std::string::npos && l.find("metas") != std::string::npos) line = l;
  }
  const size_t textStart = line.find("RECV:\n");
  const size_t cut = line.find(" ... (");
  // Both positions must be known before they are used, as arithmetic on npos would point anywhere.
  ASSERT_NE(std::string::npos, textStart);
  ASSERT_NE(std::string::npos, cut);
  // "RECV:\n" has 6 characters, so the text starts at textStart + 6, and exactly 16,384 characters
  // of it are kept.
  EXPECT_EQ(16384u, cut - (textStart + 6));
  // " ... (" has 6 characters too, so the number starts at cut + 6, and stoul stops at the space
  // after it. This number plus the 16,384 kept is the length of the whole text.
  const size_t omitted = std::stoul(line.substr(cut + 6));
  // " bytes omitted" has 14 characters, so going back that far from the bracket lands on its
  // leading space.
  EXPECT_EQ(" bytes omitted)\n", line.substr(line.find(')', cut) - 14));
  // The envelope's own fields add less than the cap to the payload's text.
  EXPECT_GT(omitted + 16384, metasText);
  EXPECT_LT(omitted, metasText);
}

// Of the three params, the int one is dropped, and the two named "k" both stay, in their order.
// Two command contents give two bodies, and the text between them gives none.
TEST_F(ChatFixture, CommandBodiesKeepStringParamsAndTheRouteType) {
  pb::MessageBody b = body(pb::MessageBody::CHAT, "x", "me");
  pb::MessageBody::Content* c = addCommand(b, "qx_custom_notification");
  *c->add_params() = kvString("k", "v");
  *c->add_params() = kvVarint("n", 5, pb::KeyValue::INT);
  *c->add_params() = kvString("k", "w");
  pb::MessageBody::Content* t = b.add_contents();  // not a command: adds no body
  t->set_type(pb::MessageBody_Content::TEXT);
  t->set_text("ignored");
  addCommand(b, "qx_second");

  // Route type 1 marks the body as meant for online delivery only, and 0 does not.
  for (int route : {0, 1}) {
    SCOPED_TRACE(route);
    Envelope e;
    e.routeType = route;
    Batch batch;
    batch.add(b, e);
    Message m = chat->translateMessage(batch.at(0));
    ASSERT_TRUE(m);
    auto bodies = m->bodies();
    // The count is asserted first, since both elements are read and cast to command bodies below.
    ASSERT_EQ(2u, bodies.size());
    const auto& first = static_cast<const QXCmdMessageBody&>(*bodies[0]);
    EXPECT_EQ("qx_custom_notification", first.action());
    QXCmdMessageBody::Params expected = {{"k", "v"}, {"k", "w"}};
    EXPECT_EQ(expected, first.params());
    EXPECT_EQ(route == 1, first.isDeliverOnlineOnly);
    EXPECT_EQ("qx_second", static_cast<const QXCmdMessageBody&>(*bodies[1]).action());
    EXPECT_TRUE(chat->isCommandMessage(m));
  }
}

// Nine attributes go in and eight come out, because the one without a type is skipped. 4000000000
// is too big for an int and 1 << 40 for any 32-bit type, so a value stored too narrowly would not
// read back.
TEST_F(ChatFixture, ExtensionsBecomeTypedAttributes) {
  pb::MessageBody b = command("qx_custom_notification", "x");
  *b.add_ext() = kvVarint("b", 1, pb::KeyValue::BOOL);
  *b.add_ext() = kvVarint("i", -7, pb::KeyValue::INT);
  *b.add_ext() = kvVarint("u", 4000000000ll, pb::KeyValue::UINT);
  *b.add_ext() = kvVarint("ll", 1ll << 40, pb::KeyValue::LLINT);
  pb::KeyValue f;
  f.set_key("f");
  f.set_type(pb::KeyValue::FLOAT);
  f.set_float_value(0.5f);
  *b.add_ext() = f;
  pb::KeyValue d;
  d.set_key("d");
  d.set_type(pb::KeyValue::DOUBLE);
  d.set_double_value(2.25);
  *b.add_ext() = d;
  *b.add_ext() = kvString("s", "text");
  *b.add_ext() = kvString("j", "{\"a\":1}", pb::KeyValue::JSON_STRING);
  pb::KeyValue untyped;
  untyped.set_key("none");
  untyped.set_string_value("skipped");
  *b.add_ext() = untyped;
  // A body meta that is not JSON does not stop the translation.
  b.set_meta("[not an object");
  b.mutable_msg_config()->set_allow_group_ack(true);

  Batch batch;
  batch.add(b);
  Message m = chat->translateMessage(batch.at(0));
  ASSERT_TRUE(m);
  QXMessage::Ext ext = m->ext();
  ASSERT_EQ(8u, ext.size());
  EXPECT_TRUE(ext.at("b")->is<bool>());
  EXPECT_TRUE(ext.at("i")->is<int>());
  EXPECT_TRUE(ext.at("u")->is<unsigned int>());
  EXPECT_TRUE(ext.at("ll")->is<long long>());
  EXPECT_TRUE(ext.at("f")->is<float>());
  EXPECT_TRUE(ext.at("d")->is<double>());
  EXPECT_TRUE(ext.at("s")->is<std::string>());
  EXPECT_TRUE(ext.at("j")->is<QXJsonString>());
  int i = 0;
  EXPECT_TRUE(m->getAttribute("i", i));
  EXPECT_EQ(-7, i);
  unsigned int u = 0;
  EXPECT_TRUE(m->getAttribute("u", u));
  EXPECT_EQ(4000000000u, u);
  long long ll = 0;
  EXPECT_TRUE(m->getAttribute("ll", ll));
  EXPECT_EQ(1ll << 40, ll);
  std::string j;
  // JSON text is stored under its own type but can still be read as a plain string.
  EXPECT_TRUE(m->getAttribute("j", j));
  EXPECT_EQ("{\"a\":1}", j);
  EXPECT_TRUE(m->isNeedGroupAck());
}

// A message from me to myself is received when its resource is another device's, and its
// conversation then is "me/res". With this device's resource or none it counts as sent, under
// plain "me". To another user it is sent whatever the resource is, and "ME" counts as me while
// from() keeps that spelling. An empty sender in the body is filled in from the envelope.
TEST_F(ChatFixture, AddressesDirectionAndConversation) {
  struct Case {
    const char* name;
    pb::MessageBody body;
    Envelope envelope;
    QXMessage::QXMessageDirection direction;
    std::string conversation;
    std::string from;
  };
  auto env = [](const std::string& from, const std::string& resource, const std::string& to) {
    Envelope e;
    e.from = from;
    e.fromResource = resource;
    e.to = to;
    return e;
  };
  pb::MessageBody group = command("qx_custom_notification", "x", "g1");
  group.set_type(pb::MessageBody::GROUPCHAT);
  pb::MessageBody anonymous = command("qx_custom_notification", "", "me");
  std::vector<Case> cases = {
      {"another user writes to me", command("qx_custom_notification", "x"), env("x", "", "me"), QXMessage::RECEIVE,
       "x", "x"},
      {"my other device writes to me", command("qx_custom_notification", "me", "me"), env("me", "res", "me"),
       QXMessage::RECEIVE, "me/res", "me"},
      {"this device's own message", command("qx_custom_notification", "me", "me"), env("me", "dev1", "me"),
       QXMessage::SEND, "me", "me"},
      {"my message without a resource", command("qx_custom_notification", "me", "me"), env("me", "", "me"),
       QXMessage::SEND, "me", "me"},
      {"my message to someone else", command("qx_custom_notification", "ME", "other"), env("me", "res", "other"),
       QXMessage::SEND, "other", "ME"},
      {"a group message", group, env("x", "", "g1"), QXMessage::RECEIVE, "g1", "x"},
      {"the sender only on the envelope", anonymous, env("y", "", "me"), QXMessage::RECEIVE, "y", "y"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This is 2 to the power 53 plus 1, which a double cannot hold: an id passed through one would
    // end in 2 and not in 3.
    c.envelope.id = 9007199254740993ull;
    Batch batch;
    batch.add(c.body, c.envelope);
    Message m = chat->translateMessage(batch.at(0));
    ASSERT_TRUE(m);
    EXPECT_EQ(c.direction, m->msgDirection());
    EXPECT_EQ(c.conversation, m->conversationId());
    EXPECT_EQ(c.from, m->from());
    EXPECT_EQ("9007199254740993", m->msgId());
    EXPECT_EQ(QXMessage::SUCCEED, m->status());
    EXPECT_EQ(1700000000123, m->timestamp());
  }
  // The chat type is the body type minus one.
  Batch batch;
  batch.add(group, env("x", "", "g1"));
  EXPECT_EQ(QXMessage::GROUP, chat->translateMessage(batch.at(0))->chatType());
}

TEST_F(ChatFixture, LifecycleCancelsTheManagersWaits) {
  auto tracker = chat->semaphoreTracker();
  auto waitIn = [&](const std::string& key) {
    return std::async(std::launch::async, [tracker, key] {
      int value = 0;
      // The 5,000 ms limit lets a wait that is not cancelled end by itself, so the test fails and
      // does not hang.
      int result = tracker->wait(key, value, 5000);
      return std::make_pair(result, value);
    });
  };
  auto untilWaiting = [&](const std::string& key) {
    // A cancel sent before the other thread is waiting would miss it, so each test step first
    // makes sure that the key is waited for.
    ASSERT_TRUE(quorvix::test::eventually([&] { return tracker->isWaiting(key); }));
  };

  auto w1 = waitIn("a");
  untilWaiting("a");
  chat->onDisconnect(std::make_shared<QXError>(201, ""));  // not logged in: nothing
  EXPECT_TRUE(tracker->isWaiting("a"));
  chat->onDisconnect(nullptr);
  // The pair is the wait's result and the value it was given: a disconnect without an error gives
  // -3 and a destroy -1, both with result 2.
  EXPECT_EQ(std::make_pair(2, -3), w1.get());

  auto w2 = waitIn("b");
  untilWaiting("b");
  chat->onDestroy();
  EXPECT_EQ(std::make_pair(2, -1), w2.get());
}

TEST_F(ChatFixture, ReceiveOnlyOperationsAnswerEmptyOrSuccess) {
  QXError error(5, "kept");
  // These two calls and the group acknowledgement fetch leave the caller's error and total as they
  // were, so the 5 and the 9 survive.
  chat->sendReadAckForConversation("c", error);
  chat->recallMessage(nullptr, error);
  EXPECT_EQ(5, error.mErrorCode);
  int total = 9;
  auto page = chat->fetchGroupReadAcks("m", "g", error, 10, &total, "");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items().empty());
  EXPECT_EQ("", page->cursor());
  EXPECT_EQ(9, total);
  // This call does reset the error to 0 with an empty text, so the check for the kept 5 has to
  // come before it.
  EXPECT_TRUE(chat->getConversationsFromServer(error).empty());
  EXPECT_EQ(0, error.mErrorCode);
  EXPECT_EQ("", error.mDescription);
  EXPECT_TRUE(chat->getConversations().empty());
  EXPECT_TRUE(chat->loadAllConversationsFromDB().empty());
  EXPECT_EQ(nullptr, chat->getMessage("1"));
  EXPECT_TRUE(chat->insertMessages({}));
  EXPECT_TRUE(chat->updateParticipant("a", "b"));
  EXPECT_TRUE(chat->removeMessagesBeforeTimestamp(5));
  auto ok = chat->translateMessage(nullptr, {"en"});
  EXPECT_EQ(0, ok->mErrorCode);
  EXPECT_EQ("", ok->mDescription);
  // The address is made up, so the test would break if the provider were used. The getter returns
  // null even after a provider has been set.
  chat->setEncryptProvider(reinterpret_cast<QXEncryptProviderInterface*>(0x10));
  EXPECT_EQ(nullptr, chat->getEncryptProvider(true));
  EXPECT_FALSE(chat->isLoginUser("me"));  // not logged in
}

TEST_F(ChatFixture, ConversationAndHistoryOperationsAnswerWithoutAConversationManager) {
  LogLines sdk(0);
  auto deleted = chat->deleteConversationFromServer("bob", QXConversation::GROUPCHAT, true);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(0, deleted->mErrorCode);
  EXPECT_EQ("", deleted->mDescription);
  // The type is logged as its number, 1 for a group chat and 0 for a chat, and the flag as 1 or 0.
  EXPECT_TRUE(sdk.waitForSuffix("QXChatManager::deleteConversation: bob type: 1 isDeleteMessages: 1"));
  chat->deleteConversationFromServer("al", QXConversation::CHAT, false);
  EXPECT_TRUE(sdk.waitForSuffix("QXChatManager::deleteConversation: al type: 0 isDeleteMessages: 0"));

  // Nothing to create a conversation in: a null one, asked twice, and no failure.
  EXPECT_EQ(nullptr, chat->conversationWithType("bob", QXConversation::CHAT, true, false));
  EXPECT_EQ(nullptr, chat->conversationWithType("bob", QXConversation::CHAT, true, false));
  EXPECT_TRUE(chat->getConversations().empty());

  QXError error(5);
  auto page = chat->fetchHistoryMessages("bob", QXConversation::CHAT, error, "", 20, QXConversation::UP);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items().empty());
  EXPECT_EQ("", page->cursor());
  // The earlier 5 stays, so an empty page here does not tell the caller that the fetch succeeded.
  EXPECT_EQ(5, error.mErrorCode);

  // Negative, zero and large counts all give an empty result, in the search by body type and in
  // the one by keyword.
  for (int count : {-1, 0, 20, 400, 1000}) {
    EXPECT_TRUE(chat->loadMoreMessages(0, QXMessageBody::COMMAND, count, "", QXConversation::UP).empty());
    EXPECT_TRUE(chat->loadMoreMessages(0, std::string("kw"), count, "bob", QXConversation::DOWN).empty());
  }
}

}  // namespace
}  // namespace chattest
}  // namespace quorvix

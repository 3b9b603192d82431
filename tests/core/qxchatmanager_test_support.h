// Fixture and builders of the chat-manager tests: protocol messages built through the
// protocol wrappers, a listener that notes every delivery with its thread, and a chat
// manager over a real session manager on a temporary work path.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/generated/messagebody.pb.h"
#include "protocol/generated/msync.pb.h"
#include "protocol/message.h"
#include "src/message/qxcmdmessagebody.h"
#include "src/only_push/qxchatmanager.h"
#include "src/only_push/qxdatabase.h"
#include "src/only_push/qxmessage.h"
#include "src/qxconfigmanager.h"
#include "src/qxsessionmanager.h"
#include "src/utils/qxlog.h"
#include "testing/manual_clock.h"
#include "testing/msync_test_server.h"
#include "testing/rest_test_server.h"
#include "tests/core/qxdnsmanager_test_support.h"
#include "tests/core/qxrest_test_support.h"

namespace quorvix {
namespace chattest {

using namespace std::chrono_literals;

// Linux keeps 15 bytes of a thread name.
inline const std::string kCallbackThreadName = std::string("CallbackTaskQueue").substr(0, 15);

inline std::string threadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

inline pb::MessageBody body(pb::MessageBody::Type type, const std::string& from, const std::string& to) {
  pb::MessageBody b;
  b.set_type(type);
  if (!from.empty()) b.mutable_from()->set_name(from);
  if (!to.empty()) b.mutable_to()->set_name(to);
  return b;
}

inline pb::MessageBody::Content* addCommand(pb::MessageBody& b, const std::string& action) {
  pb::MessageBody::Content* c = b.add_contents();
  c->set_type(pb::MessageBody_Content::COMMAND);
  c->set_action(action);
  return c;
}

inline pb::MessageBody command(const std::string& action, const std::string& from, const std::string& to = "me") {
  pb::MessageBody b = body(pb::MessageBody::CHAT, from, to);
  addCommand(b, action);
  return b;
}

inline pb::MessageBody text(const std::string& words, const std::string& from, const std::string& to = "me") {
  pb::MessageBody b = body(pb::MessageBody::CHAT, from, to);
  pb::MessageBody::Content* c = b.add_contents();
  c->set_type(pb::MessageBody_Content::TEXT);
  c->set_text(words);
  return b;
}

inline pb::KeyValue kvString(const std::string& key, const std::string& value,
                             pb::KeyValue::ValueType type = pb::KeyValue::STRING) {
  pb::KeyValue kv;
  kv.set_key(key);
  kv.set_type(type);
  kv.set_string_value(value);
  return kv;
}

inline pb::KeyValue kvVarint(const std::string& key, int64_t value, pb::KeyValue::ValueType type) {
  pb::KeyValue kv;
  kv.set_key(key);
  kv.set_type(type);
  kv.set_varint_value(value);
  return kv;
}

// Envelope fields of a synced unit.
struct Envelope {
  uint64_t id = 0;
  std::string from;  // user name of the sender's address
  std::string fromResource;
  std::string to = "me";
  uint64_t timestamp = 1700000000123ull;
  int routeType = 0;
  std::string meta;
};

inline pb::Meta unit(const pb::MessageBody& b, const Envelope& e) {
  static uint64_t next = 1000;
  pb::Meta m;
  m.set_id(e.id != 0 ? e.id : ++next);
  m.set_ns(pb::Meta::CHAT);
  m.mutable_from()->set_name(e.from.empty() ? (b.has_from() ? b.from().name() : std::string("x")) : e.from);
  if (!e.fromResource.empty()) m.mutable_from()->set_client_resource(e.fromResource);
  m.mutable_to()->set_name(e.to);
  m.set_timestamp(e.timestamp);
  m.set_routetype(static_cast<pb::Meta::RouteType>(e.routeType));
  if (!e.meta.empty()) m.set_meta(e.meta);
  m.set_payload(b.SerializeAsString());
  return m;
}

// A batch as the protocol client hands it over: owned messages and their pointers.
class Batch {
 public:
  Batch& add(const pb::MessageBody& b, const Envelope& e = Envelope()) {
    owned_.push_back(std::make_unique<protocol::Message>(unit(b, e)));
    pointers_.push_back(owned_.back().get());
    return *this;
  }
  // A unit whose payload is no chat body: the message has no body.
  Batch& addWithoutBody() {
    pb::Meta m;
    m.set_id(77);
    m.set_ns(pb::Meta::CHAT);
    m.set_payload(std::string("\xff\xff\xff", 3));
    owned_.push_back(std::make_unique<protocol::Message>(m));
    pointers_.push_back(owned_.back().get());
    return *this;
  }
  const std::vector<protocol::Message*>& list() const { return pointers_; }
  protocol::Message* at(size_t i) const { return pointers_.at(i); }

 private:
  std::vector<std::unique_ptr<protocol::Message>> owned_;
  std::vector<protocol::Message*> pointers_;
};

struct Delivery {
  std::string thread;
  QXChatManagerListener::MessageList messages;
};

class RecordingChatListener : public QXChatManagerListener {
 public:
  void onReceivePrivateMessages(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back({threadName(), messages});
    cv_.notify_all();
  }
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
};

// Collects the lines of one log (0 the SDK log, 1 the message log) written from now on: lines an
// earlier test queued are drained first, since the log hands them to every callback it has by then.
class LogLines : public QXLogCallbackInterface {
 public:
  explicit LogLines(int kind) : kind_(kind) {
    if (!QXLog::getInstance(kind_).drain(5000ms)) ADD_FAILURE() << "earlier lines of log " << kind_ << " were not drained";
    QXLog::getInstance(kind_).addLogCallback(this);
  }
  ~LogLines() override { QXLog::getInstance(kind_).removeLogCallback(this); }
  void onLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool waitForSuffix(const std::string& suffix, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(suffix, true) > 0; });
  }
  // Lines that contain the text, in order.
  std::vector<std::string> linesWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(text, false);
  }
  // Lets lines still on the log's queues arrive.
  void settle() {
    const std::string marker = "settle-marker-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    QXLog::getInstance(kind_).getErrorLogStream() << marker;
    waitForSuffix(marker);
  }

 private:
  size_t countLocked(const std::string& text, bool suffix) const {
    size_t n = 0;
    for (const std::string& l : lines_) {
      if (suffix ? (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
                 : l.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  int kind_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A chat manager over a session manager that is not logged in; the login user is "me"
// on resource "dev1".
class ChatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dnstest::kLoopbackDefaultsInstalled);
    previousLevel = static_cast<int>(QXLog::getInstance(0).getLogLevel());
    QXLog::getInstance(0).setLogLevel(0);
    options = std::make_shared<QXChatConfigs>("", dir.path(), "org#app", 7);
    options->setClientResource("dev1");
    configure();
    auto paths = std::make_shared<QXPathUtil>(dir.path(), "", "");
    database = std::make_shared<QXDatabase>(paths);
    config = std::make_shared<QXConfigManager>(database, paths, nullptr);
    config->init(options);
    config->editLoginInfo([](QXConfigManager::LoginInfo& info) { info.mUserName = "me"; });
    session = std::make_shared<QXSessionManager>(config);
    chat = std::make_unique<QXChatManager>(config, session, database);
    chat->addListener(&listener);
  }

  void TearDown() override {
    chat.reset();
    if (session) session->logout();
    session.reset();
    QXLog::getInstance(0).setLogLevel(previousLevel);
  }

  // Hook for fixtures that need options set before the managers exist.
  virtual void configure() {}

  // Waits until every delivery posted so far has run.
  void drain() {
    std::promise<void> done;
    session->getCallbackThread()->executeTask([&done] { done.set_value(); });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(5s));
  }

  // Action of the first (command) body of a delivered message.
  static std::string actionOf(const std::shared_ptr<QXMessage>& m) {
    auto bodies = m->bodies();
    if (bodies.empty() || bodies[0]->type() != QXMessageBody::COMMAND) return "";
    return static_cast<const QXCmdMessageBody&>(*bodies[0]).action();
  }

  testsupport::TempDir dir;
  int previousLevel = 0;
  std::shared_ptr<QXChatConfigs> options;
  std::shared_ptr<QXDatabase> database;
  std::shared_ptr<QXConfigManager> config;
  std::shared_ptr<QXSessionManager> session;
  std::unique_ptr<QXChatManager> chat;
  RecordingChatListener listener;
};

// A private deployment: message sync and REST on loopback peers; the user "me" logs in
// with a token and the chat manager hangs on the session's protocol client.
class LoggedInFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rest.start());
    ASSERT_TRUE(msync.start());
    ChatFixture::SetUp();
    session->addConnectionListener(&connection);
  }

  // Time stands still unless the test moves the clock.
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  test::ScopedClock scopedClock{clock};

  void configure() override {
    options->setDebugCommandSenders({"admin"});
    testsupport::useLoopbackPeers(*options, msync.port(), rest.baseUrl());
  }

  void TearDown() override {
    if (session) session->removeConnectionListener(&connection);
    ChatFixture::TearDown();
  }

  void login() {
    LogLines sdk(0);
    auto result = session->login("me", "tok", QXSessionManager::TOKEN);
    ASSERT_EQ(0, result->mErrorCode) << result->mDescription;
    ASSERT_EQ(2, session->loginState());
    // The login returns from inside the provision answer's handling, which then notes the link's
    // last traffic; the unread answer is handled after it, so past that a test may move the clock.
    ASSERT_TRUE(sdk.waitForSuffix("NO unread queue, an response for ping?"));
  }

  // Pushes a notice whose sync answer carries the bodies as chat units.
  void push(const std::vector<pb::MessageBody>& bodies) {
    std::vector<pb::Meta> units;
    for (const pb::MessageBody& b : bodies) units.push_back(unit(b, Envelope()));
    pushUnits(units);
  }

  // Pushes a notice whose sync answer carries the units as they are.
  void pushUnits(const std::vector<pb::Meta>& units) {
    const pb::JID queue = test::MSyncTestServer::jid("admin", "org#app", config->chatDomain());
    pb::CommSyncDL page;
    *page.mutable_queue() = queue;
    page.set_is_last(true);
    for (const pb::Meta& m : units) *page.add_metas() = m;
    msync.addSyncPage(page);
    msync.pushNotice(queue);
  }

  struct ConnectionEvents : QXConnectionListener {
    void onDisconnect(std::shared_ptr<QXError> error) override {
      std::lock_guard<std::mutex> lock(mutex);
      codes.push_back(error ? error->mErrorCode : -1);
    }
    std::vector<int> get() {
      std::lock_guard<std::mutex> lock(mutex);
      return codes;
    }
    std::mutex mutex;
    std::vector<int> codes;
  };

  // The client logs each step it takes, so every SDK log line is a moment to look again; the short
  // bound covers a change that logs nothing.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    struct Wake : QXLogCallbackInterface {
      void onLogLine(const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++lines;
        cv.notify_all();
      }
      std::mutex mutex;
      std::condition_variable cv;
      uint64_t lines = 0;
    } wake;
    QXLog::getInstance(0).addLogCallback(&wake);
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < end) {
      std::unique_lock<std::mutex> lock(wake.mutex);
      const uint64_t seen = wake.lines;
      wake.cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(), 50ms),
                       [&] { return wake.lines != seen; });
      lock.unlock();
      met = done();
    }
    QXLog::getInstance(0).removeLogCallback(&wake);
    return met;
  }

  testing::RestTestServer rest;
  test::MSyncTestServer msync;
  ConnectionEvents connection;
};

}  // namespace chattest
}  // namespace quorvix

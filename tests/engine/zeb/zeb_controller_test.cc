/*
 * Checks how ZebController admits or refuses connects, numbers its operations and routes readiness
 * back to sockets. The fixture creates sockets through the controller, connects them with a chosen
 * chain number and moves a manual clock, so the one-second window is tested without sleeping.
 * Outcomes are read from three places: the returned code, the engine log, and the accelerationStop
 * signals collected by signal_log_. Sockets still listed in sockets_ are closed before the
 * controller is destroyed, so a test that closes one itself has to go through CloseSocket.
 */
#include "engine/rtc_core/zeb_controller.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/rtc_core/zeb_socket.h"
#include "tests/engine/zeb/zeb_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using testsupport::ManualZebTime;
using testsupport::OnMajor;
using testsupport::ScopedZebEngine;
using testsupport::SignalLog;

// A controller on the started engine whose edge client gets no edge list: joins are accepted and wait, which is all
// admission needs. Everything of the controller runs on the major worker.
class ZebControllerTest : public ::testing::Test {
 protected:
  ZebControllerTest() {
    // Built in the constructor body, once all the members whose addresses it receives exist.
    OnMajor([&] {
      controller_ = std::make_unique<ZebController>(&context_, "instance", &signals_, &parameters_, &time_);
    });
    // Edge-list requests stay on loopback, where nobody answers.
    Set(R"({"zeb.ap_addresses":["127.0.0.1"],"zeb.ap_port":9})");
  }
  ~ZebControllerTest() override {
    // Sockets go first because closing them needs a live controller, and both steps run on the
    // worker where the controller was made.
    OnMajor([&] {
      for (ZebSocket* socket : sockets_) controller_->Close(socket);
      controller_.reset();
    });
  }
  // Returns the engine's result, which is 0 when the values were taken.
  int Set(const std::string& json) {
    return OnMajor([&] {
      return engine_.onSetParameters(nullptr, commons::cjson::JsonWrapper(json), false, true, false);
    });
  }
  void Advance(uint64_t ms) {
    OnMajor([&] { time_.Advance(ms); });
  }
  ZebSocket* NewSocket() {
    sockets_.push_back(OnMajor([&] { return controller_->CreateSocket(kZebSocketTcp); }));
    return sockets_.back();
  }
  // The chain number comes back as the first number of the accelerationStop signal, so the default
  // 7 shows up in tests that pass none. The id is stored whatever the result, which lets tests
  // inspect the id of a refused connect.
  int Connect(ZebSocket* socket, uint32_t chain = 7) {
    char id[ZebController::kRequestIdBytes] = {};
    int result = OnMajor([&] { return controller_->Connect(socket, id, chain, ZebSocketOptions()); });
    last_id_ = id;
    return result;
  }
  int ConnectNew() { return Connect(NewSocket()); }
  // Close destroys the socket even when it returns an error, so the pointer leaves sockets_ first;
  // otherwise the fixture's destructor would close it a second time.
  int CloseSocket(ZebSocket* socket) {
    auto it = std::find(sockets_.begin(), sockets_.end(), socket);
    if (it != sockets_.end()) sockets_.erase(it);
    return OnMajor([&] { return controller_->Close(socket); });
  }
  bool Logged(const std::string& text) { return engine_started_.log().contains(text); }
  std::vector<std::string> Stops() {
    return OnMajor([&] { return signal_log_.With("accelerationStop"); });
  }

  ScopedZebEngine engine_started_;
  // Declared ahead of controller_, like the other objects the controller points to, so they
  // outlive it.
  ManualZebTime time_;
  config::ConfigEngine engine_;
  ZebParameterCollection parameters_{engine_};
  signal::SigCollection signals_;
  SignalLog signal_log_{signals_};
  ZebServiceContext context_;
  std::unique_ptr<ZebController> controller_;
  // Sockets created and not yet closed; the destructor closes what is left.
  std::vector<ZebSocket*> sockets_;
  std::string last_id_;
};

TEST_F(ZebControllerTest, TheDefaultWindowAdmitsAHundredConnectsPerSecondCountedFromTheOldest) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(kZebConnectStarted, ConnectNew()) << i;
    // Only the first connect gets its own millisecond: it happens at 0 and the other 99 at 1, so
    // exactly one entry can expire on its own.
    Advance(i == 0 ? 1 : 0);
  }
  Advance(999);  // 1000 ms after the oldest: still inside the window
  EXPECT_EQ(kZebTooFrequent, ConnectNew());
  EXPECT_TRUE(Logged("[zeb-ctrl] too frequent invocation, abort connect operation"));
  // The second number tells the cause: 2 for the frequency limit here, and in the tests below 3
  // for the socket limit, 4 for a duplicate and 1 for a normal close.
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 7 2"}), Stops());
  EXPECT_EQ(signal_log_.last_stop_id, last_id_);
  // At 1001 ms the entry from 0 expires and 99 remain, so one more connect fits. This also shows
  // that the connect refused above took no place in the window, or the count would still be 100.
  Advance(1);
  EXPECT_EQ(kZebConnectStarted, ConnectNew());
  // The oldest left the window, the next one (1 ms younger) has not.
  EXPECT_EQ(kZebTooFrequent, ConnectNew());
}

TEST_F(ZebControllerTest, AFrequencyLimitHoldsUntilAnotherNonZeroValue) {
  ASSERT_EQ(0, Set(R"({"zeb.connection_frequency":5})"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kZebConnectStarted, ConnectNew());
  EXPECT_EQ(kZebTooFrequent, ConnectNew());
  // Zero neither lifts the limit nor brings back the default of 100: the sixth connect is still
  // refused, and after the window empties again just five pass.
  ASSERT_EQ(0, Set(R"({"zeb.connection_frequency":0})"));
  EXPECT_EQ(kZebTooFrequent, ConnectNew());
  Advance(1001);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kZebConnectStarted, ConnectNew());
  EXPECT_EQ(kZebTooFrequent, ConnectNew());
}

TEST_F(ZebControllerTest, ASocketLimitRefusesTheNextOneButItsConnectStillCountsInTheWindow) {
  // The frequency of 3 is chosen so that two accepted connects and one refused by the socket limit
  // fill the window exactly.
  ASSERT_EQ(0, Set(R"({"zeb.max_connections":2,"zeb.connection_frequency":3})"));
  ZebSocket* first = NewSocket();
  ASSERT_EQ(kZebConnectStarted, Connect(first));
  ASSERT_EQ(kZebConnectStarted, ConnectNew());
  ZebSocket* third = NewSocket();
  EXPECT_EQ(kZebTooManyConnections, Connect(third, 9));
  EXPECT_TRUE(Logged("[zeb-ctrl] too many connections, abort connect operation"));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 9 3"}), Stops());
  // Closing a socket makes room under the limit of 2, so the next refusal can only come from the
  // window.
  CloseSocket(first);
  // Three connects within the window already, the refused one included.
  EXPECT_EQ(kZebTooFrequent, Connect(third));
  Advance(1001);
  EXPECT_EQ(kZebConnectStarted, Connect(third));
}

TEST_F(ZebControllerTest, ADuplicateConnectIsRefusedAndKeepsTheFirstOperationId) {
  ZebSocket* socket = NewSocket();
  ZebSocket* other = NewSocket();
  // Connected in the reverse of creation order to show that ids follow connects: other gets 0 and
  // socket gets 1.
  ASSERT_EQ(kZebConnectStarted, Connect(other));
  ASSERT_EQ(kZebConnectStarted, Connect(socket));
  uint64_t opid = 0;
  ASSERT_TRUE(OnMajor([&] { return controller_->GetOpidBySocket(&opid, socket); }));
  EXPECT_EQ(1u, opid);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "[zeb-ctrl] socket %p already exist", static_cast<void*>(socket));
  EXPECT_EQ(kZebAlreadyConnected, Connect(socket, 4));
  EXPECT_TRUE(Logged(buffer));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 4 4"}), Stops());
  // Read again after the refusal: the duplicate must neither replace id 1 nor disturb the lookup
  // in either direction.
  ASSERT_TRUE(OnMajor([&] { return controller_->GetOpidBySocket(&opid, socket); }));
  EXPECT_EQ(1u, opid);
  EXPECT_EQ(socket, OnMajor([&] { return controller_->GetSocketByOpid(1); }));
  EXPECT_EQ(other, OnMajor([&] { return controller_->GetSocketByOpid(0); }));
}

TEST_F(ZebControllerTest, TheRequestIdIs32UpperCaseHexCharactersEvenWhenRefused) {
  ZebSocket* socket = NewSocket();
  ASSERT_EQ(kZebConnectStarted, Connect(socket));
  const std::string accepted = last_id_;
  ASSERT_EQ(kZebAlreadyConnected, Connect(socket));
  for (const std::string& id : {accepted, last_id_}) {
    ASSERT_EQ(32u, id.size());
    for (char c : id) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
  }
  // Each attempt gets a fresh id, even a second one on the same socket.
  EXPECT_NE(accepted, last_id_);
}

TEST_F(ZebControllerTest, OperationsOnASocketWithoutAConnectionFailWithTheirCodeAndLine) {
  struct Case {
    std::function<int(ZebSocket*)> call;
    int code;
    const char* line;
  };
  char buffer[8];
  const Case cases[] = {
      {[&](ZebSocket* s) { return controller_->SendBuffer(s, "x", 1); }, transport::kStreamUnknown,
       "[zeb-ctrl] socket not connect when send buffer"},
      {[&](ZebSocket* s) { return controller_->ReadBuffer(s, buffer, sizeof(buffer)); }, transport::kStreamUnknown,
       "[zeb-ctrl] socket not connect when read buffer"},
      {[&](ZebSocket* s) { return controller_->CloseWrite(s); }, transport::kStreamRefused,
       "[zeb-ctrl] socket not connect when close write"},
      {[&](ZebSocket* s) {
         controller_->RegisterOnReadCallback(s);
         return 0;
       },
       0, "[zeb-ctrl] socket not connect when register read callback"},
  };
  ZebSocket* socket = NewSocket();
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, OnMajor([&] { return c.call(socket); })) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
  // Close reports the missing connection and still destroys the socket (a second free would show under ASan).
  EXPECT_EQ(transport::kStreamRefused, CloseSocket(socket));
  EXPECT_TRUE(Logged("[zeb-ctrl] socket not connect when close"));
}

TEST_F(ZebControllerTest, ClosingAConnectedSocketFreesItsEntryAndItsOperationId) {
  ZebSocket* socket = NewSocket();
  ASSERT_EQ(kZebConnectStarted, Connect(socket));
  CloseSocket(socket);
  EXPECT_EQ(nullptr, OnMajor([&] { return controller_->GetSocketByOpid(0); }));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 7 1"}), Stops());
  OnMajor([&] {
    // Id 0 has been released and id 5 was never given out; late or stray events for either are
    // logged and dropped.
    controller_->OnWrite(0);
    controller_->OnRead(5);
  });
  EXPECT_TRUE(Logged("[zeb-ctrl] ddd socket is null when OnWrite"));
  EXPECT_TRUE(Logged("[zeb-ctrl] ddd socket is null when OnRead"));
}

// Matches the callback shape of a function plus an untyped pointer; the pointer must be an int
// that outlives the registration.
void Count(void* counter) { ++*static_cast<int*>(counter); }

TEST_F(ZebControllerTest, ReadinessReachesTheSocketOfTheOperationOncePerRegistration) {
  ZebSocket* first = NewSocket();
  ZebSocket* second = NewSocket();
  ASSERT_EQ(kZebConnectStarted, Connect(first));
  ASSERT_EQ(kZebConnectStarted, Connect(second));
  int writes = 0, reads = 0;
  second->RegisterOnWriteCallback(&Count, &writes);
  second->RegisterOnReadCallback(&Count, &reads);
  // The second socket holds id 1. Its first OnWrite uses up the registration, so the repeat adds
  // nothing; OnRead(0) goes to the first socket, leaving one counted read from the two OnRead(1)
  // calls.
  OnMajor([&] {
    controller_->OnWrite(1);
    controller_->OnWrite(1);
    controller_->OnRead(0);
    controller_->OnRead(1);
    controller_->OnRead(1);
  });
  EXPECT_EQ(1, writes);
  EXPECT_EQ(1, reads);
}

TEST_F(ZebControllerTest, SocketCallsCheckTheirArgumentsBeforeTheController) {
  ZebSocket* socket = NewSocket();
  char buffer[4];
  EXPECT_EQ(ZebSocket::kMissingArgument, socket->Connect(nullptr, 1, ZebSocketOptions()));
  EXPECT_EQ(ZebSocket::kMissingArgument, socket->SendBuffer("x", 0));
  EXPECT_EQ(ZebSocket::kMissingArgument, socket->SendBuffer(nullptr, 1));
  EXPECT_EQ(ZebSocket::kMissingArgument, socket->ReadBuffer(buffer, 0));
  // The socket has no connection, so a send that got as far as the controller would have logged
  // this line; its absence proves the argument check came first.
  EXPECT_FALSE(Logged("[zeb-ctrl] socket not connect when send buffer"));
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

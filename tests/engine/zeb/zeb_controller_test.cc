#include "engine/rtc_core/zeb_controller.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/rtc_core/zeb_socket.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "testing/engine/recording_log.h"
#include "tests/engine/zeb/zeb_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using testsupport::ManualZebTime;
using testsupport::SignalLog;

// A controller whose edge client has no facility: joins are accepted and wait, which is all admission needs.
class ZebControllerTest : public ::testing::Test {
 protected:
  ZebControllerTest() { utils::InitializeUtils(); }
  ~ZebControllerTest() override {
    for (ZebSocket* socket : sockets_) controller_.Close(socket);
  }
  int Set(const std::string& json) {
    return engine_.onSetParameters(nullptr, commons::cjson::JsonWrapper(json), false, true, false);
  }
  ZebSocket* NewSocket() {
    sockets_.push_back(controller_.CreateSocket(kZebSocketTcp));
    return sockets_.back();
  }
  int Connect(ZebSocket* socket, uint32_t chain = 7) {
    char id[ZebController::kRequestIdBytes] = {};
    int result = controller_.Connect(socket, id, chain, ZebSocketOptions());
    last_id_ = id;
    return result;
  }
  int ConnectNew() { return Connect(NewSocket()); }
  void CloseSocket(ZebSocket* socket) {
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
    controller_.Close(socket);
  }
  bool Logged(const std::string& text) { return log_.recorder().contains(text); }

  kelto::testing::ScopedRecordingLog log_;
  ManualZebTime time_;
  config::ConfigEngine engine_;
  ZebParameterCollection parameters_{engine_};
  signal::SigCollection signals_;
  SignalLog signal_log_{signals_};
  ZebServiceContext context_;
  ZebController controller_{&context_, "instance", &signals_, &parameters_, &time_};
  std::vector<ZebSocket*> sockets_;
  std::string last_id_;
};

TEST_F(ZebControllerTest, TheDefaultWindowAdmitsAHundredConnectsPerSecondCountedFromTheOldest) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ZebController::kConnectStarted, ConnectNew()) << i;
    time_.Advance(i == 0 ? 1 : 0);
  }
  time_.Advance(999);  // 1000 ms after the oldest: still inside the window
  EXPECT_EQ(ZebController::kTooFrequent, ConnectNew());
  EXPECT_TRUE(Logged("[zeb-ctrl] too frequent invocation, abort connect operation"));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 7 2"}), signal_log_.With("accelerationStop"));
  EXPECT_EQ(signal_log_.last_stop_id, last_id_);
  time_.Advance(1);
  EXPECT_EQ(ZebController::kConnectStarted, ConnectNew());
  // The oldest left the window, the next one (1 ms younger) has not.
  EXPECT_EQ(ZebController::kTooFrequent, ConnectNew());
}

TEST_F(ZebControllerTest, AFrequencyLimitHoldsUntilAnotherNonZeroValue) {
  ASSERT_EQ(0, Set(R"({"zeb.connection_frequency":5})"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ZebController::kConnectStarted, ConnectNew());
  EXPECT_EQ(ZebController::kTooFrequent, ConnectNew());
  ASSERT_EQ(0, Set(R"({"zeb.connection_frequency":0})"));
  EXPECT_EQ(ZebController::kTooFrequent, ConnectNew());
  time_.Advance(1001);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ZebController::kConnectStarted, ConnectNew());
  EXPECT_EQ(ZebController::kTooFrequent, ConnectNew());
}

TEST_F(ZebControllerTest, ASocketLimitRefusesTheNextOneButItsConnectStillCountsInTheWindow) {
  ASSERT_EQ(0, Set(R"({"zeb.max_connections":2,"zeb.connection_frequency":3})"));
  ZebSocket* first = NewSocket();
  ASSERT_EQ(ZebController::kConnectStarted, Connect(first));
  ASSERT_EQ(ZebController::kConnectStarted, ConnectNew());
  ZebSocket* third = NewSocket();
  EXPECT_EQ(ZebController::kTooMany, Connect(third, 9));
  EXPECT_TRUE(Logged("[zeb-ctrl] too many connections, abort connect operation"));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 9 3"}), signal_log_.With("accelerationStop"));
  CloseSocket(first);
  // Three connects within the window already, the refused one included.
  EXPECT_EQ(ZebController::kTooFrequent, Connect(third));
  time_.Advance(1001);
  EXPECT_EQ(ZebController::kConnectStarted, Connect(third));
}

TEST_F(ZebControllerTest, ADuplicateConnectIsRefusedAndKeepsTheFirstOperationId) {
  ZebSocket* socket = NewSocket();
  ZebSocket* other = NewSocket();
  ASSERT_EQ(ZebController::kConnectStarted, Connect(other));
  ASSERT_EQ(ZebController::kConnectStarted, Connect(socket));
  uint64_t opid = 0;
  ASSERT_TRUE(controller_.GetOpidBySocket(&opid, socket));
  EXPECT_EQ(1u, opid);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "[zeb-ctrl] socket %p already exist", static_cast<void*>(socket));
  EXPECT_EQ(ZebController::kAlreadyConnected, Connect(socket, 4));
  EXPECT_TRUE(Logged(buffer));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 4 4"}), signal_log_.With("accelerationStop"));
  ASSERT_TRUE(controller_.GetOpidBySocket(&opid, socket));
  EXPECT_EQ(1u, opid);
  EXPECT_EQ(socket, controller_.GetSocketByOpid(1));
  EXPECT_EQ(other, controller_.GetSocketByOpid(0));
}

TEST_F(ZebControllerTest, TheRequestIdIs32UpperCaseHexCharactersEvenWhenRefused) {
  ZebSocket* socket = NewSocket();
  ASSERT_EQ(ZebController::kConnectStarted, Connect(socket));
  const std::string accepted = last_id_;
  ASSERT_EQ(ZebController::kAlreadyConnected, Connect(socket));
  for (const std::string& id : {accepted, last_id_}) {
    ASSERT_EQ(32u, id.size());
    for (char c : id) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
  }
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
      {[&](ZebSocket* s) { return controller_.SendBuffer(s, "x", 1); }, ZebController::kNotConnectedIo,
       "[zeb-ctrl] socket not connect when send buffer"},
      {[&](ZebSocket* s) { return controller_.ReadBuffer(s, buffer, sizeof(buffer)); }, ZebController::kNotConnectedIo,
       "[zeb-ctrl] socket not connect when read buffer"},
      {[&](ZebSocket* s) { return controller_.CloseWrite(s); }, ZebController::kNotConnectedClose,
       "[zeb-ctrl] socket not connect when close write"},
      {[&](ZebSocket* s) {
         controller_.RegisterOnReadCallback(s);
         return 0;
       },
       0, "[zeb-ctrl] socket not connect when register read callback"},
  };
  ZebSocket* socket = NewSocket();
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.call(socket)) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
  // Close reports the missing connection and still destroys the socket (a second free would show under ASan).
  sockets_.clear();
  EXPECT_EQ(ZebController::kNotConnectedClose, controller_.Close(socket));
  EXPECT_TRUE(Logged("[zeb-ctrl] socket not connect when close"));
}

TEST_F(ZebControllerTest, ClosingAConnectedSocketFreesItsEntryAndItsOperationId) {
  ZebSocket* socket = NewSocket();
  ASSERT_EQ(ZebController::kConnectStarted, Connect(socket));
  CloseSocket(socket);
  EXPECT_EQ(nullptr, controller_.GetSocketByOpid(0));
  EXPECT_EQ((std::vector<std::string>{"accelerationStop 7 1"}), signal_log_.With("accelerationStop"));
  controller_.OnWrite(0);
  EXPECT_TRUE(Logged("[zeb-ctrl] ddd socket is null when OnWrite"));
  controller_.OnRead(5);
  EXPECT_TRUE(Logged("[zeb-ctrl] ddd socket is null when OnRead"));
}

void Count(void* counter) { ++*static_cast<int*>(counter); }

TEST_F(ZebControllerTest, ReadinessReachesTheSocketOfTheOperationOncePerRegistration) {
  ZebSocket* first = NewSocket();
  ZebSocket* second = NewSocket();
  ASSERT_EQ(ZebController::kConnectStarted, Connect(first));
  ASSERT_EQ(ZebController::kConnectStarted, Connect(second));
  int writes = 0, reads = 0;
  second->RegisterOnWriteCallback(&Count, &writes);
  second->RegisterOnReadCallback(&Count, &reads);
  controller_.OnWrite(1);
  controller_.OnWrite(1);
  controller_.OnRead(0);
  controller_.OnRead(1);
  controller_.OnRead(1);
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
  EXPECT_FALSE(Logged("[zeb-ctrl] socket not connect when send buffer"));
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

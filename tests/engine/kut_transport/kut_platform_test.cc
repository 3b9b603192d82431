/*
 * Checks the pieces that connect kut to the transport layer: alarms, timers, the clock, the
 * network object and the copying of bytes into slices. The alarm tests put a counting delegate
 * between the platform and the real facility, so they can see which intervals were requested and
 * how many timers exist. Callbacks come from a real event loop that runs only inside RunUntil, so
 * a test can tell an immediate call from a deferred one. Tests that depend on the millisecond tick
 * repeat until it held still.
 */
#include "engine/transport/kut_platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/kut/network/bound_verdict.h"

#include "engine/transport/kut_network.h"
#include "tests/engine/kut_transport/kut_transport_test_support.h"
#include "tests/engine/runtime/room_refusal.h"

namespace kelto {
namespace transport {
namespace {

using testsupport::KutFixture;
using testsupport::PatternedBytes;

// Forwards to the facility and counts the timers alive.
class CountingDelegate : public TransportDelegateInterface {
 public:
  explicit CountingDelegate(std::shared_ptr<TransportDelegateInterface> inner) : inner_(std::move(inner)) {}

  // Notes the requested interval and wraps the real timer, so that creating it raises live and
  // destroying it lowers live again. Stopping a timer does not change the count.
  std::unique_ptr<TimerInterface> CreateTimer(std::function<void()>&& fn, unsigned int interval_ms,
                                              bool repeat) const override {
    intervals.push_back(interval_ms);
    return std::make_unique<Counted>(inner_->CreateTimer(std::move(fn), interval_ms, repeat), &live);
  }
  std::unique_ptr<UdpServerInterface> CreateUdpServer(UdpServerCallback&& cb) const override {
    return inner_->CreateUdpServer(std::move(cb));
  }
  std::unique_ptr<TcpClientInterface> CreateTcpClient(const std::string& ip, unsigned short port,
                                                      TcpClientCallback&& cb) const override {
    return inner_->CreateTcpClient(ip, port, std::move(cb));
  }
  bool DeleteLater(TcpClientInterface* client) const override { return inner_->DeleteLater(client); }
  std::shared_ptr<Sock5ClientInterface> CreateSock5Client(const std::string& ip, unsigned short port) const override {
    return inner_->CreateSock5Client(ip, port);
  }
  std::shared_ptr<LogInterface> GetLogger() const override { return inner_->GetLogger(); }
  std::string GetSdkVersion() const override { return inner_->GetSdkVersion(); }
  std::string GetAppId() const override { return inner_->GetAppId(); }
  std::string GetInstallId() const override { return inner_->GetInstallId(); }
  std::string GetAreaName() const override { return inner_->GetAreaName(); }
  int GetNetworkType() const override { return inner_->GetNetworkType(); }
  int GetSocketError() const override { return inner_->GetSocketError(); }
  bool IsCryptoEnabled() const override { return inner_->IsCryptoEnabled(); }

  // Both members are mutable because CreateTimer is const yet has to update them. Each wrapped
  // timer keeps a pointer to live, so the delegate must outlive its timers.
  mutable int live = 0;
  mutable std::vector<unsigned int> intervals;

 private:
  class Counted : public TimerInterface {
   public:
    Counted(std::unique_ptr<TimerInterface> inner, int* live) : inner_(std::move(inner)), live_(live) { ++*live_; }
    ~Counted() override { --*live_; }
    void Start() override { inner_->Start(); }
    void Stop() override { inner_->Stop(); }

   private:
    std::unique_ptr<TimerInterface> inner_;
    int* live_;
  };
  std::shared_ptr<TransportDelegateInterface> inner_;
};

class KutPlatformTest : public ::testing::Test, public KutFixture {
 protected:
  // This must be declared before platform_, which is constructed from it.
  std::shared_ptr<CountingDelegate> counting_ = std::make_shared<CountingDelegate>(delegate());
  KutPlatform platform_{counting_};
};

TEST_F(KutPlatformTest, APastDeadlineFiresOnceOnTheNextLoopTurn) {
  int fired = 0;
  std::unique_ptr<base::Alarm> alarm(platform_.CreateAlarm(nullptr));
  alarm->SetCallback([&] { ++fired; });
  alarm->Set(platform_.GetClock()->Now() - time::Time::Delta::FromMilliseconds(50));
  // A deadline 50 ms in the past becomes an interval of 0, not a negative one. The callback is not
  // run inside Set, so a caller is never re-entered while arming the alarm.
  EXPECT_EQ(std::vector<unsigned int>{0}, counting_->intervals);
  EXPECT_EQ(0, fired);
  ASSERT_TRUE(RunUntil([&] { return fired == 1; }));
  // The timer is gone once the alarm has fired, not merely stopped.
  EXPECT_EQ(0, counting_->live);
  // The condition is never true, so this just runs the loop for another 30 ms, giving a wrong
  // second fire the chance to show.
  RunUntil([] { return false; }, 30);
  EXPECT_EQ(1, fired);
  EXPECT_FALSE(alarm->IsSet());
}

// The clock reads whole milliseconds: a deadline half-way into one is reached only at the next, so the alarm waits
// for that one and fires once, never before its deadline.
TEST_F(KutPlatformTest, ADeadlineInsideAMillisecondWaitsForTheNextWholeOneAndFiresOnceNotBeforeIt) {
  const kut::Clock* clock = platform_.GetClock();
  std::vector<time::Time> fired_at;
  std::unique_ptr<base::Alarm> alarm(platform_.CreateAlarm(nullptr));
  alarm->SetCallback([&] { fired_at.push_back(clock->Now()); });
  time::Time deadline;
  // The expected interval holds only if the tick did not move between reading the clock and arming
  // the alarm. If it did, the alarm is cancelled and the attempt is made again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    alarm->Cancel();
    counting_->intervals.clear();
    const int64_t before = KutTickMs();
    // From a whole millisecond T, the deadline is T + 10.5 ms. Rounding down to 10 would fire
    // before it, so the alarm has to ask for 11. Had the tick moved on by one, 9.5 ms would remain
    // and the interval would be 10.
    deadline = clock->Now() + time::Time::Delta::FromMicroseconds(10500);
    alarm->Set(deadline);
    if (KutTickMs() == before) break;
  }
  EXPECT_EQ(std::vector<unsigned int>{11}, counting_->intervals);
  ASSERT_TRUE(RunUntil([&] { return !fired_at.empty(); }));
  RunUntil([] { return false; }, 30);
  ASSERT_EQ(1u, fired_at.size());
  EXPECT_GE(fired_at[0], deadline);
}

TEST_F(KutPlatformTest, UpdatingKeepsOneTimerAndCancellingLeavesNoneAndNoFire) {
  int fired = 0;
  std::unique_ptr<base::Alarm> alarm(platform_.CreateAlarm(nullptr));
  alarm->SetCallback([&] { ++fired; });
  const time::Time now = platform_.GetClock()->Now();
  alarm->Set(now + time::Time::Delta::FromMilliseconds(20));
  EXPECT_EQ(1, counting_->live);
  // The deadline moves by 20 ms, far more than the 1 ms granularity, so the alarm must be armed
  // anew. The count of 1 shows that the earlier timer does not stay behind.
  alarm->Update(now + time::Time::Delta::FromMilliseconds(40), time::Time::Delta::FromMilliseconds(1));
  EXPECT_EQ(1, counting_->live);
  alarm->Cancel();
  EXPECT_EQ(0, counting_->live);
  // 80 ms covers both the first deadline at 20 ms and the updated one at 40 ms, so a timer that
  // survived Cancel would be noticed.
  RunUntil([] { return false; }, 80);
  EXPECT_EQ(0, fired);
}

TEST_F(KutPlatformTest, TimerRepeatsUntilClearedAndDestroyingAnArmedAlarmStopsIt) {
  std::unique_ptr<base::Timer> timer(platform_.CreateTimer());
  EXPECT_TRUE(timer->Empty());
  int ticks = 0;
  timer->UpdateInternal(1, [&] { ++ticks; });
  EXPECT_FALSE(timer->Empty());
  // Three ticks from one UpdateInternal call show that the timer repeats by itself, unlike an
  // alarm, which fires once.
  ASSERT_TRUE(RunUntil([&] { return ticks >= 3; }));
  timer->Clear();
  EXPECT_TRUE(timer->Empty());
  EXPECT_EQ(0, counting_->live);

  std::unique_ptr<base::Alarm> alarm(platform_.CreateAlarm(nullptr));
  // No callback is set on this alarm; the test only needs it armed. Destroying it must release its
  // timer as Cancel does.
  alarm->Set(platform_.GetClock()->Now());
  EXPECT_EQ(1, counting_->live);
  alarm.reset();
  EXPECT_EQ(0, counting_->live);
}

TEST_F(KutPlatformTest, ClockReadsTheMonotonicTickInWholeMilliseconds) {
  const kut::Clock* clock = platform_.GetClock();
  EXPECT_EQ(time::Time::Delta::FromMilliseconds(1), clock->MaxDeviation());
  // Both reads must fall within one tick to be comparable. The tick is read before and after them,
  // and an attempt during which it moved is thrown away.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int64_t before = KutTickMs();
    const time::Time first = clock->Now();
    const time::Time second = clock->Now();
    if (KutTickMs() != before) continue;
    EXPECT_EQ(first, second);
    // The tick is in milliseconds and the clock's value in microseconds, so a factor of 1000 with
    // nothing left over shows that the time has no fraction.
    EXPECT_EQ(before * 1000, first.ToMicroseconds());
    return;
  }
  FAIL() << "the tick never held still for two reads";
}

// kut judges its time-outs (a peer silent too long, a handshake too slow) by a verdict asked for in the turn that found
// the bound reached. Asked while the peer's datagram already waits on a socket of the loop, it runs only after the
// loop's next poll read that datagram: the loop reads before it runs the alarms that came due.
TEST_F(KutPlatformTest, AVerdictAskedWhileADatagramWaitsUnreadRunsAfterTheLoopReadsIt) {
  std::vector<std::string> order;
  UdpServerCallback callbacks;
  callbacks.data = [&](UdpServerInterface*, const std::string&, unsigned short, const char* data, unsigned long len) {
    order.push_back("read " + std::string(data, len));
  };
  std::unique_ptr<UdpServerInterface> socket = delegate()->CreateUdpServer(std::move(callbacks));
  ASSERT_TRUE(socket->bind(AF_INET, "127.0.0.1"));
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(socket->local_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(5, ::sendto(peer, "alive", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  ::close(peer);
  // Waits outside the loop until the datagram has arrived on the socket, for 5 seconds at most.
  // Without this the verdict could be requested before there was anything to read, and the order
  // checked below would prove nothing.
  pollfd waiting{socket->get_socket_fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&waiting, 1, 5000));
  kut::BoundVerdict verdict(&platform_);
  verdict.Request([&] { order.push_back("verdict"); });
  // A request made while one is pending adds nothing: the first callback is the one that runs, and
  // this one must not show up in the order.
  verdict.Request([&] { order.push_back("second verdict"); });
  EXPECT_TRUE(verdict.pending());
  ASSERT_TRUE(RunUntil([&] { return order.size() >= 2; }));
  // The extra 30 ms would let a second verdict run if it had been queued as well.
  RunUntil([] { return false; }, 30);
  EXPECT_EQ(order, (std::vector<std::string>{"read alive", "verdict"}));
  EXPECT_FALSE(verdict.pending());
}

// Keeps the reports in the order they arrive, so a test can check both their number and their
// sequence.
class RecordingVisitor : public SdkNetworkVisitor {
 public:
  void OnConnect(bool connected) override { events.push_back(connected ? "connect" : "nocon"); }
  void OnSocketError() override { events.push_back("socket error"); }
  std::vector<std::string> events;
};

TEST_F(KutPlatformTest, NetworkSendsOnlyOnceConnectedAndFoldsErrorsIntoOneDeferredReport) {
  RecordingVisitor visitor;
  // Both the helper and the visitor are required; without either, Create returns null.
  EXPECT_EQ(nullptr, KutNetwork::Create(nullptr, &visitor, Loopback(9), true, false));
  EXPECT_EQ(nullptr, KutNetwork::Create(helper(), nullptr, Loopback(9), true, false));
  std::unique_ptr<KutNetwork> network(KutNetwork::Create(helper(), &visitor, Loopback(9), true, false));
  ASSERT_NE(nullptr, network);
  // The connection is reported through the loop, which has not run yet, so a send at this point
  // must fail.
  EXPECT_FALSE(network->SendBuffer(kut::NetworkAddress(), memory::MemSliceSpan("x", 1)));
  ASSERT_TRUE(RunUntil([&] { return !visitor.events.empty(); }));
  EXPECT_EQ(std::vector<std::string>{"connect"}, visitor.events);

  // Two errors are raised in the same turn. Neither reaches the visitor during the calls, and the
  // loop later delivers a single report for both, so the visitor is not called from inside the
  // code that raised the error.
  network->OnError(network->transport(), kTransportErrorSocket);
  network->OnError(network->transport(), kTransportErrorSocket);
  EXPECT_EQ(1u, visitor.events.size());
  ASSERT_TRUE(RunUntil([&] { return visitor.events.size() == 2; }));
  RunUntil([] { return false; }, 30);
  EXPECT_EQ((std::vector<std::string>{"connect", "socket error"}), visitor.events);

  // Without kut's callback a datagram is dropped but counts as consumed.
  EXPECT_EQ(3, network->OnData(network->transport(), "abc", 3));
}

TEST_F(KutPlatformTest, BuilderFactoryRefusesANullStreamFactory) {
  RecordingVisitor visitor;
  std::unique_ptr<KutNetwork> network(KutNetwork::Create(helper(), &visitor, Loopback(9), true, false));
  ASSERT_NE(nullptr, network);
  kut::KutConfig config;
  // The network is handed over by move even though the call is refused, so the caller must not use
  // it afterwards.
  EXPECT_EQ(nullptr, KutSessionBuilderFactory::Create(delegate(), std::move(network), nullptr, nullptr, &config));
}

// 9 MiB and 5 bytes are cut into two full slices of 4 MiB and a rest of 1 MiB and 5 bytes. No
// bytes give no slices, not one empty slice.
TEST(CopyIntoSlicesTest, CutsAtFourMebibytesInOrder) {
  const std::string data(9 * 1024 * 1024 + 5, 'q');
  memory::MemSliceSpan span = CopyIntoSlices(data.data(), data.size());
  ASSERT_EQ(3u, span.size());
  EXPECT_EQ(memory::kMaxSliceLength, span[0].length());
  EXPECT_EQ(memory::kMaxSliceLength, span[1].length());
  EXPECT_EQ(1024u * 1024u + 5u, span[2].length());
  EXPECT_EQ(data.size(), span.length());
  EXPECT_EQ(0u, CopyIntoSlices(data.data(), 0).size());
}

// Without pages the slices take heap room and hold every byte; when the heap fails too there is no slice at all, never
// a short or empty one standing for bytes.
TEST(CopyIntoSlicesTest, HoldsEveryByteWithoutPagesAndNothingWhenTheHeapFailsToo) {
  const std::string data = PatternedBytes(memory::kMaxSliceLength + 5, 'a');
  {
    // The inner block ends this refusal before the next one begins, so only one is in force at a
    // time.
    memory::testsupport::ScopedRoomRefusal refusal({});
    memory::MemSliceSpan span = CopyIntoSlices(data.data(), data.size());
    // Five bytes over the slice limit need a second slice, so the fallback is tested across a
    // slice boundary as well.
    EXPECT_EQ(2u, span.size());
    std::vector<uint8_t> bytes = span.ToRawBuffer();
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == data);
    // At least one request must really have been refused; otherwise the copy would have passed
    // without using the fallback.
    EXPECT_LE(1u, refusal.refused());
  }
  memory::testsupport::ScopedRoomRefusal refusal({true});
  memory::MemSliceSpan span = CopyIntoSlices(data.data(), data.size());
  // The caller sees the failure as an empty span. For input that was not empty, it has to compare
  // the length with what it asked to copy.
  EXPECT_EQ(0u, span.size());
  EXPECT_EQ(0u, span.length());
}

}  // namespace
}  // namespace transport
}  // namespace kelto

/*
 * Checks which server lists ZebApAddressManager hands over, in which order, when it is created,
 * when the connection changes and when DNS fails or answers. A recording sink notes the calls and
 * forwards them to the real facility list, so the manager sees the true initialised state while
 * the test sees the sequence. The manager is created, driven and destroyed on the major worker.
 * The tests call OnRetryTimer themselves, since the fixture sets the retry interval to an hour.
 */
#include "engine/rtc_core/ap/zeb_ap_address_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/main/facility.h"
#include "engine/transport/network_transport_helper.h"
#include "tests/engine/config/config_test_support.h"

namespace kelto {
namespace zeb {
namespace {

using configtest::OnMajor;
using configtest::WaitOnMajor;

// What reached the factory, in order: the call, the server type, the addresses and the ports.
using Call = std::tuple<std::string, uint32_t, std::vector<std::string>, std::vector<uint16_t>>;

// Records every hand-over and passes it on to the facility's factory.
class RecordingServerList : public ApServerListSink {
 public:
  // The answer comes from the real list, not from the recorded calls, because it decides whether
  // InitializeAPList still has an effect.
  bool IsInitialized() override { return factory_.IsInitialized(); }
  void Clear() override {
    calls.emplace_back("clear", 0, std::vector<std::string>(), std::vector<uint16_t>());
    factory_.Clear();
  }
  void Append(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports, uint32_t type) override {
    // The addresses are copied into strings, so the record does not depend on how long the
    // caller's pointers live and is compared by content.
    calls.emplace_back("append", type, std::vector<std::string>(ips.begin(), ips.end()), ports);
    factory_.Append(ips, ports, type);
  }
  void SetDnsResult(const std::vector<const char*>& ips, const std::vector<uint16_t>& ports, uint32_t type) override {
    calls.emplace_back("dns", type, std::vector<std::string>(ips.begin(), ips.end()), ports);
    factory_.SetDnsResult(ips, ports, type);
  }

  std::vector<Call> calls;

 private:
  FacilityApServerList factory_;
};

class ZebApAddressManagerTest : public configtest::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Start();
    // The ports are changed after the service has started but before a test calls Create, so the
    // manager hands over these values and not the port of the peer.
    DeploymentSettings& s = DeploymentSettings::Get();
    s.tls_port = 8443;
    s.kut_port = 8443;
    s.zeb_ap_plain_ports = {8000, 1080, 25000};
  }
  // The manager holds the context of the service, so it must go before the base class releases the
  // service, and on the worker it was used on.
  void TearDown() override {
    OnMajor([this] { manager_.reset(); });
    ServiceFixture::TearDown();
  }
  void Create() {
    OnMajor([this] { manager_ = std::make_unique<ZebApAddressManager>(*context(), nullptr, &sink_); });
  }
  // Whole lines are kept, so a comparison checks the number of retries as well as their numbering.
  std::vector<std::string> RetryLines() const {
    std::vector<std::string> seen;
    for (const auto& line : log_.recorder().lines()) {
      if (line.second.rfind("[ap-base] dns parse retry time: ", 0) == 0) seen.push_back(line.second);
    }
    return seen;
  }

  RecordingServerList sink_;
  std::unique_ptr<ZebApAddressManager> manager_;
};

TEST_F(ZebApAddressManagerTest, TlsAddressesGoFirstThenPlainOnesAsTypesOneAndZeroWithTheSettingsPorts) {
  Create();
  const std::vector<std::string> ip = {"127.0.0.1"};
  // The old list is cleared before anything is appended. Type 0 gets one address with three ports,
  // not three entries.
  const std::vector<Call> expected = {
      Call{"clear", 0, {}, {}},
      Call{"append", 2, ip, {8443}},
      Call{"append", 1, ip, {8443}},
      Call{"append", 0, ip, {8000, 1080, 25000}},
  };
  OnMajor([&] { EXPECT_EQ(expected, sink_.calls); });
  EXPECT_TRUE(log_.recorder().contains(" initializing ap server list"));

  // A connection change of the transports rebuilds the list while the factory is not initialised.
  OnMajor([&] {
    sink_.calls.clear();
    // The signal calls its listeners directly, so the rebuilt list can be compared in the same
    // task.
    facility::GetTransportHelper()->connection_changed.emit(rtc::kReasonLocalIpChanged);
    EXPECT_EQ(expected, sink_.calls);
  });
  EXPECT_TRUE(log_.recorder().contains("[ap-base] queryDns localhost"));
}

TEST_F(ZebApAddressManagerTest, FailingDnsIsRetriedThreeTimesThenResolutionStops) {
  Create();
  ASSERT_TRUE(WaitOnMajor([this] { return log_.recorder().contains("[ap-base] OnParsedDns localhost with err -1, "); }))
      << "no failed answer";
  // Six ticks are twice the number of retries allowed: the first three each log a retry, and the
  // rest must do nothing.
  for (int tick = 0; tick < 6; ++tick) OnMajor([this] { manager_->OnRetryTimer(); });
  EXPECT_EQ((std::vector<std::string>{"[ap-base] dns parse retry time: 1", "[ap-base] dns parse retry time: 2",
                                      "[ap-base] dns parse retry time: 3"}),
            RetryLines());
  OnMajor([this] { EXPECT_FALSE(manager_->retrying()); });
  OnMajor([this] {
    // A failed lookup must not reach the sink as a result, not even as an empty one.
    for (const Call& call : sink_.calls) EXPECT_NE("dns", std::get<0>(call));
  });
}

TEST_F(ZebApAddressManagerTest, AnsweredDomainsStopTheRetriesAndLaterInitialisationsChangeNothing) {
  Create();
  // The first round must fail before the resolver starts answering, or its answer ends the retries at once.
  ASSERT_TRUE(WaitOnMajor([this] { return log_.recorder().contains("[ap-base] OnParsedDns localhost with err -1, "); }));
  dns_answers_ = true;
  // This one tick starts the round that is answered, so exactly one retry line is expected at the
  // end.
  OnMajor([this] { manager_->OnRetryTimer(); });
  ASSERT_TRUE(WaitOnMajor([this] { return !manager_->retrying(); }));
  const std::vector<std::string> ip = {"127.0.0.1"};
  const std::vector<Call> answers = {
      Call{"dns", 2, ip, {8443}},
      Call{"dns", 1, ip, {8443}},
      Call{"dns", 0, ip, {8000, 1080, 25000}},
  };
  OnMajor([&] {
    // Create alone has recorded four calls, so stepping back three from the end stays inside the
    // vector. The answers arrive in the same order of types as the first lists: 2, 1, 0.
    EXPECT_EQ(answers, std::vector<Call>(sink_.calls.end() - 3, sink_.calls.end()));
    EXPECT_TRUE(sink_.IsInitialized());
    size_t before = sink_.calls.size();
    // Once DNS results have initialised the list, neither the full mask nor a single area may
    // clear or append again; an unchanged call count proves both.
    manager_->InitializeAPList(0xFFFFFFFF, false);
    manager_->InitializeAPList(1, false);
    EXPECT_EQ(before, sink_.calls.size());
  });
  EXPECT_EQ((std::vector<std::string>{"[ap-base] dns parse retry time: 1"}), RetryLines());
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

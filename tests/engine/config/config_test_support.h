#pragma once
// A started base service whose access points and predefined lists point at one P-AP on 127.0.0.1, whose
// access-point domains are "localhost" (answered or failed by the resolver's table), with helpers to run on the
// major worker and to wait, bounded, for what the worker does.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/main/base_context.h"
#include "engine/main/kelto_service.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/dns_resolver_drain.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/tls_trust.h"

namespace kelto {
namespace configtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs fn on the major worker and waits for it.
inline void OnMajor(const std::function<void()>& fn) {
  utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
    fn();
    return 0;
  });
}

// Polls the condition on the major worker until it holds or 20 s have passed.
inline bool WaitOnMajor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    bool done = false;
    OnMajor([&] { done = condition(); });
    if (done) return true;
    std::this_thread::yield();
  }
  return false;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DeploymentSettings::Get();
    access_point::testsupport::TestAuthorityFile();
    setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    DeploymentSettings& s = DeploymentSettings::Get();
    kelto::testing::PointDeploymentAtAccessPoint(s, ap_.port());
    s.zeb_ap_dns_retry_ms = 3600 * 1000;  // ticks come from the tests
    commons::PlatformDnsResolver::Shared().SetLookup([this](const std::string& host, std::vector<std::string>* out) {
      ++lookups_;
      if (!dns_answers_ || host != "localhost") return false;
      *out = {"127.0.0.1"};
      return true;
    });
  }

  void TearDown() override {
    if (service_ != nullptr) service_->release();
    // The fetch's client and transports are destroyed by tasks the release posts.
    for (int round = 0; round < 3; ++round) utils::major_worker()->wait_for_all(KL_FROM_HERE);
    kelto::testing::DrainDnsResolver();
    commons::PlatformDnsResolver::Shared().SetLookup(nullptr);
    DeploymentSettings::Get() = saved_;
  }

  void Start() {
    config_.appId = "app-id";
    config_.logLevel = 1;
    service_ = base::KeltoService::Create();
    ASSERT_NE(nullptr, service_);
    ASSERT_EQ(0, service_->initializeEssential(config_));
  }

  rtc::ConfigService* config_service() { return service_->getConfigService(); }
  base::BaseContext* context() { return service_->getBaseContext(); }

  // Remote-configuration requests P-AP has read.
  size_t TdsRequests() const {
    size_t n = 0;
    for (const auto& request : ap_.requests()) n += request.service_id == 6 ? 1 : 0;
    return n;
  }
  size_t LinesWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : log_.recorder().lines()) n += line.second == text ? 1 : 0;
    return n;
  }

  std::atomic<bool> dns_answers_{false};
  std::atomic<int> lookups_{0};
  kelto::testing::FakeNetworkHost network_;
  mutable kelto::testing::ScopedRecordingLog log_;
  std::string dir_ = kelto::testing::make_temp_directory();
  kelto::testing::AccessPointPeer ap_{kelto::testing::AccessPointPeer::Tcp::kTls, true};
  base::KeltoServiceConfigEssential config_;
  base::KeltoService* service_ = nullptr;
  DeploymentSettings saved_;
};

}  // namespace configtest
}  // namespace kelto

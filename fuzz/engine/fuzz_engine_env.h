#pragma once
// The engine's base service started once per fuzz process, as the application starts it: a temporary data
// directory, the device's network facts from a fake host, no access point and no name lookup that can succeed, so
// nothing leaves the process. Its parts live on the major worker; OnMajor runs a step there and waits for it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/main/kelto_service.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/fake_network_host.h"
#include "testing/engine/recording_log.h"
#include "testing/engine/test_ca.h"

namespace kelto::fuzzing {

class EngineEnv {
 public:
  static EngineEnv& Get() {
    static EngineEnv* env = new EngineEnv();  // for the process: the workers outlive every input
    return *env;
  }

  base::KeltoService* service() const { return service_; }

  template <typename F>
  void OnMajor(F&& step) {
    utils::major_worker()->sync_call(KL_FROM_HERE, [&] {
      step();
      return 0;
    });
  }

 private:
  EngineEnv() {
    // The crypto library sets itself up on this thread, not on a worker that ends before the process.
    testing::TestCa::Shared();
    static std::string dir = testing::make_temp_directory();
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(dir); });
    network_ = new testing::FakeNetworkHost();
    commons::PlatformDnsResolver::Shared().SetLookup([](const std::string&, std::vector<std::string>*) {
      return false;
    });
    service_ = base::KeltoService::Create();
    base::KeltoServiceConfigEssential config;
    config.appId = "0123456789abcdef0123456789abcdef";
    config.logLevel = 4;  // errors only
    if (service_ == nullptr || service_->initializeEssential(config) != 0) std::abort();
  }

  testing::FakeNetworkHost* network_ = nullptr;
  base::KeltoService* service_ = nullptr;
};

}  // namespace kelto::fuzzing

// The crashing process of the end-to-end crash check, started by the test with posix_spawn:
//   crash_child <mode> <data dir> <log dir> <P-AP port> <P-RE port> <P-UP port>
// It starts the engine's essentials against the test's peers. "crash" waits until remote configuration turns
// "rtc.enable_xdump" on, then stores through a null pointer in this image (the engine's); "abort" does the same with
// abort() (the instruction pointer then lies in libc). "restart" also installs an event reporter, writes "ready" on
// standard output and exits 0 once the test writes to its standard input (after P-UP has the upload). The peers'
// TLS authority comes as the file named by SSL_CERT_FILE.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/main/facility.h"
#include "engine/main/kelto_service.h"
#include "engine/rtc_core/report/zeb_event_reporter.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/mgnt/platform_dns_resolver.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/access_point_peer.h"
#include "testing/engine/fake_network_host.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitStart = 3;
constexpr int kExitNoConfiguration = 4;
constexpr auto kConfigurationWait = std::chrono::seconds(20);

// A store through a null pointer in the engine's image.
__attribute__((noinline, no_sanitize("address", "undefined"))) void StoreThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

void PointAtPeers(uint16_t ap_port, uint16_t re_port, uint16_t up_port) {
  kelto::DeploymentSettings& s = kelto::DeploymentSettings::Get();
  kelto::testing::PointDeploymentAtAccessPoint(s, ap_port);
  s.report_kut_port = re_port;
  s.crash_upload_host = "127.0.0.1";
  s.crash_upload_port = up_port;
  s.crash_upload_https = false;
  s.diag_upload_tick_ms = 10;
  kelto::commons::PlatformDnsResolver::Shared().SetLookup([](const std::string& host, std::vector<std::string>* out) {
    if (host != "localhost") return false;
    *out = {"127.0.0.1"};
    return true;
  });
}

// Polls the remote value on the major worker until it reads "true" or the wait runs out.
bool WaitForXdumpSwitch(kelto::rtc::ConfigService* config) {
  const auto deadline = std::chrono::steady_clock::now() + kConfigurationWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (config->GetTdsValue("rtc.enable_xdump") == "true") return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return kExitUsage;
  const std::string mode = argv[1];
  const std::string log_dir = argv[3];
  setenv("XDG_CACHE_HOME", argv[2], 1);
  // The crash meets the default dispositions, not the sanitizers' handlers, and leaves no core file.
  for (int signo : {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM}) signal(signo, SIG_DFL);
  struct rlimit no_core {};
  setrlimit(RLIMIT_CORE, &no_core);

  // The peers' certificates chain to the test's authority, named by SSL_CERT_FILE.
  const char* authority = std::getenv("SSL_CERT_FILE");
  kelto::transport::TlsSettings::DefaultHost() = "localhost";
  kelto::transport::TlsSettings::OnPremisesHost() = "localhost";
  kelto::transport::TlsSettings::OnPremisesRootPath() = authority == nullptr ? "" : authority;
  PointAtPeers(static_cast<uint16_t>(std::atoi(argv[4])), static_cast<uint16_t>(std::atoi(argv[5])),
               static_cast<uint16_t>(std::atoi(argv[6])));
  kelto::testing::FakeNetworkHost network;
  const std::string log_file = log_dir + "/kelto_zeb_sdk.log";
  kelto::base::KeltoServiceConfigEssential essential;
  essential.appId = "crash-app";
  essential.logFilePath = log_file.c_str();
  essential.logLevel = 1;
  kelto::base::KeltoService* service = kelto::base::KeltoService::Create();
  if (service == nullptr || service->initializeEssential(essential) != 0) return kExitStart;
  if (!WaitForXdumpSwitch(service->getConfigService())) return kExitNoConfiguration;

  if (mode == "crash") StoreThroughNull();
  if (mode == "abort") abort();

  std::unique_ptr<kelto::zeb::ZebEventReporter> reporter;
  std::shared_ptr<kelto::base::BaseWorker> major = kelto::utils::major_worker();
  major->sync_call(KL_FROM_HERE, [&reporter] {
    reporter = std::make_unique<kelto::zeb::ZebEventReporter>();
    kelto::zeb::facility::SetEventReporter(reporter.get());
    return 0;
  });
  std::printf("ready\n");
  std::fflush(stdout);
  char go = 0;
  const ssize_t got = read(STDIN_FILENO, &go, 1);
  major->sync_call(KL_FROM_HERE, [&reporter] {
    kelto::zeb::facility::ResetEventReporter();
    reporter.reset();
    return 0;
  });
  service->release();
  kelto::commons::flush_log();
  // Ends without the exit handlers: the test reads only what the run left behind.
  _exit(got == 1 ? 0 : 1);
}

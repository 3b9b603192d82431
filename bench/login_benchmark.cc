// A full password login of the core client (server list, token, security info, connect and
// provision) against the loopback push service, each login right after a logout, beside an MQTT
// CONNECT to CONNACK against a local mosquitto broker in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "bench/full_client.h"
#include "bench/mqtt_reference.h"
#include "testing/push_test_service.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_PasswordLoginAfterLogout(benchmark::State& state) {
  quorvix::test::PushTestService::Options serviceOptions;
  serviceOptions.pushCommand = false;
  serviceOptions.backupChatHost = true;
  quorvix::test::PushTestService service(serviceOptions);
  if (!service.start()) {
    state.SkipWithError("push service did not start");
    return;
  }
  benchref::FullClient full(serviceOptions.appKey, service.serverListUrl(), nullptr);
  std::vector<double> samples;
  service.rest().clearReceived();
  for (auto _ : state) {
    // The server list, token and security info of this login, whatever the service's own refills are doing.
    service.rest().enqueue(quorvix::test::PushTestService::kServerListPath, 200, service.serverList());
    service.rest().enqueue("/demo/app/token", 200, "{\"access_token\":\"loopback-token\",\"expires_in\":3600}");
    service.rest().enqueue("/demo/app/security", 200, "{\"data\":{\"app_security_enabled\":false}}");
    full.client().logout();
    const auto start = Clock::now();
    if (const int code = full.login("alice")) {
      state.SkipWithError(("login " + std::to_string(samples.size() + 1) + " failed: " + std::to_string(code)).c_str());
      break;
    }
    samples.push_back(microsSince(start));
    state.SetIterationTime(samples.back() / 1e6);
  }
  benchref::reportPercentiles(state, samples, "us");
  // How many connections the REST requests of the logins (and logouts) took.
  std::set<int> connections;
  const auto received = service.rest().received();
  for (const auto& r : received) connections.insert(r.clientPort);
  state.counters["rest_requests"] = static_cast<double>(received.size());
  state.counters["rest_connections"] = static_cast<double>(connections.size());
}
BENCHMARK(BM_PasswordLoginAfterLogout)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_MqttConnectToConnAck(benchmark::State& state) {
  if (!benchref::mqttReady(state)) return;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    benchref::MqttClient client("qx-bench-login" + std::to_string(n++));
    const auto start = Clock::now();
    if (!benchref::connectAndWait(client)) {
      state.SkipWithError("MQTT connect failed");
      break;
    }
    samples.push_back(microsSince(start));
    state.SetIterationTime(samples.back() / 1e6);
    mosquitto_disconnect(client.m);
    mosquitto_loop(client.m, 0, 1);
  }
  benchref::reportPercentiles(state, samples, "us");
}
BENCHMARK(BM_MqttConnectToConnAck)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();

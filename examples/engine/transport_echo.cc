// Loopback echo through the engine's transport C interface: TCP, TLS and UDP transports each send N framed
// messages to in-process echo peers and check every echo byte for byte.
//
//   transport_echo [messages]      (default 1000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/network_transport_helper.h"
#include "engine/transport/rte_kltp.h"
#include "engine/utils/crypto/rte_crypto.h"
#include "testing/engine/loop_runner.h"
#include "testing/engine/tcp_peers.h"
#include "testing/engine/test_ca.h"
#include "testing/engine/tls_frame_echo_peer.h"
#include "testing/engine/udp_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks know about one transport. Each transport gets its own Run as the user
// pointer; the callbacks write to it while the loop runs, and Echo polls it. It must therefore
// outlive its transport.
struct Run {
  bool connected = false;
  bool failed = false;
  std::string echo;
};

// A refused connection is recorded as failed, which ends Echo's first wait at once instead of
// leaving it waiting for connected.
void OnConnect(rte_kltp_t*, int connected, void* user) {
  auto* run = static_cast<Run*>(user);
  run->connected = connected != 0;
  run->failed = connected == 0;
}

void OnError(rte_kltp_t*, int, void* user) { static_cast<Run*>(user)->failed = true; }

// Stream transports hand over whole frames; datagrams arrive whole.
int OnData(rte_kltp_t*, const char* data, size_t len, void* user) {
  // Copies the bytes, replacing any earlier echo; Echo reads them only after the callback has
  // returned.
  static_cast<Run*>(user)->echo.assign(data, len);
  return static_cast<int>(len);
}

// u16 LE total length, u16 server type, u16 uri, body.
std::string Frame(int index) {
  const std::string body = "message " + std::to_string(index);
  // The length counts its own six header bytes: "message 0" has 9, so the total is 15 and the
  // frame starts 0F 00.
  const size_t total = 6 + body.size();
  std::string frame;
  frame.push_back(static_cast<char>(total & 0xff));
  frame.push_back(static_cast<char>(total >> 8));
  // The explicit count of 4 is needed because the literal holds zero bytes; without it the string
  // would end after the first byte.
  frame += std::string("\x07\x00\x02\x00", 4);
  return frame + body;
}

struct Result {
  int matched = 0;
  size_t bytes = 0;
  std::vector<double> rtt_us;
};

// Takes a copy so that sorting leaves the caller's samples in order. The index is rounded down:
// for 1000 samples p 0.99 gives 989.01, hence element 989.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

// Sends one frame at a time and waits for its echo, so each time is a full round trip without
// queueing behind earlier messages. A failed send or wait returns early and leaves the partial
// counts for Print.
bool Echo(rte_runloop_t* loop, rte_kltp_t* t, Run& run, int messages, Result& result) {
  if (!kelto::testing::run_until(loop, [&] { return run.connected || run.failed; }) || !run.connected) return false;
  for (int i = 0; i < messages; ++i) {
    const std::string frame = Frame(i);
    // Must precede the send: a non-empty echo is the sign of arrival, so the previous one would
    // end the wait immediately.
    run.echo.clear();
    const auto start = Clock::now();
    if (rte_kltp_send_buffer(t, frame.data(), frame.size()) != 0) return false;
    if (!kelto::testing::run_until(loop, [&] { return !run.echo.empty() || run.failed; })) return false;
    result.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // A wrong echo doesn't stop the run; it leaves matched short of messages, which makes the
    // final result false.
    if (run.echo == frame) ++result.matched;
    result.bytes += frame.size();
  }
  return result.matched == messages;
}

void Print(const char* kind, const Result& result) {
  std::printf("%-4s messages=%d bytes=%zu p50=%.1fus p99=%.1fus\n", kind, result.matched, result.bytes,
              Percentile(result.rtt_us, 0.5), Percentile(result.rtt_us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which is raised to 1 here.
  const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  kelto::testing::FramedTcpServer tcp_peer;
  kelto::testing::TlsFrameEchoPeer tls_peer;
  kelto::testing::UdpEchoPeer udp_peer;

  // The test authority is the on-premises root, read from its path setting.
  char ca_path[] = "/tmp/transport_echo_ca_XXXXXX";
  const int ca_fd = mkstemp(ca_path);
  if (ca_fd < 0) return 1;
  // The temporary stream closes at the end of this statement, so the certificate is fully written
  // before anything reads the path.
  std::ofstream(ca_path) << kelto::testing::TestCa::Shared().cert_pem();
  kelto::transport::TlsSettings::OnPremisesRootPath() = ca_path;

  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.appid = "transport_echo";
  config.area = "GLOBAL";
  rte_facility_delegate_t* facility = rte_facility_delegate_create_default(loop, &config);
  rte_kltp_factory_t* factory = rte_kltp_factory_create(facility);

  Run tcp_run, tls_run, udp_run;
  const rte_kltp_observer_t observer = {OnConnect, OnError, OnData};
  const char* roots[] = {rte_cert_get_on_premises_root_ca()};
  rte_kltp_t* tcp = rte_kltp_create_tcp(factory, &observer, 1, 0, nullptr, nullptr, 0, &tcp_run);
  rte_kltp_t* tls = rte_kltp_create_tcp(factory, &observer, 1, 1, nullptr, roots, 1, &tls_run);
  rte_kltp_t* udp = rte_kltp_create_udp(factory, &observer, 1, nullptr, 1, &udp_run);

  Result tcp_result, tls_result, udp_result;
  bool ok = rte_kltp_connect(tcp, "127.0.0.1", tcp_peer.port()) == 0 &&
            Echo(loop, tcp, tcp_run, messages, tcp_result);
  // ok stands last so that this transport is tried even after the previous one failed, while one
  // failure still decides the final status.
  ok = rte_kltp_connect(tls, "127.0.0.1", tls_peer.port()) == 0 && Echo(loop, tls, tls_run, messages, tls_result) &&
       ok;
  ok = rte_kltp_connect(udp, "127.0.0.1", udp_peer.port()) == 0 && Echo(loop, udp, udp_run, messages, udp_result) &&
       ok;
  Print("tcp", tcp_result);
  Print("tls", tls_result);
  Print("udp", udp_result);

  rte_kltp_destroy(tcp);
  rte_kltp_destroy(tls);
  rte_kltp_destroy(udp);
  // Gives the loop a turn after the transports are gone, while the factory, facility and loop
  // still exist. Those three then go in reverse order of creation.
  kelto::testing::run_ready(loop);
  rte_kltp_factory_destroy(factory);
  rte_facility_delegate_destroy(facility);
  rte_runloop_destroy(loop);
  close(ca_fd);
  std::remove(ca_path);
  std::printf("%s\n", ok ? "all echoes matched" : "echo mismatch or failure");
  return ok ? 0 : 1;
}

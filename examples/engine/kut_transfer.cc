// Runs a kut server and client in one process on 127.0.0.1, the client's traffic going through a lossy relay or
// straight to the server: the client sends seeded bytes on one stream, the server echoes them back, and the demo
// prints what the transfer cost.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/engine/kut/session_peers.h"

namespace {

void Usage() {
  std::printf(
      "usage: kut_transfer [--loss PERCENT] [--delay-ms MS] [--bytes N] [--stream-type 2|5|6] [--seed N]\n"
      "                    [--socket-buffer BYTES] [--encrypt 0|1] [--tcp-reference 0|1] [--direct 0|1]\n"
      "  --loss         random loss in each direction, percent (default 0)\n"
      "  --delay-ms     one-way delay of the relay (default 0)\n"
      "  --bytes        bytes to send and get back (default 1048576)\n"
      "  --stream-type  2 reliable, 5 unreliable with FEC, 6 reliable with FEC (default 2)\n"
      "  --seed         seed of the data and of the relay's losses (default 1)\n"
      "  --socket-buffer  receive and send buffer asked for every UDP socket, 0 for the kernel's default\n"
      "                 (default 4194304)\n"
      "  --encrypt      1 encrypts the connections with the default key exchange and AEAD (default 1)\n"
      "  --tcp-reference  1 also echoes the same bytes through plain TCP on 127.0.0.1, after the transfer\n"
      "                 (default 1)\n"
      "  --direct       1 connects the client straight to the server, 0 through the relay; without it, both\n"
      "                 one after the other when loss and delay are 0, else through the relay\n");
}

// Which routes main runs. The default goes through the relay and adds the direct run only when
// loss and delay are both 0; the other two values come from --direct and force a single route.
enum Road { kBothAtZeroLoss, kRelayOnly, kDirectOnly };

// Accepts the text only if strtod used all of it: an empty string leaves end at the start, and
// "5x" leaves it on the "x". The last test turns away negative values, and NaN too, since its
// comparison is false. *out is written even when the answer is false.
bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0;
}

// Runs one transfer and prints its report, each line led by the prefix so that the relay and
// direct runs can be told apart. Returns 1 only for a failed handshake, and then leaves *goodput
// as the caller set it. A short echo or differing digests show in the text but still return 0.
int Run(const kelto::testing::TransferOptions& options, const char* prefix, double* goodput) {
  std::printf("%s %llu bytes on stream type %u, loss %.1f%%, one-way delay %lld ms, seed %llu, %s\n", prefix,
              static_cast<unsigned long long>(options.bytes), options.stream_type, options.loss * 100,
              static_cast<long long>(options.delay_ms), static_cast<unsigned long long>(options.seed),
              options.encrypt ? "encrypted" : "not encrypted");
  kelto::testing::TransferResult result = kelto::testing::RunTransfer(options);
  // Linux reports twice the size asked (the rest is its bookkeeping) and caps the size at net.core.rmem_max.
  std::printf("%s socket buffers: asked %d bytes, granted receive %d, send %d\n", prefix, options.socket_buffer_bytes,
              result.granted.receive, result.granted.send);
  if (!result.handshake_done) {
    std::printf("%s handshake failed\n", prefix);
    return 1;
  }
  // Counts the echoed bytes once, not both directions: 1048576 bytes in 0.5 s give 16.78 Mbit/s. A
  // zero duration yields 0 instead of a division by zero.
  const double mbit = result.seconds > 0 ? result.echoed_bytes * 8.0 / result.seconds / 1e6 : 0;
  std::printf("%s echoed %llu of %llu bytes in %.3f s\n", prefix, static_cast<unsigned long long>(result.echoed_bytes),
              static_cast<unsigned long long>(result.sent_bytes), result.seconds);
  std::printf("%s goodput: %.2f Mbit/s\n", prefix, mbit);
  *goodput = mbit;
  // Both ends (and the relay, when there is one) run in this process; the data was made before the window.
  if (result.echoed_bytes > 0) {
    // Decimal gigabytes; the test above keeps this from being a zero divisor. With 1048576 bytes
    // echoed, 0.02 core-s become about 19.1 core-s per GB, so small transfers magnify fixed costs.
    const double gb = result.echoed_bytes / 1e9;
    std::printf("%s cpu: %.2f core-s, %.1f core-s per GB echoed (process); loop thread (both ends) %.2f core-s, "
                "%.1f core-s per GB\n",
                prefix, result.process_cpu_seconds, result.process_cpu_seconds / gb, result.loop_cpu_seconds,
                result.loop_cpu_seconds / gb);
  }
  std::printf("%s retransmittable packets sent: %llu, stream frames lost: %llu\n", prefix,
              static_cast<unsigned long long>(result.retransmittable_packets),
              static_cast<unsigned long long>(result.lost_frames));
  std::printf("%s FEC recoveries: %llu\n", prefix, static_cast<unsigned long long>(result.fec_recovered));
  // What the link lost beside what the connections declared lost: a declared loss the relay did not make was dropped
  // at a socket queue (or declared spuriously).
  std::printf("%s relay dropped datagrams: %llu up, %llu down; with stream data: %llu up, %llu down\n", prefix,
              static_cast<unsigned long long>(result.relay_dropped_up),
              static_cast<unsigned long long>(result.relay_dropped_down),
              static_cast<unsigned long long>(result.relay_dropped_data_up),
              static_cast<unsigned long long>(result.relay_dropped_data_down));
  std::printf("%s socket queues dropped datagrams: %llu on receive, %llu on send\n", prefix,
              static_cast<unsigned long long>(result.socket_drops),
              static_cast<unsigned long long>(result.send_failures));
  // Sums four places where data can vanish. From the relay only datagrams with stream data count,
  // while the socket figures go in whole: 3 up, 2 down, 1 on receive and 0 on send print as 6.
  std::printf("%s losses: %llu data datagrams dropped, %llu stream frames declared lost\n", prefix,
              static_cast<unsigned long long>(result.relay_dropped_data_up + result.relay_dropped_data_down +
                                              result.socket_drops + result.send_failures),
              static_cast<unsigned long long>(result.lost_frames));
  // Idle is the process just before connecting, the data to send already in memory.
  std::printf("%s resident memory: idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB\n", prefix,
              result.idle_rss_kib / 1024.0, result.peak_rss_kib / 1024.0,
              (static_cast<double>(result.peak_rss_kib) - static_cast<double>(result.idle_rss_kib)) / 1024.0);
  std::printf("%s sha256 sent: %s\n", prefix, result.sent_sha.c_str());
  std::printf("%s sha256 echo: %s\n", prefix, result.echo_sha.c_str());
  std::printf("%s sha256 %s\n", prefix, result.sent_sha == result.echo_sha ? "matches" : "differs");
  return 0;
}

}  // namespace

// Exits with 0 when every handshake succeeded, 1 when one failed and 2 for a bad command line. The
// TCP reference never changes the status.
int main(int argc, char** argv) {
  kelto::testing::TransferOptions options;
  options.bytes = 1024 * 1024;
  options.timeout_ms = 60000;
  options.encrypt = true;
  bool tcp_reference = true;
  Road road = kBothAtZeroLoss;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      Usage();
      return 0;
    }
    double value = 0;
    // Every option except help takes a number, so this check comes before the name is looked at:
    // an unknown flag without a value is reported as needing a number.
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], &value)) {
      std::fprintf(stderr, "kut_transfer: %s needs a non-negative number\n", flag.c_str());
      Usage();
      return 2;
    }
    // Steps onto the value, so from here argv[i] is the value, as the error message below relies
    // on.
    ++i;
    // Each range test is part of its branch, so a known flag with a value out of range, such as
    // --loss 150, falls through to the final "bad option". The percentage is stored as a fraction:
    // 2.5 becomes 0.025.
    if (flag == "--loss" && value <= 100) {
      options.loss = value / 100.0;
    } else if (flag == "--delay-ms") {
      options.delay_ms = static_cast<int64_t>(value);
    } else if (flag == "--bytes" && value >= 1) {
      options.bytes = static_cast<uint64_t>(value);
    } else if (flag == "--stream-type" && (value == 2 || value == 5 || value == 6)) {
      options.stream_type = static_cast<uint16_t>(value);
    } else if (flag == "--socket-buffer" && value <= 1 << 30) {
      options.socket_buffer_bytes = static_cast<int>(value);
    } else if (flag == "--encrypt" && (value == 0 || value == 1)) {
      options.encrypt = value == 1;
    } else if (flag == "--tcp-reference" && (value == 0 || value == 1)) {
      tcp_reference = value == 1;
    } else if (flag == "--direct" && (value == 0 || value == 1)) {
      road = value == 1 ? kDirectOnly : kRelayOnly;
    } else if (flag == "--seed") {
      // The seed has passed through a double, which holds whole numbers exactly only up to 2^53; a
      // larger one may be rounded before use.
      options.seed = static_cast<uint64_t>(value);
    } else {
      std::fprintf(stderr, "kut_transfer: bad option %s %s\n", flag.c_str(), argv[i]);
      Usage();
      return 2;
    }
  }
  // At 0 % loss and no delay the relay is only a detour: run the transfer both through it and straight, so the
  // ratio to TCP compares the same road.
  std::vector<bool> relays;
  if (road != kDirectOnly) relays.push_back(true);
  // With default options both entries are added, relay first. With --loss 2 alone only the relay
  // runs, and with --direct 1 only the straight run does.
  if (road == kDirectOnly || (road == kBothAtZeroLoss && options.loss == 0 && options.delay_ms == 0)) {
    relays.push_back(false);
  }
  int status = 0;
  std::vector<std::pair<const char*, double>> goodputs;
  for (bool relay : relays) {
    // Only this field changes between runs; size, seed and the other settings stay equal, which
    // keeps the results comparable.
    options.relay = relay;
    const char* prefix = relay ? "[transfer]" : "[direct]";
    double mbit = 0;
    // A failed run doesn't end the loop. Its goodput stays 0 and is still recorded, so its ratio
    // to TCP prints as 0.000.
    if (Run(options, prefix, &mbit) != 0) status = 1;
    goodputs.emplace_back(prefix, mbit);
  }
  if (tcp_reference) {
    const std::string data = kelto::testing::TransferBytes(options.bytes, options.seed);
    const double tcp_seconds = kelto::testing::TcpEchoSeconds(data);
    if (tcp_seconds > 0) {
      const double tcp_mbit = options.bytes * 8.0 / tcp_seconds / 1e6;
      std::printf("[transfer] plain TCP echo of the same bytes: %.2f Mbit/s\n", tcp_mbit);
      // Each route is divided by the same TCP figure: 400 Mbit/s against 8000 prints 0.050. The
      // enclosing test keeps the divisor above zero.
      for (const auto& [prefix, mbit] : goodputs) std::printf("%s kut/TCP %.3f\n", prefix, mbit / tcp_mbit);
    } else {
      std::printf("[transfer] plain TCP echo failed\n");
    }
  }
  return status;
}

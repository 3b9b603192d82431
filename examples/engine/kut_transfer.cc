// Runs a kut server and client in one process on 127.0.0.1, the client's traffic going through a lossy relay: the
// client sends seeded bytes on one stream, the server echoes them back, and the demo prints what the transfer cost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/engine/kut/session_peers.h"

namespace {

void Usage() {
  std::printf(
      "usage: kut_transfer [--loss PERCENT] [--delay-ms MS] [--bytes N] [--stream-type 2|5|6] [--seed N]\n"
      "  --loss         random loss in each direction, percent (default 0)\n"
      "  --delay-ms     one-way delay of the relay (default 0)\n"
      "  --bytes        bytes to send and get back (default 1048576)\n"
      "  --stream-type  2 reliable, 5 unreliable with FEC, 6 reliable with FEC (default 2)\n"
      "  --seed         seed of the data and of the relay's losses (default 1)\n");
}

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelto::testing::TransferOptions options;
  options.bytes = 1024 * 1024;
  options.timeout_ms = 60000;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      Usage();
      return 0;
    }
    double value = 0;
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], &value)) {
      std::fprintf(stderr, "kut_transfer: %s needs a non-negative number\n", flag.c_str());
      Usage();
      return 2;
    }
    ++i;
    if (flag == "--loss" && value <= 100) {
      options.loss = value / 100.0;
    } else if (flag == "--delay-ms") {
      options.delay_ms = static_cast<int64_t>(value);
    } else if (flag == "--bytes" && value >= 1) {
      options.bytes = static_cast<uint64_t>(value);
    } else if (flag == "--stream-type" && (value == 2 || value == 5 || value == 6)) {
      options.stream_type = static_cast<uint16_t>(value);
    } else if (flag == "--seed") {
      options.seed = static_cast<uint64_t>(value);
    } else {
      std::fprintf(stderr, "kut_transfer: bad option %s %s\n", flag.c_str(), argv[i]);
      Usage();
      return 2;
    }
  }
  std::printf("[transfer] %llu bytes on stream type %u, loss %.1f%%, one-way delay %lld ms, seed %llu\n",
              static_cast<unsigned long long>(options.bytes), options.stream_type, options.loss * 100,
              static_cast<long long>(options.delay_ms), static_cast<unsigned long long>(options.seed));
  kelto::testing::TransferResult result = kelto::testing::RunTransfer(options);
  if (!result.handshake_done) {
    std::printf("[transfer] handshake failed\n");
    return 1;
  }
  const double mbit = result.seconds > 0 ? result.echoed_bytes * 8.0 / result.seconds / 1e6 : 0;
  std::printf("[transfer] echoed %llu of %llu bytes in %.3f s\n", static_cast<unsigned long long>(result.echoed_bytes),
              static_cast<unsigned long long>(result.sent_bytes), result.seconds);
  std::printf("[transfer] goodput: %.2f Mbit/s\n", mbit);
  std::printf("[transfer] retransmittable packets sent: %llu, stream frames lost: %llu\n",
              static_cast<unsigned long long>(result.retransmittable_packets),
              static_cast<unsigned long long>(result.lost_frames));
  std::printf("[transfer] FEC recoveries: %llu\n", static_cast<unsigned long long>(result.fec_recovered));
  std::printf("[transfer] sha256 sent: %s\n", result.sent_sha.c_str());
  std::printf("[transfer] sha256 echo: %s\n", result.echo_sha.c_str());
  std::printf("[transfer] sha256 %s\n", result.sent_sha == result.echo_sha ? "matches" : "differs");
  return 0;
}

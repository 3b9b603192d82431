// Transport receive paths against plain references measured in the same run:
//   BM_UdpLinkReceive   1200-byte datagrams through the facility UDP endpoint, link demux and transport,
//                       1/16/256 bindings on one link; reference BM_UdpRecvmmsg on a plain socket.
//   BM_StreamBufferSlice 100-byte frames cut by the stream buffer; reference BM_StreamMemcpy of the same bytes.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/commons/packet.h"
#include "engine/runtime/commons/stream_buffer.h"
#include "engine/runtime/rte_runloop.h"
#include "engine/transport/facility_default.h"
#include "engine/transport/rte_kltp.h"
#include "testing/engine/loop_runner.h"
#include "testing/engine/loopback_sockets.h"

namespace {

// Measures receiving over loopback UDP and cutting frames from a byte stream, each beside a
// plainer way of moving the same bytes. The UDP runs send a batch of kBatch datagrams from the
// benchmark thread and then receive on that same thread until the whole batch has arrived, so the
// sends are part of the time in both. The stream runs work on a block of bytes prepared once by
// Frames and touch no socket.
constexpr size_t kDatagram = 1200;
constexpr int kBatch = 64;

int BindLoopback(uint16_t* port) {
  const int fd = kelto::testing::bind_loopback(port);
  // Asks for 4,194,304 bytes; the kernel may grant less. In BM_UdpRecvmmsg a whole batch, 64 times
  // 1200 or 76,800 payload bytes, waits in the receiver's buffer before the first read, and a
  // dropped datagram would leave that loop waiting for it.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return fd;
}

void SendTo(int fd, uint16_t port, const char* data, size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// user is the address of the benchmark's received counter, so its type has to stay int64_t.
// Returning len reports the whole datagram as consumed.
int CountDatagram(rte_kltp_t*, const char*, size_t len, void* user) {
  ++*static_cast<int64_t*>(user);
  return static_cast<int>(len);
}

void BM_UdpLinkReceive(benchmark::State& state) {
  const int bindings = static_cast<int>(state.range(0));
  rte_runloop_t* loop = rte_runloop_create(nullptr);
  rte_facility_default_config_t config{};
  config.port_range_min = 40000;
  config.port_range_max = 60000;
  rte_facility_delegate_t* facility = rte_facility_delegate_create_default(loop, &config);
  rte_kltp_factory_t* factory = rte_kltp_factory_create(facility);
  const rte_kltp_observer_t observer = {nullptr, nullptr, CountDatagram};
  int64_t received = 0;
  std::vector<int> senders;
  std::vector<rte_kltp_t*> transports;
  for (int i = 0; i < bindings; ++i) {
    uint16_t port;
    // Each transport gets a peer socket of its own, so the source port tells the datagrams of one
    // binding from those of another on the shared link.
    senders.push_back(BindLoopback(&port));
    rte_kltp_t* t = rte_kltp_create_udp(factory, &observer, 1, nullptr, 1, &received);
    rte_kltp_connect(t, "127.0.0.1", port);
    transports.push_back(t);
  }
  // Every transport shares one link: answer to it from each sender's port.
  const uint16_t link_port = [&] {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(rte_kltp_get_fd(transports[0]), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }();
  const std::string payload(kDatagram, 'd');
  int64_t expected = 0;
  for (auto _ : state) {
    // The index starts again at 0 in each batch. With 16 bindings every sender sends 4 datagrams;
    // with 256 only the first 64 senders send, while all 256 transports stay registered on the
    // link.
    for (int i = 0; i < kBatch; ++i) SendTo(senders[i % bindings], link_port, payload.data(), payload.size());
    expected += kBatch;
    // received is never reset, so the target grows with it: after three batches the loop runs
    // until 192 datagrams have been counted.
    kelto::testing::run_until(loop, [&] { return received >= expected; });
  }
  state.SetItemsProcessed(received);
  // Teardown runs against the order of creation: transports, factory, facility and last the loop
  // that the facility was created on.
  for (auto* t : transports) rte_kltp_destroy(t);
  for (int fd : senders) close(fd);
  rte_kltp_factory_destroy(factory);
  rte_facility_delegate_destroy(facility);
  rte_runloop_destroy(loop);
}
BENCHMARK(BM_UdpLinkReceive)->Arg(1)->Arg(16)->Arg(256);

void BM_UdpRecvmmsg(benchmark::State& state) {
  const int bindings = static_cast<int>(state.range(0));
  uint16_t port;
  const int receiver = BindLoopback(&port);
  std::vector<int> senders;
  for (int i = 0; i < bindings; ++i) {
    uint16_t unused;
    senders.push_back(BindLoopback(&unused));
  }
  const std::string payload(kDatagram, 'd');
  // 65,536 bytes per slot is more than any UDP datagram can carry, so nothing is cut short.
  std::vector<std::vector<char>> buffers(kBatch, std::vector<char>(65536));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    messages[i].msg_hdr = {};
    // messages points into iov, and iov into buffers, so none of the three vectors may be resized
    // after this.
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int64_t received = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) SendTo(senders[i % bindings], port, payload.data(), payload.size());
    int left = kBatch;
    while (left > 0) {
      // A call may return fewer messages than asked for: after 40 of 64, the next one asks for 24.
      // It fills the slots from the first again, which is fine as the contents are not read.
      const int n = recvmmsg(receiver, messages.data(), static_cast<unsigned>(left), 0, nullptr);
      if (n > 0) left -= n;
    }
    received += kBatch;
  }
  state.SetItemsProcessed(received);
  for (int fd : senders) close(fd);
  close(receiver);
}
BENCHMARK(BM_UdpRecvmmsg)->Arg(1)->Arg(16)->Arg(256);

std::string Frames(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) {
    std::string frame(100, 'f');
    // Read low byte first, these two bytes give 100, the size of the whole frame with the two
    // bytes themselves included.
    frame[0] = 100;
    frame[1] = 0;
    bytes += frame;
  }
  return bytes;
}

void BM_StreamBufferSlice(benchmark::State& state) {
  const std::string bytes = Frames(640);
  int64_t frames = 0;
  kelto::commons::stream_buffer buffer(
      [&frames](const char* data, size_t len) {
        const int size = kelto::commons::slice_frame(data, len);
        // Only a positive result counts as a frame; the value goes back to the buffer unchanged
        // either way.
        if (size > 0) ++frames;
        return size;
      },
      10 * 1024 * 1024);
  // Each call hands over 640 whole frames, 64,000 bytes, so the input ends on a frame boundary in
  // every iteration.
  for (auto _ : state) buffer.receive(bytes.data(), bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_StreamBufferSlice);

void BM_StreamMemcpy(benchmark::State& state) {
  const std::string bytes = Frames(640);
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    // Makes the copy count as used, so that the compiler does not drop it.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StreamMemcpy);

}  // namespace

BENCHMARK_MAIN();

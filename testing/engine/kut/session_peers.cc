/*
 * Runs one timed transfer between two sessions in this process over loopback UDP, straight or
 * through a lossy relay, and gathers its measurements; a plain TCP echo can be timed as well.
 * RunTransfer makes seeded data, the client visitor sends it and hashes what returns, and the echo
 * visitor on the accepting side sends each block back. Both sides share one TestPlatform, whose
 * RunUntil drives them until the echo is whole, the session closes or time runs out. The counters
 * live in sessions, networks and relay, so they are read before the teardown, which goes from
 * sessions to builders.
 */
#include "testing/engine/kut/session_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/kut/base/data_writer.h"
#include "engine/kut/base/options.h"
#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/network/connection_stats.h"
#include "engine/kut/stream/block_coding_stream_reader.h"
#include "engine/kut/stream/reliable_stream.h"
#include "engine/kut/stream/stream_types.h"
#include "engine/utils/crypto/cert_collection.h"
#include "testing/engine/lossy_relay.h"
#include "testing/engine/test_ca.h"

namespace kelto::testing {
namespace {

constexpr size_t kReliableChunk = 16 * 1024;
constexpr size_t kUnreliableHeadroom = 80;
// Datagrams at least this long carry stream data; shorter ones are acknowledgements and control.
constexpr size_t kDataDatagramBytes = 256;

// Only the low byte decides, so 0x0102 counts as reliable just as 2 does.
bool IsReliable(uint16_t type) { return (type & 0xFF) == 2 || (type & 0xFF) == 4 || (type & 0xFF) == 6; }

memory::MemSliceSpan Span(const std::string& bytes, size_t offset, size_t size) {
  return memory::MemSliceSpan(bytes.data() + offset, size);
}

// Sends the data and hashes the echo.
class ClientVisitor : public kut::SessionVisitor {
 public:
  // The data is held by pointer, so the string must outlive the visitor.
  ClientVisitor(const TransferOptions& options, const std::string* data, const kut::Clock* clock)
      : options_(options), data_(data), clock_(clock) {}

  void Start(kut::SessionInterface* session) {
    session_ = session;
    std::vector<uint8_t> meta(options_.meta.begin(), options_.meta.end());
    stream_ = session->CreateOutgoingStream(options_.stream_type, meta, 0);
    // started_ stays uninitialized here, which RunTransfer reports as a handshake that was not
    // done.
    if (stream_ == nullptr) return;
    started_ = clock_->Now();
    if (IsReliable(options_.stream_type)) {
      // Registered before the first Pump: that call stops when the send buffer is full, and this
      // visitor is what resumes it.
      stream_->RegisterOutgoingStreamVisitor([this](size_t) { Pump(); }, kut::kTriggerAlways);
      Pump();
      return;
    }
    // One send per chunk, all in one go: with a MaxFrameSize of 1280 the chunk is 1200, and 3000
    // bytes go out as 1200, 1200 and 600.
    size_t chunk = session->MaxFrameSize() - kUnreliableHeadroom;
    for (size_t offset = 0; offset < data_->size(); offset += chunk) {
      size_t size = std::min(chunk, data_->size() - offset);
      stream_->SendStreamData(Span(*data_, offset, size), 0, 4, 0);
    }
    sent_ = data_->size();
  }

  void OnIncomingStreamCreated(kut::StreamInterface* stream) override {
    stream->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this](const memory::MemSlice& block) {
                                            // Blocks are hashed in the order they arrive, so the
                                            // digest equals sent_sha only when the echo is
                                            // complete and in order.
                                            sha_.Update(block.data(), block.length());
                                            received_ += block.length();
                                            last_receive_ = clock_->Now();
                                            return true;
                                          }),
                                          kut::kTriggerAlways);
  }
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(kut::SessionInterface*, kut::Source, kut::ErrorCode, const std::string&) override {
    closed_ = true;
  }
  void OnIncomingStreamClosed(kut::StreamInterface*) override {}
  void OnOutgoingStreamClosed(kut::StreamInterface*) override {}

  uint64_t received() const { return received_; }
  uint64_t sent() const { return sent_; }
  bool closed() const { return closed_; }
  time::Time started() const { return started_; }
  time::Time last_receive() const { return last_receive_; }
  std::string digest() const { return sha_.HexDigest(); }

 private:
  // Hands over data from sent_ onwards until everything is out, the buffer has no room or a send
  // is refused. It keeps no other position, so it can be called again at any point.
  void Pump() {
    while (sent_ < data_->size()) {
      size_t size = std::min<size_t>(kReliableChunk, data_->size() - sent_);
      // With ample room 40000 bytes go as 16384, 16384 and 7232; with room for only 10000, the
      // first send shrinks to that.
      size = std::min(size, stream_->GetAvailableSendBuffer());
      if (size == 0) return;
      kut::SendResult result = stream_->SendStreamData(Span(*data_, sent_, size), 0, 4, 0);
      if (kut::SendStatusOf(result) != kut::kSendTaken && kut::SendStatusOf(result) != kut::kSendTruncated) return;
      // A truncated send took just part of the chunk, so sent_ moves by the bytes accepted and the
      // next round starts at the first one left over.
      sent_ += kut::SendBytesOf(result);
    }
  }

  TransferOptions options_;
  const std::string* data_;
  const kut::Clock* clock_;
  kut::SessionInterface* session_ = nullptr;
  kut::StreamInterface* stream_ = nullptr;
  Sha256 sha_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  bool closed_ = false;
  time::Time started_;
  time::Time last_receive_;
};

// Keeps the sessions it accepts and runs a callback on each.
class AcceptingCallback : public kut::SessionBuilderCallback {
 public:
  explicit AcceptingCallback(std::function<void(kut::SessionInterface*)> on_accept)
      : on_accept_(std::move(on_accept)) {}
  void OnSessionAccepted(kut::SessionInterfacePtr session, const std::vector<uint8_t>&) override {
    // Stored before the callback runs, so the session has its owner by the time the raw pointer is
    // handed out. Growth of the vector moves the handles, not the sessions.
    sessions.push_back(std::move(session));
    on_accept_(sessions.back().get());
  }
  std::vector<kut::SessionInterfacePtr> sessions;

 private:
  std::function<void(kut::SessionInterface*)> on_accept_;
};

// User plus system time; `who` picks the whole process or the calling thread. 1.5 s of user and
// 0.25 s of system time give 1.75.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// A "Vm..." line of /proc/self/status in KiB, 0 when missing.
uint64_t StatusKib(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    // The colon must follow at once, so a field name that is merely the start of a longer one does
    // not match. From "VmRSS:  5120 kB" strtoull skips the blanks and stops after 5120.
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      kib = std::strtoull(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kib;
}

}  // namespace

std::unique_ptr<UdpNetwork> MakeUdpNetwork(TestPlatform* platform, int buffer_bytes) {
  return std::make_unique<UdpNetwork>(platform, buffer_bytes);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string Sha256::HexDigest() const {
  // Finalizing ends a context, so it is done on a copy; ctx_ stays open and Update may still
  // follow.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, digest, &length);
  EVP_MD_CTX_free(copy);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xAF gives index 10, then 15, hence "af".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

void EchoSessionVisitor::OnIncomingStreamCreated(kut::StreamInterface* stream) {
  // Noted before the echo is opened, so the type and meta are on record even when no echo stream
  // can be created.
  created.push_back(
      Created{stream->stream_id(), stream->type_id(), std::string(stream->meta().begin(), stream->meta().end())});
  kut::StreamInterface* created_echo = session_->CreateOutgoingStream(stream->type_id(), stream->meta(), 0);
  if (created_echo == nullptr) return;
  // Held by the incoming stream's visitor: the echo may close (its peer ends it) while data still arrives here.
  kut::scoped_refptr<kut::StreamBase> echo(static_cast<kut::StreamBase*>(created_echo));
  stream->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this, echo](const memory::MemSlice& block) {
                                          kut::SendResult result = echo->SendStreamData(
                                              memory::MemSliceSpan(block.data(), block.length()), 0, 4, 0);
                                          // A block the echo does not take is refused in turn and
                                          // not counted; Pump asks the incoming stream for data
                                          // again once the echo has room.
                                          if (kut::SendStatusOf(result) != kut::kSendTaken) return false;
                                          echoed_bytes += block.length();
                                          return true;
                                        }),
                                        kut::kTriggerAlways);
  // A stream that reports no send buffer at this point gets no outgoing visitor, and its echo
  // relies on the incoming callback alone.
  if (echo->GetAvailableSendBuffer() > 0) {
    // A raw pointer here: the echo's own visitor must not keep the echo alive.
    echo->RegisterOutgoingStreamVisitor([this, stream, created_echo](size_t) { Pump(stream, created_echo); },
                                        kut::kTriggerAlways);
  }
}

void EchoSessionVisitor::OnBidirectionalStreamCreated(kut::StreamInterface* stream) {
  // The answer leaves on the stream it came in on, so there is no second stream to create or keep
  // alive, and no Pump. Nothing is added to `created` for such a stream.
  stream->RegisterIncomingStreamVisitor(kut::IncomingStreamVisitor([this, stream](const memory::MemSlice& block) {
                                          kut::SendResult result = stream->SendStreamData(
                                              memory::MemSliceSpan(block.data(), block.length()), 0, 4, 0);
                                          if (kut::SendStatusOf(result) != kut::kSendTaken) return false;
                                          echoed_bytes += block.length();
                                          return true;
                                        }),
                                        kut::kTriggerAlways);
}

void EchoSessionVisitor::Pump(kut::StreamInterface* incoming, kut::StreamInterface* echo) {
  for (;;) {
    // Asked afresh each round, because the sends below use the room up. The loop ends when none is
    // left or the incoming stream has nothing to give.
    size_t room = echo->GetAvailableSendBuffer();
    std::vector<memory::MemSlice> blocks;
    if (room == 0 || !incoming->ReadStreamData(&blocks, room)) return;
    for (const memory::MemSlice& block : blocks) {
      echo->SendStreamData(memory::MemSliceSpan(block.data(), block.length()), 0, 4, 0);
      echoed_bytes += block.length();
    }
  }
}

std::string TransferBytes(uint64_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t word = random();
    // The last word may be cut: for 20 bytes, words land at 0, 8 and 16, and the third copies just
    // 4 bytes.
    std::memcpy(&out[i], &word, std::min<uint64_t>(8, size - i));
  }
  return out;
}

TransferResult RunTransfer(const TransferOptions& options) {
  TransferResult result;
  const std::string data = TransferBytes(options.bytes, options.seed);
  Sha256 sent_sha;
  sent_sha.Update(data.data(), data.size());
  result.sent_sha = sent_sha.HexDigest();
  // The decoder's total is static and covers the whole process, so this run's share is the
  // difference taken at the end.
  const uint64_t fec_before = kut::BlockCodingDecoder::TotalRecovered();

  TestPlatform platform;
  std::vector<std::unique_ptr<EchoSessionVisitor>> echoes;
  AcceptingCallback server_callback([&](kut::SessionInterface* session) {
    // Each visitor sits behind a unique_ptr, so the address registered with its session holds
    // while the vector grows.
    echoes.push_back(std::make_unique<EchoSessionVisitor>(session));
    session->RegisterVisitor(echoes.back().get());
  });
  ClientVisitor client(options, &data, platform.GetClock());
  AcceptingCallback client_callback([&](kut::SessionInterface* session) {
    // Registered ahead of Start, so events raised while the stream is being opened already reach
    // the client.
    session->RegisterVisitor(&client);
    client.Start(session);
  });
  kut::DefaultStreamFactory factory(nullptr);
  kut::KutConfig server_config;
  kut::KutConfig client_config;
  if (options.encrypt) {
    server_config.crypto_config.emplace();
    client_config.crypto_config.emplace();
  }
  kut::ConnectParams params;
  if (options.prove) {
    // A static setting that reaches beyond this transfer, so it is made before the builders exist
    // and set once more at the end. The hostname below is the name the test authority's leaf
    // carries.
    utils::crypto::internal::CertCollection::SetOnPremisesRootCA(TestCa::Shared().cert_pem());
    const TestLeaf& leaf = TestCa::SharedServerLeaf();
    server_config.proof_source_config.certificates.push_back({leaf.cert_pem, leaf.key_pem});
    params.hostname = "localhost";
  }
  auto server_network = MakeUdpNetwork(&platform, options.socket_buffer_bytes);
  auto client_network = MakeUdpNetwork(&platform, options.socket_buffer_bytes);
  // Read now, since server_network is moved into its builder below.
  const uint16_t server_port = server_network->port();
  // The builders own the networks from here on and keep them until they are reset below.
  const UdpNetwork* server_udp = server_network.get();
  const UdpNetwork* client_udp = client_network.get();
  // The recorder writes straight into the result; the end of the run compares its length with what
  // the relay delivered.
  if (options.record_client_datagrams) client_network->set_send_recorder(&result.client_handed);
  result.granted = client_udp->buffers();
  auto server = kut::SessionBuilderInterface::Create(
      std::make_unique<SharedPlatform>(&platform), std::move(server_network), &factory, &server_callback,
      &server_config, nullptr, kut::CertHolder::SharedInstance(), nullptr, nullptr, kut::kMultiConnectionMode);
  auto client_builder = kut::SessionBuilderInterface::Create(
      std::make_unique<SharedPlatform>(&platform), std::move(client_network), &factory, &client_callback,
      &client_config, nullptr, kut::CertHolder::SharedInstance(), nullptr, nullptr, kut::kMultiConnectionMode);

  std::unique_ptr<LossyRelay> relay;
  uint16_t target = server_port;
  if (options.relay) {
    LossyRelay::Options relay_options;
    relay_options.up.loss = options.loss;
    relay_options.down.loss = options.loss;
    // The delay applies to each direction, so delay_ms 25 becomes 25000 us up and as much down,
    // adding 50 ms to a round trip.
    relay_options.up.delay_us = options.delay_ms * 1000;
    relay_options.down.delay_us = options.delay_ms * 1000;
    relay_options.seed = options.seed;
    relay_options.socket_buffer_bytes = options.socket_buffer_bytes;
    relay_options.record_bytes = options.record_client_datagrams;
    relay_options.keep_records = options.record_client_datagrams;
    relay = std::make_unique<LossyRelay>(server_port, relay_options);
    if (!relay->Start()) return result;
    target = relay->port();
  }
  result.idle_rss_kib = StatusKib("VmRSS");
  const auto connect_start = std::chrono::steady_clock::now();
  client_builder->Connect(UdpNetwork::Loopback(target), std::move(params));
  // Waits for the client's stream and the server's session. On timeout handshake_seconds keeps its
  // default and the transfer wait below still runs with its own full limit, so a timeout_ms of
  // 5000 can take 10 seconds in all.
  if (platform.RunUntil([&] { return client.started().IsInitialized() && !echoes.empty(); }, options.timeout_ms)) {
    result.handshake_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - connect_start).count();
  }
  const bool reliable = IsReliable(options.stream_type);
  // Sampled after the handshake, whose cost is thus left out. The process figure includes the
  // relay's thread, the loop figure only the calling one.
  const double process_cpu_start = CpuSeconds(RUSAGE_SELF);
  const double loop_cpu_start = CpuSeconds(RUSAGE_THREAD);
  platform.RunUntil(
      [&] {
        if (client.closed()) return true;
        // With options.bytes 0 the byte count is met from the start; the second test still makes
        // the run wait for an opened stream.
        if (client.received() >= options.bytes && client.started().IsInitialized()) return true;
        // Unreliable echoes may stay short: stop once nothing came for two seconds.
        if (!reliable && client.last_receive().IsInitialized() &&
            platform.Now() - client.last_receive() > time::Time::Delta::FromSeconds(2)) {
          return true;
        }
        return false;
      },
      options.timeout_ms);
  result.process_cpu_seconds = CpuSeconds(RUSAGE_SELF) - process_cpu_start;
  result.loop_cpu_seconds = CpuSeconds(RUSAGE_THREAD) - loop_cpu_start;
  result.handshake_done = client.started().IsInitialized();
  result.sent_bytes = client.sent();
  result.echoed_bytes = client.received();
  result.echo_sha = client.digest();
  result.completed = client.received() >= options.bytes;
  if (client.started().IsInitialized() && client.last_receive().IsInitialized()) {
    // Runs from the opening of the stream to the last block received, so the idle wait that ends a
    // short unreliable echo is not counted.
    result.seconds = (client.last_receive() - client.started()).ToMicroseconds() / 1e6;
  }
  // Sums both sides, and has to come before the sessions are cleared.
  for (auto* callback : {&client_callback, &server_callback}) {
    for (const auto& session : callback->sessions) {
      auto* concrete = static_cast<kut::Session*>(session.get());
      result.lost_frames += concrete->lost_frame_count();
      result.retransmittable_packets += session->GetStats().retransmittable_packets_sent;
    }
  }
  // Reports just the first stream of the first accepted session.
  if (!echoes.empty() && !echoes.front()->created.empty()) {
    result.server_seen_type = echoes.front()->created.front().type;
    result.server_seen_meta = echoes.front()->created.front().meta;
  }
  result.fec_recovered = kut::BlockCodingDecoder::TotalRecovered() - fec_before;
  // These raw pointers are valid only while the builders own the networks, so every read through
  // them comes before the resets.
  result.socket_drops = client_udp->receive_drops() + server_udp->receive_drops();
  result.send_failures = client_udp->send_failures() + server_udp->send_failures();
  if (relay) {
    using Direction = LossyRelay::Direction;
    result.socket_drops += relay->socket_drops();
    result.relay_dropped_up = relay->dropped(Direction::kClientToServer);
    result.relay_dropped_down = relay->dropped(Direction::kServerToClient);
    result.relay_dropped_data_up = relay->dropped(Direction::kClientToServer, kDataDatagramBytes);
    result.relay_dropped_data_down = relay->dropped(Direction::kServerToClient, kDataDatagramBytes);
    result.send_failures +=
        relay->send_failures(Direction::kClientToServer) + relay->send_failures(Direction::kServerToClient);
  }
  // VmHWM is the peak of the whole process so far, so an earlier, larger transfer in the same
  // process shows up here too.
  result.peak_rss_kib = StatusKib("VmHWM");
  result.client_send_calls = client_udp->send_batch().send_calls();
  if (options.record_client_datagrams && relay) {
    // Closing the client sends what it still queued; the relay's thread then takes the last of it.
    client_callback.sessions.clear();
    client_builder.reset();
    using Direction = LossyRelay::Direction;
    // Waits at most two seconds; if some datagrams never arrive, the records copied below are
    // fewer than client_handed.
    platform.RunUntil([&] { return relay->delivered(Direction::kClientToServer) >= result.client_handed.size(); },
                      2000);
    for (const LossyRelay::Record& record : relay->records(Direction::kClientToServer)) {
      result.relay_took_from_client.push_back(record.bytes);
    }
  }
  // Sessions go first, then the builders, while the platform, factory and callbacks they were
  // given still exist. After a recorded run the client's part is already gone, and clearing or
  // resetting it again does nothing.
  client_callback.sessions.clear();
  server_callback.sessions.clear();
  client_builder.reset();
  server.reset();
  if (options.prove) utils::crypto::internal::CertCollection::SetOnPremisesRootCA("");
  return result;
}

// Returns the seconds until all the data came back, or -1 on any failure, a short echo included.
double TcpEchoSeconds(const std::string& data) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is still 0, so the kernel picks a free one, and getsockname writes it into the
  // address that connect uses below. Listening before the threads start means the connect cannot
  // come too early.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  std::thread echo([listener] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      // A write may take only part of the buffer, so it repeats until the whole read has gone
      // back.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(fd, buffer.data() + done, static_cast<size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const auto start = std::chrono::steady_clock::now();
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (fd >= 0) close(fd);
    // Wakes the echo thread if it is still blocked in accept; without this the join would not
    // return.
    shutdown(listener, SHUT_RDWR);
    echo.join();
    close(listener);
    return -1;
  }
  // Writing needs its own thread: if one thread wrote everything before reading, the echo could
  // fill the socket buffers both ways and each side would wait for the other.
  std::thread writer([fd, &data] {
    for (size_t done = 0; done < data.size();) {
      ssize_t w = write(fd, data.data() + done, std::min<size_t>(data.size() - done, 256 * 1024));
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    // Closes the sending half alone. The echo thread then reads end of file and leaves its loop,
    // while the remaining bytes can still come back.
    shutdown(fd, SHUT_WR);
  });
  std::vector<char> buffer(256 * 1024);
  size_t received = 0;
  while (received < data.size()) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  // Taken before the joins, so thread shutdown is not part of the time.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  close(fd);
  echo.join();
  close(listener);
  return received == data.size() ? seconds : -1;
}

}  // namespace kelto::testing

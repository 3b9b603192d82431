#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/network/session/session.h"
#include "engine/kut/network/session/session_builder_impl.h"
#include "engine/kut/stream/default_stream_factory.h"
#include "testing/engine/kut/test_platform.h"

namespace kelto::testing {

// Lets several session builders, which each own a platform, run on one test loop.
class SharedPlatform : public kut::PlatformInterface {
 public:
  explicit SharedPlatform(kut::PlatformInterface* platform) : platform_(platform) {}
  const kut::Clock* GetClock() const override { return platform_->GetClock(); }
  kut::Random* GetRandom() const override { return platform_->GetRandom(); }
  base::Alarm* CreateAlarm(base::Alarm::Visitor* visitor) override { return platform_->CreateAlarm(visitor); }
  base::Timer* CreateTimer() override { return platform_->CreateTimer(); }
  bool IsCryptoReady() const override { return true; }

 private:
  kut::PlatformInterface* platform_;
};

// A UDP network whose owner keeps a pointer after handing it to a builder.
std::unique_ptr<UdpNetwork> MakeUdpNetwork(TestPlatform* platform, int buffer_bytes = kDefaultUdpSocketBufferBytes);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void Update(const void* data, size_t size);
  // Lowercase hex of the digest of everything so far.
  std::string HexDigest() const;

 private:
  EVP_MD_CTX* ctx_;
};

// Plays the server side of a transfer: every incoming stream is echoed back on a new outgoing stream of the same
// type and meta. Records what it saw.
class EchoSessionVisitor : public kut::SessionVisitor {
 public:
  explicit EchoSessionVisitor(kut::SessionInterface* session) : session_(session) {}
  void OnIncomingStreamCreated(kut::StreamInterface* stream) override;
  void OnBidirectionalStreamCreated(kut::StreamInterface* stream) override;
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(kut::SessionInterface*, kut::Source, kut::ErrorCode code, const std::string& reason) override {
    closed.push_back(std::to_string(code) + " " + reason);
  }
  void OnIncomingStreamClosed(kut::StreamInterface*) override {}
  void OnOutgoingStreamClosed(kut::StreamInterface*) override {}

  struct Created {
    uint16_t id;
    uint16_t type;
    std::string meta;
  };
  std::vector<Created> created;
  std::vector<std::string> closed;
  uint64_t echoed_bytes = 0;

 private:
  void Pump(kut::StreamInterface* incoming, kut::StreamInterface* echo);

  kut::SessionInterface* session_;
};

// One kut transfer on 127.0.0.1: a server builder that echoes, a client builder that sends `bytes` of seeded data on
// one stream and hashes what comes back, optionally through a lossy relay.
struct TransferOptions {
  uint64_t bytes = 256 * 1024;
  uint16_t stream_type = 2;
  double loss = 0;       // per direction
  int64_t delay_ms = 0;  // one way
  uint64_t seed = 1;
  bool relay = true;
  int timeout_ms = 20000;
  std::string meta = "m";
  // The server proves itself with a test certificate for "localhost" and the client demands the proof.
  bool prove = false;
  // Both ends ask for encryption with the default key exchange and AEAD.
  bool encrypt = false;
  // Receive and send buffer asked for every socket of the run (both ends and the relay); 0 keeps the kernel's.
  int socket_buffer_bytes = kDefaultUdpSocketBufferBytes;
  // Keeps, in order, the bytes of every datagram the client's connection handed to its network and of every one the
  // relay took from the client (the client is closed first, so everything it handed down has left).
  bool record_client_datagrams = false;
};

struct TransferResult {
  bool handshake_done = false;
  bool completed = false;
  uint64_t sent_bytes = 0;
  uint64_t echoed_bytes = 0;  // bytes back at the client
  std::string sent_sha;
  std::string echo_sha;
  double seconds = 0;            // from the first send to the last echoed byte
  double handshake_seconds = 0;  // from Connect until both ends hold their session (wall time)
  // CPU (user+sys) from the handshake's end to the last echoed byte: the whole process (the relay's thread too, not
  // making the data), and the loop thread alone, which runs both ends' engines and their sockets.
  double process_cpu_seconds = 0;
  double loop_cpu_seconds = 0;
  uint64_t lost_frames = 0;      // stream frames the client's and server's connections reported lost
  uint64_t retransmittable_packets = 0;
  uint64_t fec_recovered = 0;  // payloads rebuilt by block-coding readers in this run
  uint16_t server_seen_type = 0;
  std::string server_seen_meta;
  // Where datagrams went missing, to set beside lost_frames: taken by the relay's impairment, dropped by the
  // kernel at a full receive queue (either end or the relay), or refused at a full send queue.
  uint64_t relay_dropped_up = 0;    // client to server
  uint64_t relay_dropped_down = 0;  // server to client
  uint64_t relay_dropped_data_up = 0;  // of which large enough to carry stream data
  uint64_t relay_dropped_data_down = 0;
  uint64_t socket_drops = 0;
  uint64_t send_failures = 0;
  UdpSocketBuffers granted;  // at the client's socket
  // The process's resident set in KiB: just before connecting (the data to send already made) and its peak.
  uint64_t idle_rss_kib = 0;
  uint64_t peak_rss_kib = 0;
  // With record_client_datagrams.
  std::vector<std::string> client_handed;
  std::vector<std::string> relay_took_from_client;
  // The client socket's send calls and the datagrams they carried.
  uint64_t client_send_calls = 0;
};

TransferResult RunTransfer(const TransferOptions& options);

// Wall seconds to echo `data` through a plain TCP connection on 127.0.0.1 (a writer thread, the reader on the
// caller's thread, the echo server on its own); negative when a socket fails.
double TcpEchoSeconds(const std::string& data);

// The seeded bytes a transfer sends.
std::string TransferBytes(uint64_t size, uint64_t seed);

}  // namespace kelto::testing

// Plays the server to a kut client handshake on virtual time: after the client's hello, each record is a datagram
// from the server, routed as a builder routes it (initial packets, SYN-ACKs, resets and certificate-chain pieces to
// the handshake, data packets to its cache). Each datagram is also read as a compressed certificate chain.
//
// Input: u8 mode, then records of u8 control, u16 little-endian length and that many bytes. Mode bit 0 asks for an
// encrypted handshake, bit 1 for the server's proof (certificate pieces), bit 2 a strict handshake check, bits 3-4
// a disguise type. After each record the clock moves by control * 10 ms, so retransmissions and resets run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/crypto/cert_compressor.h"
#include "engine/kut/crypto/cert_holder.h"
#include "engine/kut/network/handshake/dangling_client_connection.h"
#include "engine/kut/network/handshake/handshake_helper.h"
#include "engine/kut/protocol/initial_packet.h"
#include "testing/engine/kut/sim_platform.h"
#include "fuzz/engine/fuzz_records.h"

namespace {

using namespace kelto::kut;
using kelto::memory::MemBuf;
using kelto::memory::MemSlice;
using kelto::time::Time;

class Delegate : public DanglingConnectionInterface::Delegate {
 public:
  void OnHandshakeError(DanglingConnectionInterface*, const NetworkAddress&, ErrorEventType) override {}
  void OnHandshakeFinished(std::unique_ptr<PacketWriterInterface>, HandshakeType type, const Connection::InitialInfo&,
                           std::vector<MemSlice>, KutConfig, std::vector<uint8_t>, std::vector<uint8_t>,
                           const InitialPacket&, const InitialPacket&, std::unique_ptr<CrypterPair>,
                           uint64_t) override {
    done = type == kOneRtt;
  }
  void OnClientReconnect(NetworkInterface*, const NetworkAddress&, const NetworkAddress&,
                         const InitialPacket&) override {}
  bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  // The same seed and start time for every input: the client's hello, and so what answers it, never changes.
  kelto::testing::SimScheduler scheduler(Time::FromMilliseconds(1000));
  kelto::testing::SimPlatform platform(&scheduler, 11);
  kelto::testing::SimNetwork network(&scheduler);
  kelto::testing::SimNetwork::Endpoint* local = network.AddEndpoint("10.0.0.1", 4000);
  const NetworkAddress server = kelto::testing::SimNetwork::Address("10.0.0.2", 4000);

  KutConfig config;
  if (mode & 1) config.crypto_config.emplace();
  if (mode & 4) config.builder_config.enable_strictly_handshake_check = true;
  CertHolder holder;
  HandshakeHelper helper(&platform, local, &config, &holder, nullptr, nullptr);
  Delegate delegate;
  std::unique_ptr<DanglingClientConnection> client(
      new DanglingClientConnection(&platform, local, &delegate, &helper, &helper.config(), nullptr, nullptr));
  ConnectParams params;
  params.early_data = {'h', 'i'};
  if (mode & 2) params.hostname = "localhost";
  params.handshake_timeout = Time::Delta::FromSeconds(5);
  params.disguise_type = static_cast<uint8_t>((mode >> 3) & 3);
  client->Connect(server, std::move(params));

  kelto::fuzzing::Record record;
  while (kelto::fuzzing::NextRecord(data, size, &record)) {
    const uint8_t control = record.control;
    const uint8_t* bytes = record.bytes;
    const uint32_t length = record.length;
    // Exactly the datagram's bytes, so a read past its end is caught.
    MemSlice slice(MemBuf::Create(bytes, length));
    std::vector<std::string> certs;
    CertCompressor::DecompressChain(
        kelto::strings::StringPiece(reinterpret_cast<const char*>(bytes), length), holder.CachedCerts(), nullptr,
        &certs);
    // A builder hands the handshake nothing once it finished.
    if (!delegate.done) {
      InitialPacket packet;
      if (length > 0 && (slice.data()[0] & 0x01) == 0 && packet.SerializeFrom(slice)) {
        client->ProcessInitialPacket(local, local->address(), server, packet);
      } else {
        client->ProcessDataPacket(local, local->address(), server, slice);
      }
    }
    scheduler.AdvanceBy(Time::Delta::FromMilliseconds(control * 10));
  }
  client.reset();
  return 0;
}

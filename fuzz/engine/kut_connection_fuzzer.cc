// Feeds datagrams to an established, unencrypted kut connection with a session and its streams on top, on virtual
// time: the fast-path decoder, the disguise strip, the data packet's stream, control, ack, feedback and close frames,
// the session's stream and control handling and every stream reader a peer's stream type can choose.
//
// Input: u8 mode, then records of u8 control, u16 little-endian length and that many bytes. Mode bit 0 makes this
// end the server, bit 1 gives the connection an id, bits 2-3 pick the disguise (0 none), bit 4 bounds the received
// data the session may hold to 16 KiB. Each record is one datagram from the peer, or from a new address when control
// bit 0 is set; the clock then moves by (control >> 4) steps of 25 ms, or of 400 ms with mode bit 5, so that one
// record can carry it past a coded group's 5 s give-up.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/network/connection.h"
#include "engine/kut/network/session/session.h"
#include "engine/kut/network/session/session_interface.h"
#include "engine/kut/stream/default_stream_factory.h"
#include "testing/engine/kut/sim_platform.h"
#include "fuzz/engine/fuzz_records.h"

namespace {

using namespace kelto::kut;
using kelto::memory::MemBuf;
using kelto::memory::MemSlice;
using kelto::memory::MemSliceSpan;
using kelto::time::Time;

// Reads every stream the peer opens, so the readers hand their payloads on.
class Visitor : public SessionVisitor {
 public:
  void OnBidirectionalStreamCreated(StreamInterface* stream) override { Listen(stream); }
  void OnIncomingStreamCreated(StreamInterface* stream) override { Listen(stream); }
  void OnMaxStreamFrameLengthChanged(uint32_t) override {}
  void OnQueueingBytesUpdated(uint64_t) override {}
  void OnWriteBlocked() override {}
  void OnCanWrite() override {}
  void OnSessionClosed(SessionInterface*, Source, ErrorCode, const std::string&) override {}
  void OnIncomingStreamClosed(StreamInterface*) override {}
  void OnOutgoingStreamClosed(StreamInterface*) override {}

 private:
  void Listen(StreamInterface* stream) {
    stream->RegisterIncomingStreamVisitor(IncomingStreamVisitor([this](const MemSlice& block) {
                                            for (uint32_t i = 0; i < block.length(); ++i) sum_ += block.data()[i];
                                            return true;
                                          }),
                                          kTriggerAlways);
  }
  uint64_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  kelto::testing::SimScheduler scheduler(Time::FromMilliseconds(1000));
  kelto::testing::SimPlatform platform(&scheduler);
  kelto::testing::SimNetwork network(&scheduler);
  kelto::testing::SimNetwork::Endpoint* local = network.AddEndpoint("10.0.0.1", 5000);
  const NetworkAddress peer = kelto::testing::SimNetwork::Address("10.0.0.2", 6000);
  const NetworkAddress moved = kelto::testing::SimNetwork::Address("10.0.0.3", 6001);
  KutConfig config;
  if (mode & 0x10) config.max_held_bytes = 16384;
  const Time::Delta step = Time::Delta::FromMilliseconds((mode & 0x20) ? 400 : 25);

  Connection::InitialInfo info;
  info.perspective = (mode & 1) ? kServer : kClient;
  info.self_initial_packet_number = (mode & 1) ? 200 : 100;
  info.peer_initial_packet_number = (mode & 1) ? 100 : 200;
  info.initial_rtt = Time::Delta::Zero();
  if (mode & 2) info.connection_id = uint64_t{42};
  info.keep_statistics = true;
  info.forged_protocol = static_cast<ForgedProtocolType>((mode >> 2) & 3);
  auto writer = std::make_unique<kelto::testing::NetworkPacketWriter>(local, local->address(), peer);
  Connection* connection = Connection::Create(&platform, info, std::move(writer), nullptr, nullptr, nullptr, &config);
  // One reference for the session, one kept here for the datagrams below.
  connection->AddRef();
  DefaultStreamFactory factory(nullptr);
  Visitor visitor;
  SessionInterfacePtr session = SessionInterface::Create(ConnectionInterfacePtr(connection), &factory, &visitor,
                                                         &platform, config, nullptr);
  // Something in flight, so the peer's acks and losses have packets to name.
  if (StreamInterface* stream = session->CreateOutgoingStream(DefaultStreamFactory::kReliable, {'m'}, 0)) {
    stream->SendStreamData(MemSliceSpan(std::string(3000, 'r').data(), 3000), 0, 4, 0);
  }
  scheduler.AdvanceBy(Time::Delta::FromMilliseconds(1));

  kelto::fuzzing::Record record;
  while (kelto::fuzzing::NextRecord(data, size, &record)) {
    const uint8_t control = record.control;
    const uint8_t* bytes = record.bytes;
    const uint32_t length = record.length;
    // Exactly the datagram's bytes, so a read past its end is caught.
    MemSlice datagram(MemBuf::Create(bytes, length));
    connection->OnPacketReceived(local->address(), (control & 1) ? moved : peer, datagram);
    scheduler.AdvanceBy(step * (control >> 4));
  }
  session.reset();
  connection->Release();
  // Whatever the teardown left on the clock (the close wait is 2 s) runs out here, inside this input.
  scheduler.AdvanceBy(Time::Delta::FromSeconds(3));
  return 0;
}

/*
 * Lets tests drive client and server handshakes directly over a simulated network and then inspect
 * what came out. An end registers itself with its simulated endpoint, so arriving datagrams come
 * in through OnPacketReceived and go on to the dangling connection it owns. That connection
 * reports back through the delegate methods, which only record results for the accessors to
 * expose. A test calls MakeClient on one end and BeServer on the other before any traffic flows,
 * since an end with neither just records what it receives.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/kut/network/handshake/dangling_client_connection.h"
#include "engine/kut/network/handshake/dangling_server_connection.h"
#include "engine/kut/network/handshake/handshake_helper.h"
#include "testing/engine/kut/sim_platform.h"
#include "testing/engine/test_ca.h"

namespace kelto::testing {

// The packet's wire bytes.
inline std::string Bytes(kut::InitialPacket packet) {
  // Serialization works on the by-value copy, so the caller's packet stays untouched. The returned
  // string owns its bytes and outlives the slice.
  memory::MemSlice slice;
  EXPECT_TRUE(packet.SerializeTo(&slice));
  return std::string(reinterpret_cast<const char*>(slice.data()), slice.length());
}

// The config with a crypto part (fields unset unless already set): handshakes on it are encrypted.
inline kut::KutConfig Encrypted(kut::KutConfig config = kut::KutConfig()) {
  // Emplacing over an existing crypto part would wipe the fields the caller had set.
  if (!config.crypto_config) config.crypto_config.emplace();
  return config;
}

// What a handshake side handed to its owner.
struct Finished {
  kut::HandshakeType type;
  kut::Connection::InitialInfo info;
  std::vector<memory::MemSlice> cached;
  std::vector<uint8_t> own_early_data;
  std::vector<uint8_t> peer_early_data;
  kut::InitialPacket own_last;
  kut::InitialPacket peer_last;
  std::unique_ptr<kut::CrypterPair> crypters;
  uint64_t context;
};

// A server config whose certificate chain (the test leaf, then self-signed fillers) compresses into several pieces.
inline kut::KutConfig ServerWithLongChain() {
  kut::KutConfig config = Encrypted();
  // The leaf has to come first because the key pushed below is the leaf's. With filler0 to filler3
  // the chain holds five certificates, and the fillers' own keys are dropped.
  std::string chain = TestCa::SharedServerLeaf().cert_pem;
  for (int i = 0; i < 4; ++i) {
    LeafOptions options;
    options.common_name = "filler" + std::to_string(i);
    chain += TestCa::SelfSigned(options).cert_pem;
  }
  config.proof_source_config.certificates.push_back({chain, TestCa::SharedServerLeaf().key_pem});
  return config;
}

// One end of a handshake on the simulated network: routes initial packets and data packets of its peer to its
// dangling connection and records what the connection reports. A server end makes its dangling connection on the
// first initial packet and stops feeding it after its one-RTT hand-off, as a builder would.
class HandshakeEnd : public kut::DanglingConnectionInterface::Delegate, public kut::NetworkInterface::EventCallback {
 public:
  HandshakeEnd(SimScheduler* scheduler, SimNetwork* network, const std::string& ip, uint32_t seed,
               const kut::KutConfig& config = Encrypted())
      : platform_(scheduler, seed), endpoint_(network->AddEndpoint(ip, 4000)) {
    endpoint_->RegisterEventCallback(this);
    helper_ = std::make_unique<kut::HandshakeHelper>(&platform_, endpoint_, &config, &holder_, nullptr, nullptr);
  }

  kut::DanglingClientConnection* MakeClient() {
    // The end owns the client; the returned pointer is valid until the next MakeClient call or the
    // end's destruction. Clearing done_ lets a new client receive datagrams after an earlier one
    // finished.
    auto client = new kut::DanglingClientConnection(&platform_, endpoint_, this, helper_.get(), &helper_->config(),
                                                    nullptr, nullptr);
    connection_.reset(client);
    done_ = false;
    return client;
  }
  void BeServer() { server_ = true; }

  void OnPacketReceived(kut::NetworkInterface* network, const kut::NetworkAddress& self,
                        const kut::NetworkAddress& peer, const memory::MemSliceSpan& datagram) override {
    memory::MemSliceSpan single = datagram.ToSingleBlock();
    memory::MemSlice slice = single[0];
    // Recorded before the done_ check, so received() also lists datagrams that arrive after the
    // hand-off.
    received_.emplace_back(reinterpret_cast<const char*>(slice.data()), slice.length());
    // A builder ends a one-RTT handshake at its hand-off; later datagrams would go to the connection.
    if (done_) return;
    kut::InitialPacket packet;
    // A first byte of 0x02 has its low bit clear and is tried as an initial packet, while 0x03
    // goes straight to the data path. So does a packet that fails to parse, or an empty datagram,
    // whose length is checked before its first byte is read.
    bool initial = slice.length() > 0 && (slice.data()[0] & 0x01) == 0 && packet.SerializeFrom(slice);
    if (!initial) {
      if (connection_) connection_->ProcessDataPacket(network, self, peer, slice);
      return;
    }
    if (!connection_ && server_) {
      // Must precede the constructor call, which takes the key exchange manager from the helper.
      helper_->LazyInitKeyExchangeManager();
      auto* server = new kut::DanglingServerConnection(
          this, helper_.get(), platform_.CreateAlarm(nullptr), platform_.GetClock()->Now(),
          time::Time::Delta::FromSeconds(3), peer, &platform_, network, helper_->crypto_mandatory(),
          helper_->key_exchange_manager(), helper_->proof_source(), helper_->server_config_cache(), self);
      connection_.reset(server);
    }
    // The packet that created the server connection is also the first one it processes.
    if (connection_) connection_->ProcessInitialPacket(network, self, peer, packet);
  }
  void OnPacketSent(kut::NetworkInterface*, const kut::NetworkAddress&, const kut::NetworkAddress&,
                    const memory::MemSliceSpan&) override {}

  void OnHandshakeError(kut::DanglingConnectionInterface*, const kut::NetworkAddress&,
                        kut::ErrorEventType error) override {
    // An error leaves done_ and the connection alone, so later datagrams are still routed.
    errors_.push_back(error);
  }
  void OnHandshakeFinished(std::unique_ptr<kut::PacketWriterInterface>, kut::HandshakeType type,
                           const kut::Connection::InitialInfo& info, std::vector<memory::MemSlice> cached,
                           kut::KutConfig, std::vector<uint8_t> own_early_data, std::vector<uint8_t> peer_early_data,
                           const kut::InitialPacket& own_last, const kut::InitialPacket& peer_last,
                           std::unique_ptr<kut::CrypterPair> crypters, uint64_t context) override {
    // Any other type keeps the connection fed, so one handshake can add several entries to
    // finished_.
    done_ = type == kut::kOneRtt;
    // The values follow the field order of Finished, so the two must change together. The unnamed
    // writer and config are not kept.
    finished_.push_back(Finished{type, info, std::move(cached), std::move(own_early_data), std::move(peer_early_data),
                                 own_last, peer_last, std::move(crypters), context});
  }
  void OnClientReconnect(kut::NetworkInterface*, const kut::NetworkAddress&, const kut::NetworkAddress&,
                         const kut::InitialPacket&) override {
    ++reconnects_;
  }

  SimPlatform& platform() { return platform_; }
  SimNetwork::Endpoint* endpoint() { return endpoint_; }
  kut::HandshakeHelper* helper() { return helper_.get(); }
  const kut::NetworkAddress& address() const { return endpoint_->address(); }
  std::vector<kut::ErrorEventType>& errors() { return errors_; }
  std::vector<Finished>& finished() { return finished_; }
  const std::vector<std::string>& received() const { return received_; }
  int reconnects() const { return reconnects_; }
  kut::DanglingConnectionInterface* connection() { return connection_.get(); }

 private:
  SimPlatform platform_;
  SimNetwork::Endpoint* endpoint_;
  kut::CertHolder holder_;
  std::unique_ptr<kut::HandshakeHelper> helper_;
  bool server_ = false;
  bool done_ = false;
  // Declared after platform_, holder_ and helper_, so it is destroyed before the objects it was
  // given pointers to.
  std::unique_ptr<kut::DanglingConnectionInterface> connection_;
  std::vector<kut::ErrorEventType> errors_;
  std::vector<Finished> finished_;
  std::vector<std::string> received_;
  int reconnects_ = 0;
};

}  // namespace kelto::testing

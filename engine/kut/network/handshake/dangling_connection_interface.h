/*
 * Sets the contract between one side of a handshake, the builder that drives it and the embedder.
 * Packets go in through the two Process calls, and the outcome comes back through Delegate as an
 * error, as a finished handshake with its writer, keys and cached packets, or as a new hello that
 * asks for a fresh start. CertChainDelegate packs and unpacks the certificate chains used for the
 * proof, and ZeroRttHandshakeHelper keeps server configurations for later handshakes.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/kut/base/kut_types.h"
#include "engine/kut/base/network_address.h"
#include "engine/kut/base/optional.h"
#include "engine/kut/base/tag_value_map.h"
#include "engine/kut/crypto/crypter_pair.h"
#include "engine/kut/kut_config.h"
#include "engine/kut/network/connection.h"
#include "engine/kut/network/network_interface.h"
#include "engine/kut/network/packet_writer_interface.h"
#include "engine/kut/protocol/initial_packet.h"
#include "engine/runtime/commons/mem_slice.h"

namespace kelto {
namespace kut {

// The server side reports kZeroRtt right after sending its hello, before the client has answered
// it, and kOneRtt once a client response, or a data packet standing in for it, has come.
enum HandshakeType : uint8_t { kZeroRtt = 0, kOneRtt = 1 };

// One side of a handshake in progress, driven by its single-connection builder.
class DanglingConnectionInterface {
 public:
  class Delegate {
   public:
    // The server side calls this on a time-out, on a reset it accepts from the peer and after each
    // reset it sends itself.
    virtual void OnHandshakeError(DanglingConnectionInterface* connection, const NetworkAddress& peer,
                                  ErrorEventType error) = 0;
    // Writer, crypters and cached packets change owner here; the two initial packets are only
    // references. Crypters are null when the handshake ran without crypto.
    virtual void OnHandshakeFinished(std::unique_ptr<PacketWriterInterface> writer, HandshakeType type,
                                     const Connection::InitialInfo& info, std::vector<memory::MemSlice> cached_packets,
                                     KutConfig peer_config, std::vector<uint8_t> own_early_data,
                                     std::vector<uint8_t> peer_early_data, const InitialPacket& own_last,
                                     const InitialPacket& peer_last, std::unique_ptr<CrypterPair> crypters,
                                     uint64_t context) = 0;
    // The server side calls this for a SYN that differs from the hello it is answering and leaves
    // its own state alone, so replacing the connection is up to the delegate.
    virtual void OnClientReconnect(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                   const InitialPacket& syn) = 0;
    virtual ~Delegate() = default;
  };

  // The certificate chain services of the handshake helper.
  class CertChainDelegate {
   public:
    // The pieces of the compressed chain; empty on failure.
    virtual const std::vector<std::string>& GetCompressedChain(std::vector<std::string>* const& chain,
                                                               const std::string& common_sets,
                                                               const std::string& cached_hashes,
                                                               uint32_t* compressed_length) = 0;
    virtual bool GetDecompressedChain(const std::string& compressed, std::vector<std::string>* certs) = 0;
    virtual std::string GetCachedCertHashes() = 0;
    virtual ~CertChainDelegate() = default;
  };

  // False does not have to mean failure: the server side also returns it for a duplicate hello
  // that it ignores.
  virtual bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                    const InitialPacket& packet) = 0;
  virtual ~DanglingConnectionInterface() = default;
  virtual bool ProcessDataPacket(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer,
                                 memory::MemSlice packet) = 0;
  virtual void RegisterDelegate(Delegate* delegate) = 0;
  virtual const Optional<uint64_t>& connection_id() const = 0;
  virtual uint64_t GetContext() const = 0;
};

// The embedder's store of server configurations for zero-RTT handshakes.
class ZeroRttHandshakeHelper {
 public:
  virtual ~ZeroRttHandshakeHelper() = default;
  // Null when nothing is cached for the peer and pair.
  virtual const KutTagValueMap* LookupServerConfig(const NetworkAddress& peer, const uint32_t& key_exchange,
                                                   const uint32_t& aead) = 0;
  virtual void SaveServerConfig(time::Time now, const NetworkAddress& peer, const KutTagValueMap& server_config) = 0;
  virtual Perspective GetPerspective(const NetworkAddress& peer) = 0;
};

}  // namespace kut
}  // namespace kelto

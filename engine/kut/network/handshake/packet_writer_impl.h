#pragma once

#include "engine/kut/network/packet_writer_interface.h"

namespace kelto {
namespace kut {

// The writer a finished handshake hands to its connection: sends through the network from the self address when
// one is known.
class PacketWriterImpl : public PacketWriterInterface {
 public:
  PacketWriterImpl(NetworkInterface* network, const NetworkAddress& self, const NetworkAddress& peer)
      : network_(network), has_self_(true), self_(self), peer_(peer) {}
  PacketWriterImpl(NetworkInterface* network, const NetworkAddress& peer) : network_(network), peer_(peer) {}

  bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) override {
    return has_self_ ? network_->SendBufferWithOpt(self_, peer_, std::move(datagram), options)
                     : network_->SendBufferWithOpt(peer_, std::move(datagram), options);
  }
  const NetworkAddress& remote() const override { return peer_; }
  const NetworkAddress& local() const override { return self_; }
  bool IsWriteBlocked() const override { return false; }
  void UpdateRemoteAddress(const NetworkAddress& remote) override { peer_ = remote; }

 private:
  NetworkInterface* network_;
  bool has_self_ = false;
  NetworkAddress self_;
  NetworkAddress peer_;
};

}  // namespace kut
}  // namespace kelto

// Feeds a TCP stream of nested transport datagrams to the framed socketless network, as the edge client does with a
// stream link: arbitrary bytes in arbitrary pieces, each frame led by its 16-bit little-endian total length, the
// receiver dropping that length as the edge client's does. Every datagram handed on must be one whole frame's body.
//
// Input: pieces until it runs out, each a byte of length (0 to 255) and that many bytes of the stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/transport/kut_network_universal.h"

namespace {

using kelto::transport::KutNetworkUniversal;

class Receiver : public kelto::kut::NetworkInterface::EventCallback {
 public:
  void OnPacketReceived(kelto::kut::NetworkInterface*, const kelto::kut::NetworkAddress&,
                        const kelto::kut::NetworkAddress&, const kelto::memory::MemSliceSpan& datagram) override {
    // A frame's length is 16 bits and counts its own two bytes; the receiver drops them.
    if (datagram.length() + 2 > 0xFFFF) std::abort();
    if (datagram.length() + 2 != last_frame) std::abort();
    bytes += datagram.length();
  }
  void OnPacketSent(kelto::kut::NetworkInterface*, const kelto::kut::NetworkAddress&,
                    const kelto::kut::NetworkAddress&, const kelto::memory::MemSliceSpan&) override {}
  size_t last_frame = 0;
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Receiver callback;
  KutNetworkUniversal::Receiver receiver = [&callback](const char* frame, size_t length) {
    if (length < 3) std::abort();  // no frame shorter than its length and one byte is handed on
    const size_t total = static_cast<uint8_t>(frame[0]) | static_cast<size_t>(static_cast<uint8_t>(frame[1])) << 8;
    if (total != length) std::abort();
    callback.last_frame = length;
    return std::string(frame + 2, length - 2);
  };
  std::unique_ptr<KutNetworkUniversal> network(KutNetworkUniversal::Create(
      [](std::string&&) { return 0; }, std::move(receiver), nullptr, kelto::kut::NetworkAddress(uint64_t{7}), true));
  network->RegisterEventCallback(&callback);
  FuzzedDataProvider input(data, size);
  while (input.remaining_bytes() > 0) {
    const std::string piece = input.ConsumeBytesAsString(input.ConsumeIntegral<uint8_t>());
    if (network->OnData(piece.data(), piece.size()) != piece.size()) std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes through the commons stream buffer and reads every sliced frame with the
// unpacker: reads must stay within each frame whatever its counts and lengths claim.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/runtime/commons/event_dispatcher.h"
#include "engine/runtime/commons/packet.h"
#include "engine/runtime/commons/stream_buffer.h"

namespace {

struct AnyMessage : kelto::commons::packet {
  AnyMessage() : packet(0, 0) {}
  uint32_t id = 0;
  std::string text;
  std::vector<uint16_t> ports;
  std::map<uint32_t, std::string> labels;
  void unmarshall(kelto::commons::unpacker& u) override {
    packet::unmarshall(u);
    u >> id >> text >> ports >> labels;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::commons::event_dispatcher dispatcher;
  dispatcher.add_handler(
      1, [] { return std::make_unique<AnyMessage>(); }, [](kelto::commons::packet&, const auto*, bool) {});
  kelto::commons::stream_buffer buffer(
      [&](const char* frame, size_t length) {
        int size = kelto::commons::slice_frame(frame, length);
        if (size > 0) {
          kelto::commons::unpacker u(frame, static_cast<size_t>(size));
          dispatcher.dispatch(nullptr, u, 0, 1, false);
        }
        return size;
      },
      4096);
  size_t half = size / 2;
  buffer.receive(reinterpret_cast<const char*>(data), half);
  buffer.receive(reinterpret_cast<const char*>(data) + half, size - half);
  return 0;
}

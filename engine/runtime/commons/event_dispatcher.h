#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "engine/runtime/commons/ip.h"
#include "engine/runtime/commons/packet.h"

namespace kelto {
namespace commons {

// Routes received frames by uri to a registered factory and handler. Not locked.
class event_dispatcher {
 public:
  using factory = std::function<std::unique_ptr<packet>()>;
  using handler = std::function<void(packet&, const ip::sockaddr_t*, bool)>;
  struct uri_handler {
    factory create;
    handler handle;
  };

  // The first registration of a uri stays; later ones are dropped.
  void add_handler(uint16_t uri, factory create, handler handle);
  // False for an unregistered uri (nothing read) and for a frame that does not hold the message
  // (the handler is not called); the server type is not consulted.
  bool dispatch(const ip::sockaddr_t* from, unpacker& u, uint16_t server_type, uint16_t uri, bool flag);

 private:
  std::unordered_map<uint16_t, uri_handler> handlers_;
};

}  // namespace commons
}  // namespace kelto

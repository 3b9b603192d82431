/*
 * Maps each uri to a factory and handler; for a frame it builds a fresh packet, fills it from the
 * unpacker and hands it on.
 */
#include "engine/runtime/commons/event_dispatcher.h"

namespace kelto {
namespace commons {

void event_dispatcher::add_handler(uint16_t uri, factory create, handler handle) {
  handlers_.emplace(uri, uri_handler{std::move(create), std::move(handle)});
}

bool event_dispatcher::dispatch(const ip::sockaddr_t* from, unpacker& u, uint16_t, uint16_t uri, bool flag) {
  auto it = handlers_.find(uri);
  if (it == handlers_.end() || !it->second.create) return false;
  std::unique_ptr<packet> message = it->second.create();
  if (!message) return false;
  message->unmarshall(u);
  if (u.failed()) return false;
  // A uri registered with an empty handler is still parsed and reported as dispatched.
  if (it->second.handle) it->second.handle(*message, from, flag);
  return true;
}

}  // namespace commons
}  // namespace kelto

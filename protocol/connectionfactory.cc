#include "protocol/connectionfactory.h"

#include "protocol/connectiontcpclient.h"

namespace quorvix {
namespace protocol {
namespace {
// The owner always sets the real servers before connecting.
constexpr const char* kDefaultChatHost = "localhost";
constexpr int kDefaultChatPort = 5222;
}  // namespace

ConnectionBase* ConnectionFactory::getConnection(int type) {
  if (type != kConnectionTCP) return nullptr;
  return new ConnectionTCPClient(kDefaultChatHost, kDefaultChatPort);
}

}  // namespace protocol
}  // namespace quorvix

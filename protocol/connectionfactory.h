#pragma once

namespace quorvix {
namespace protocol {

class ConnectionBase;

enum ConnectionType : int {
  kConnectionTCP = 0,
};

class ConnectionFactory {
 public:
  // A new TCP connection (type 0) for a default host and port 5222, which the owner
  // replaces before connecting; null for any other type. The caller owns it.
  static ConnectionBase* getConnection(int type);
};

}  // namespace protocol
}  // namespace quorvix

#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvix {

// Locking rule between the manager and its listeners: the manager calls its listeners on its
// own thread while holding its own locks, and its proxy service waits for that thread while
// holding the service's lock. So a listener never calls into the manager (getTcpProxyPort,
// addListener, ...) while holding a lock that its callbacks take, and a callback takes no
// lock that is held across a blocking wait, nor blocks itself: it records what happened and
// leaves the work (such as a redial) to the listener's own thread.

// Told about the outcome of connections made through a local transparent TCP proxy.
class QXZebManagerListener {
 public:
  virtual void onTcpProxyConnectedSuccess(const int& port) = 0;
  virtual void onTcpProxyConnectedFailed(const int& port) = 0;

 protected:
  virtual ~QXZebManagerListener() = default;
};

// The acceleration manager as seen by the connection, the web request and the server list.
// The server list tells it its switch, app id and the acceleration chains of REST and
// message-sync hosts, then starts it.
class QXZebManagerInterface {
 public:
  virtual void setAppId(const std::string& appId) = 0;
  virtual void enable(bool enable) = 0;
  virtual bool isEnabled() = 0;
  // Empties the message-sync and REST chain maps; the proxy service keeps running.
  virtual void clear() = 0;
  // Records host:port -> chainId when host is non-empty and port, chainId >= 1;
  // an existing entry is kept.
  virtual void setRestChain(const std::string& host, int port, int chainId) = 0;
  virtual void setIMChain(const std::string& host, int port, int chainId) = 0;
  // Local transparent-proxy port for the chain of host:port; 0 means connect directly.
  virtual uint16_t getTcpProxyPort(const std::string& host, int port) = 0;
  // Local HTTP proxy port for the URL's host:port; 0 means no proxy.
  virtual uint16_t getHttpProxyPort(const std::string& url) = 0;
  // Starts or stops the proxy service as the switch and app id say.
  virtual void start() = 0;
  virtual void addListener(QXZebManagerListener* listener) = 0;
  virtual void removeListener(QXZebManagerListener* listener) = 0;
  virtual ~QXZebManagerInterface() = default;
};

// The process-wide acceleration manager slot. Empty while acceleration is off.
// zebManagerSlot() is the storage itself (for code that must name it as a variable);
// getZebManager()/setZebManager() access it atomically and are what threads should use.
std::shared_ptr<QXZebManagerInterface>& zebManagerSlot();
std::shared_ptr<QXZebManagerInterface> getZebManager();
void setZebManager(std::shared_ptr<QXZebManagerInterface> manager);

}  // namespace quorvix

#pragma once

#include <memory>
#include <string>

namespace quorvix {

// Told about the outcome of connections made through a local transparent TCP proxy.
class QXZebManagerListener {
 public:
  virtual void onTcpProxyConnectedSuccess(const int& port) = 0;
  virtual void onTcpProxyConnectedFailed(const int& port) = 0;

 protected:
  virtual ~QXZebManagerListener() = default;
};

// The acceleration manager as seen by the connection, the web request and the server list.
class QXZebManagerInterface {
 public:
  virtual ~QXZebManagerInterface() = default;

  // Local transparent-proxy port for the chain of host:port; 0 means connect directly.
  virtual int getTcpProxyPort(const std::string& host, int port) = 0;
  // Local HTTP proxy port for the URL's host; 0 means no proxy.
  virtual int getHttpProxyPort(const std::string& url) = 0;
  virtual void addListener(QXZebManagerListener* listener) = 0;
  virtual void removeListener(QXZebManagerListener* listener) = 0;

  // What the server list tells the manager: its switch, app id and the acceleration chains
  // of REST and message-sync hosts.
  // Empties the REST and message-sync chain maps.
  virtual void clear() = 0;
  virtual void enable(bool enable) = 0;
  virtual void setAppId(const std::string& appId) = 0;
  // Records host:port -> chainId when host is non-empty and port, chainId >= 1;
  // an existing entry is kept.
  virtual void setRestChain(const std::string& host, int port, int chainId) = 0;
  virtual void setIMChain(const std::string& host, int port, int chainId) = 0;
  // Starts or stops the proxy service as the switch and app id say.
  virtual void start() = 0;
};

// The process-wide acceleration manager slot. Empty while acceleration is off.
// zebManagerSlot() is the storage itself (for code that must name it as a variable);
// getZebManager()/setZebManager() access it atomically and are what threads should use.
std::shared_ptr<QXZebManagerInterface>& zebManagerSlot();
std::shared_ptr<QXZebManagerInterface> getZebManager();
void setZebManager(std::shared_ptr<QXZebManagerInterface> manager);

}  // namespace quorvix

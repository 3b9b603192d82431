#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/utils/net/io_engine.h"

struct evdns_base;
struct evdns_getaddrinfo_request;
struct addrinfo;

namespace kelto {
namespace commons {

class dns_parser_manager;

// One asynchronous host-name lookup of the engine.
class dns_parser_base {
 public:
  virtual ~dns_parser_base() = default;
  virtual bool query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers,
                     int family, int socktype, int protocol, int flags) = 0;
  virtual void cancel(bool release) = 0;
};

namespace libevent {

// A lookup over libevent's resolver on the engine's event base. A completed lookup reports to its manager and frees
// itself; a cancelled one stays with its owner.
class dns_parser_impl : public dns_parser_base {
 public:
  dns_parser_impl(std::shared_ptr<dns_parser_manager> manager, uint32_t id);
  ~dns_parser_impl() override;
  bool query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers, int family,
             int socktype, int protocol, int flags) override;
  void cancel(bool release) override;

  uint32_t id() const { return id_; }

 private:
  static void dns_callback(int error, ::addrinfo* results, void* self);
  void release_base();

  evdns_base* dns_ = nullptr;
  evdns_getaddrinfo_request* request_ = nullptr;
  std::shared_ptr<dns_parser_manager> manager_;
  uint32_t id_;
  pthread_t thread_;
  bool cancelling_ = false;
};

// The I/O engine factory's DNS-parser creator; never fails. The parser records the creating thread.
dns_parser_base* create_dns_parser(std::shared_ptr<dns_parser_manager> manager, uint32_t id);

}  // namespace libevent
}  // namespace commons
}  // namespace kelto

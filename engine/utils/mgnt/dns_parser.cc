#include "engine/utils/mgnt/dns_parser.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/util.h>

#include "engine/utils/net/event_engine.h"

namespace kelto {
namespace commons {
namespace libevent {

dns_parser_impl::dns_parser_impl(std::shared_ptr<dns_parser_manager> manager, uint32_t id)
    : manager_(std::move(manager)), id_(id) {}

dns_parser_impl::~dns_parser_impl() { cancel(true); }

void dns_parser_impl::release_base() {
  if (dns_ != nullptr) evdns_base_free(dns_, 0);
  dns_ = nullptr;
}

bool dns_parser_impl::query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers,
                            int family, int socktype, int protocol, int flags) {
  auto* events = dynamic_cast<event_engine*>(engine);
  if (events == nullptr || events->base() == nullptr || dns_ != nullptr) return false;
  dns_ = evdns_base_new(events->base(), 0);
  if (dns_ == nullptr) return false;
  int added = 0;
  for (size_t i = 0; servers != nullptr && i < servers->size(); ++i) {
    if (evdns_base_nameserver_ip_add(dns_, (*servers)[i].c_str()) == 0) ++added;
  }
  if (added == 0) {
    release_base();
    return false;
  }
  evutil_addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  request_ = evdns_getaddrinfo(dns_, host.c_str(), nullptr, &hints, &dns_parser_impl::dns_callback, this);
  return dns_ != nullptr;  // an immediate answer has already run the callback
}

void dns_parser_impl::dns_callback(int error, ::addrinfo* results, void* self) {
  auto* parser = static_cast<dns_parser_impl*>(self);
  parser->request_ = nullptr;
  parser->done_ = true;
  parser->error_ = error;
  for (::addrinfo* it = error == 0 ? results : nullptr; it != nullptr; it = it->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = it->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr)
                          : &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr;
    if (inet_ntop(it->ai_family, raw, text, sizeof(text)) != nullptr) parser->addresses_.push_back(text);
  }
  if (results != nullptr) evutil_freeaddrinfo(results);
}

void dns_parser_impl::cancel(bool release) {
  if (request_ != nullptr) {
    evdns_getaddrinfo_request* request = request_;
    request_ = nullptr;
    evdns_getaddrinfo_cancel(request);  // runs the callback with a cancelled error
  }
  if (release) release_base();
}

dns_parser_base* create_dns_parser(std::shared_ptr<dns_parser_manager> manager, uint32_t id) {
  return new dns_parser_impl(std::move(manager), id);
}

}  // namespace libevent
}  // namespace commons
}  // namespace kelto

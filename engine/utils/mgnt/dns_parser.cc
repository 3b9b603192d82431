#include "engine/utils/mgnt/dns_parser.h"

#include <event2/dns.h>
#include <event2/util.h>

#include "engine/utils/log/logging.h"
#include "engine/utils/mgnt/dns_parser_manager.h"
#include "engine/utils/net/event_engine.h"

namespace kelto {
namespace commons {
namespace libevent {

dns_parser_impl::dns_parser_impl(std::shared_ptr<dns_parser_manager> manager, uint32_t id)
    : manager_(std::move(manager)), id_(id), thread_(pthread_self()) {}

dns_parser_impl::~dns_parser_impl() {
  cancel(true);
  if (dns_ != nullptr) evdns_base_free(dns_, 0);
}

bool dns_parser_impl::query(io_engine_base* engine, const std::string& host, const std::vector<std::string>* servers,
                            int family, int socktype, int protocol, int flags) {
  auto* events = dynamic_cast<event_engine*>(engine);
  if (dns_ == nullptr && events != nullptr && events->base() != nullptr) dns_ = evdns_base_new(events->base(), 0);
  if (dns_ == nullptr) {
    logging::Log(2, "[dns] cannot create evdns for query");
    return false;
  }
  for (size_t i = 0; servers != nullptr && i < servers->size(); ++i) {
    if (!(*servers)[i].empty()) evdns_base_nameserver_ip_add(dns_, (*servers)[i].c_str());
  }
  if (evdns_base_count_nameservers(dns_) < 1) {
    logging::Log(2, "[dns] cannot find dns server");
    return false;
  }
  evutil_addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  evdns_getaddrinfo_request* request =
      evdns_getaddrinfo(dns_, host.c_str(), nullptr, &hints, &dns_parser_impl::dns_callback, this);
  // No request means the answer came at once and the parser is already gone. A kept request is cancelled when the
  // parser goes first, so no late answer reaches a freed parser.
  if (request != nullptr) request_ = request;
  return true;
}

void dns_parser_impl::dns_callback(int error, ::addrinfo* results, void* self) {
  auto* parser = static_cast<dns_parser_impl*>(self);
  parser->request_ = nullptr;
  if (parser->cancelling_) {
    // Cancelled by its owner, who keeps it.
    if (results != nullptr) evutil_freeaddrinfo(results);
    return;
  }
  if (std::shared_ptr<dns_parser_manager> manager = parser->manager_) manager->on_parse(parser->id_, error, results);
  if (results != nullptr) evutil_freeaddrinfo(results);
  delete parser;
}

void dns_parser_impl::cancel(bool release) {
  if (request_ != nullptr) {
    evdns_getaddrinfo_request* request = request_;
    request_ = nullptr;
    cancelling_ = true;
    evdns_getaddrinfo_cancel(request);  // runs the callback with a cancelled error
    cancelling_ = false;
  }
  if (release) manager_.reset();
}

dns_parser_base* create_dns_parser(std::shared_ptr<dns_parser_manager> manager, uint32_t id) {
  return new dns_parser_impl(std::move(manager), id);
}

}  // namespace libevent
}  // namespace commons
}  // namespace kelto

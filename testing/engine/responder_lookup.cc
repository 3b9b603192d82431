#include "testing/engine/responder_lookup.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>

#include <string>

namespace kelto {
namespace testing {
namespace {

struct Answer {
  bool done = false;
  int error = 0;
  std::vector<std::string>* addresses = nullptr;
};

void OnAnswer(int error, evutil_addrinfo* results, void* arg) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->error = error;
  for (evutil_addrinfo* it = results; it != nullptr; it = it->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = it->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr)
                          : &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr;
    if (inet_ntop(it->ai_family, raw, text, sizeof(text)) != nullptr) answer->addresses->push_back(text);
  }
  if (results != nullptr) evutil_freeaddrinfo(results);
}

}  // namespace

bool LookupThroughServer(const std::string& server, const std::string& host, std::vector<std::string>* addresses,
                         int timeout_seconds) {
  // The resolver closes its socket before it takes the socket's event out of the loop. Under epoll that removal
  // reaches a descriptor number another thread may already have reopened; a poll loop only edits its own table.
  event_config* config = event_config_new();
  event_config_avoid_method(config, "epoll");
  event_base* base = event_base_new_with_config(config);
  event_config_free(config);
  evdns_base* dns = evdns_base_new(base, 0);
  evdns_base_nameserver_ip_add(dns, server.c_str());
  evdns_base_set_option(dns, "timeout:", std::to_string(timeout_seconds).c_str());
  evdns_base_set_option(dns, "attempts:", "1");
  Answer answer;
  answer.addresses = addresses;
  evutil_addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  evdns_getaddrinfo(dns, host.c_str(), nullptr, &hints, &OnAnswer, &answer);
  while (!answer.done) event_base_loop(base, EVLOOP_ONCE);
  evdns_base_free(dns, 0);
  event_base_free(base);
  return answer.error == 0;
}

}  // namespace testing
}  // namespace kelto

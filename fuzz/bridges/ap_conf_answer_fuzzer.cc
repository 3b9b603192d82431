// Hands access-point answers to the core's access-point client manager as the engine's client does: the server
// configuration answer (uri 32) with its code, configuration text and report parameters, and answers of other uris.
// The manager never starts its engine thread, so nothing is sent.
//
// Input: records of u8 op, u16 little-endian length and that many bytes. op % 3: 0 a configuration answer whose body
// is the record, 1 an answer of another uri, 2 a new configuration request, after which the next answer is heard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridges/qxapclientmanager.h"
#include "engine/facilities/impl/ap/rte_ap_client.h"
#include "fuzz/engine/fuzz_records.h"

namespace {

using quorvix::QXAPClientManager;

// The listeners hear one configuration per request; an empty text stores nothing, so another may follow it.
class OnceListener : public quorvix::QXAPClientListener {
 public:
  void onReceiveDNSConfig(const std::string& conf) override {
    if (heard) std::abort();
    heard = !conf.empty();
  }
  bool heard = false;
};

struct Env {
  Env() : manager("/tmp") { manager.addListener(&listener); }
  QXAPClientManager manager;
  OnceListener listener;
};

Env& env() {
  static Env* e = new Env();  // one manager for the process: its engine side is the process's
  return *e;
}

void Answer(uint16_t uri, const std::string& body) {
  rte_ap_client_generic_resp_t answer{};
  answer.wan_ip = "198.51.100.7";
  answer.uri = uri;
  answer.body = body.empty() ? nullptr : body.data();
  answer.body_length = body.size();
  answer.detail = "127.0.0.1";
  int done = 0;
  QXAPClientManager::apClientCallbacks().on_packet(nullptr, &answer, &done, nullptr);
  if (done != 1) std::abort();  // every answer ends the request
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env& e = env();
  e.manager.sendConfRequest();
  e.listener.heard = false;
  kelto::fuzzing::Record record;
  while (kelto::fuzzing::NextRecord(data, size, &record)) {
    // Exactly the record's bytes, so a read past them is caught.
    const std::string bytes(reinterpret_cast<const char*>(record.bytes), record.length);
    switch (record.control % 3) {
      case 0:
        Answer(32, bytes);
        break;
      case 1:
        Answer(static_cast<uint16_t>(33 + record.control), bytes);
        break;
      default:
        e.manager.sendConfRequest();
        e.listener.heard = false;
        break;
    }
  }
  return 0;
}

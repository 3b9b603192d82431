// Remote configuration end to end: a fetch of the remote-configuration client over an in-memory host takes the
// answers of an access point in memory (over TLS, as the client always asks); the pairs it hands back go to a
// configuration service of the started engine, whose cache items reach a predefined access-point list as its
// observer. The engine's own service and lists never see the input, and the fetch's access point is in memory, so
// no address of the input is ever dialled.
//
// Input: records of u8 op, u16 little-endian length and that many bytes. op % 4: 0 a remote-configuration answer on
// the connection that op / 4 picks (newest first), its first byte choosing the code (high bit set: the low bits,
// else 0; 0x7F another service, 0x7E another uri) and the rest its body; 1 a timer tick; 2 a stop of the fetch; 3 a
// new fetch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "engine/facilities/impl/ap/access_point_factory.h"
#include "engine/facilities/impl/ap/access_point_messages.h"
#include "engine/facilities/miscellaneous/config_service.h"
#include "engine/facilities/miscellaneous/predefine_ip_list.h"
#include "engine/facilities/rte_tds_client.h"
#include "engine/main/kelto_service.h"
#include "engine/utils/tools/ref_counted_object.h"
#include "fuzz/engine/fuzz_access_point.h"
#include "fuzz/engine/fuzz_engine_env.h"
#include "fuzz/engine/fuzz_facility.h"
#include "fuzz/engine/fuzz_records.h"

namespace {

using namespace kelto;

constexpr uint16_t kApPort = 7001;

// A configuration service of its own on the engine's context: its cache and observers are the target's alone.
kelto::rtc::ConfigService& Service() {
  static kelto::rtc::ConfigService* service = nullptr;
  if (service == nullptr) {
    fuzzing::EngineEnv& env = fuzzing::EngineEnv::Get();
    env.OnMajor([&] { service = new kelto::rtc::ConfigService(*env.service()->getBaseContext(), 0xFFFFFFFF); });
  }
  return *service;
}

// Answers reach the service as the engine's own fetch hands them; the client answers a fetch at most once.
struct Fetch {
  int answers = 0;
};

void OnResult(int ok, const char** keys, const char** values, size_t count, void* user) {
  if (++static_cast<Fetch*>(user)->answers > 1) std::abort();
  if (ok == 0 && (keys != nullptr || values != nullptr || count != 0)) std::abort();
  Service().OnTdsResult(ok, keys, values, count);
}

// Remote configuration comes as service 6, uri 7.
const fuzzing::AnswerShape kConfigAnswer = {6, 5, 7, 8, 1};

rte_tds_client_task_t* StartFetch(rte_ap_client_factory_t* factory, Fetch* fetch) {
  rte_tds_client_config_t config{};
  config.request_code = 1;
  config.vendor = "0123456789abcdef0123456789abcdef";
  config.session_id = "0123456789abcdef0123456789abcdef";
  config.device = "device";
  return rte_tds_client_fetch(factory, &config, &OnResult, fetch);
}

// Reads every list and host name the predefined lists hold now.
size_t ReadLists(const kelto::rtc::PredefineIpList& lists) {
  size_t n = lists.area_code();
  for (int kind = 0; kind < 4; ++kind) n += lists.GetDefaultIps(static_cast<base::ApIpType>(kind)).size();
  for (int kind = 0; kind < 7; ++kind) n += lists.GetDefaultDomain(static_cast<base::DomainType>(kind)).size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::rtc::ConfigService& service = Service();
  fuzzing::EngineEnv::Get().OnMajor([&] {
    service.ClearTdsCache();
    kelto_refptr<kelto::rtc::PredefineIpList> lists(
        new RefCountedObject<kelto::rtc::PredefineIpList>(&service, 0xFFFFFFFF));

    fuzzing::MemoryFacility host;
    fuzzing::MemoryAccessPoint ap(host, kApPort);
    rte_ap_client_factory_t* factory = ap.CreateClientFactory();
    std::list<Fetch> fetches(1);
    rte_tds_client_task_t* task = StartFetch(factory, &fetches.back());
    host.Pump();

    fuzzing::Record record;
    while (fuzzing::NextRecord(data, size, &record)) {
      // Exactly the record's bytes, so a read past them is caught.
      const std::string bytes(reinterpret_cast<const char*>(record.bytes), record.length);
      switch (record.control % 4) {
        case 0: {
          // The op's high bits pick the connection answered, newest first.
          ap.Answer(fuzzing::ShapedAnswer(bytes, kConfigAnswer), record.control / 4u);
          break;
        }
        case 1:
          host.Tick();
          break;
        case 2:
          rte_tds_client_task_stop(task);
          break;
        default:
          rte_tds_client_task_destroy(task);
          fetches.emplace_back();
          task = StartFetch(factory, &fetches.back());
          break;
      }
      host.Pump();
      ReadLists(*lists);
    }
    rte_tds_client_task_destroy(task);
    host.Pump();
    rte_ap_client_factory_destroy(factory);
    host.Pump();
  });
  return 0;
}

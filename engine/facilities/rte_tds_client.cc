/*
 * Fetches a list of key/value text pairs through an access-point client and hands them to a
 * callback. A fetch copies its settings into a task and posts the start step, which packs the
 * request and sends it. The client's handlers then unpack and scramble the answer, or report
 * failure on a timeout. Caller, running fetch and pending stop each hold a reference to the task,
 * and the last one dropped posts the deletion of the client and then of the task.
 */
#include "engine/facilities/rte_tds_client.h"

#include <atomic>
#include <map>
#include <new>
#include <vector>

#include "engine/facilities/facility_log.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/runtime/commons/packet.h"

namespace {

constexpr const char* kTag = "[TDS]";
// Used three times: in the request body, in the send call, and as the value an answer must carry
// to be accepted.
constexpr uint32_t kServiceId = 6;
constexpr int kRequestUri = 16;
constexpr uint16_t kAnswerUri = 7;

}  // namespace

struct rte_tds_client_task_t {
  // Starts at 2: one reference for the caller, given up in destroy, and one for the fetch, given
  // up in EndFetch.
  std::atomic<int64_t> refs{2};
  std::atomic<bool> destroyed{false};
  // Set by a stop or by a timeout; once it is set, handlers that start later end the fetch without
  // calling the callback.
  std::atomic<bool> stopped{false};
  // Set once the fetch's own reference is given up, so every ending path gives it up only once.
  std::atomic<bool> fetch_ended{false};
  rte_facility_delegate_t* table = nullptr;
  rte_ap_client_t* client = nullptr;
  rte_tds_client_config_t config{};
  std::string strings[7];
  // Keeps a null text apart from an empty one, since `strings` holds "" for both.
  bool present[7] = {};
  rte_tds_client_callback_t callback = nullptr;
  void* user = nullptr;
};

namespace {

void Post(rte_tds_client_task_t* task, void (*fn)(void*, void*), void* a, void* b) {
  task->table->task_post(task->table, fn, a, b);
}

void DestroyClient(void* client, void*) { rte_ap_client_destroy(static_cast<rte_ap_client_t*>(client)); }
void DestroyTask(void* task, void*) { delete static_cast<rte_tds_client_task_t*>(task); }

// Takes the client off the task before posting, so a step that still runs sees null and returns.
// The client's deletion is posted ahead of the task's because the client holds the task as its
// user pointer.
void Deref(rte_tds_client_task_t* task) {
  if (task->refs.fetch_sub(1) != 1) return;
  rte_ap_client_t* client = task->client;
  task->client = nullptr;
  if (client) Post(task, DestroyClient, client, nullptr);
  task->destroyed.store(true);
  Post(task, DestroyTask, task, nullptr);
}

void EndFetch(rte_tds_client_task_t* task) {
  if (!task->fetch_ended.exchange(true)) Deref(task);
}

void Finish(rte_tds_client_task_t* task, int ok, const char** keys, const char** values, size_t count) {
  if (task->callback) task->callback(ok, keys, values, count, task->user);
}

const char* Text(const rte_tds_client_task_t* task, int index) {
  return task->present[index] ? task->strings[index].c_str() : nullptr;
}

void StartFetching(void* arg, void*) {
  auto* task = static_cast<rte_tds_client_task_t*>(arg);
  // The stored config carries only the two numbers; its text pointers are filled here from the
  // task's own copies, so the caller's strings need not outlive the fetch call.
  if (!task->client) return;
  if (task->stopped.load()) {
    kelto::FacilityLog(task->table, 1, "%s: Stop.", kTag);
    EndFetch(task);
    return;
  }
  rte_ap_client_set_request_strategy(task->client, 1);
  rte_tds_client_config_t config = task->config;
  config.device = Text(task, 0);
  config.system = Text(task, 1);
  config.version = Text(task, 2);
  config.vendor = Text(task, 3);
  config.detail = Text(task, 4);
  config.install_id = Text(task, 5);
  config.session_id = Text(task, 6);
  std::string body = kelto::tds::PackRequest(config);
  kelto::FacilityLog(task->table, 1, "%s: Send request.", kTag);
  rte_ap_client_send_request(task->client, kRequestUri, kServiceId, body.data(), body.size(),
                             config.ipv6_mode != 0 ? 6 : 1, 0);
}

void StopFetching(void* arg, void*) {
  auto* task = static_cast<rte_tds_client_task_t*>(arg);
  if (task->client) rte_ap_client_stop_request(task->client);
  // The stop's own reference keeps the task alive across this call, even when it gives up the
  // fetch's reference.
  EndFetch(task);
  Deref(task);  // the reference taken by the stop
}

void OnNeedReinit(rte_ap_client_t*, void*) {}

void OnTimeout(rte_ap_client_t*, void* user) {
  auto* task = static_cast<rte_tds_client_task_t*>(user);
  if (!task->client) return;
  kelto::FacilityLog(task->table, 1, "%s: Request timeout.", kTag);
  // Marked before the callback runs, so a destroy made inside it posts no stop step. The fetch's
  // reference is dropped only after the callback, which keeps the task alive through such a
  // destroy.
  bool was_stopped = task->stopped.exchange(true);
  if (!was_stopped && !task->fetch_ended.load()) Finish(task, 0, nullptr, nullptr, 0);
  EndFetch(task);
}

// The answer's pairs, or false when the body does not fit the record.
bool Unpack(const char* body, size_t length, std::vector<std::pair<std::string, std::string>>* pairs) {
  kelto::commons::unpacker u(body, length);
  u.pop<uint16_t>();  // server type
  u.pop<uint16_t>();  // uri
  uint16_t count = u.pop_count(4);
  // A failed read ends the loop early, so a count larger than the body can hold does not add empty
  // pairs.
  for (uint16_t i = 0; i < count && !u.failed(); ++i) {
    std::string key = u.pop_string();
    std::string value = u.pop_string();
    if (!u.failed()) pairs->emplace_back(std::move(key), std::move(value));
  }
  return !u.failed();
}

void OnPacket(rte_ap_client_t*, const rte_ap_client_generic_resp_t* resp, int* done, void* user) {
  auto* task = static_cast<rte_tds_client_task_t*>(user);
  if (task->destroyed.load()) return;
  if (resp == nullptr || task->client == nullptr || task->stopped.load() || resp->body_length == 0 ||
      resp->service_id != kServiceId || resp->uri != kAnswerUri) {
    if (!task->stopped.load() && !task->fetch_ended.load()) Finish(task, 0, nullptr, nullptr, 0);
    EndFetch(task);
    return;
  }
  // An error answer neither calls the callback nor ends the fetch, so a later answer or the
  // timeout can still settle it.
  if (resp->code_minor != 0) {
    kelto::FacilityLog(task->table, 2, "%s: AP tds data response has error.", kTag);
    *done = 0;
    return;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!Unpack(resp->body, resp->body_length, &pairs)) {
    kelto::FacilityLog(task->table, 3, "%s: Unpack fail! Check the data struct schema.", kTag);
    *done = 1;
    Finish(task, 0, nullptr, nullptr, 0);
    EndFetch(task);
    return;
  }
  const kelto::DeploymentSettings& settings = kelto::DeploymentSettings::Get();
  std::vector<std::string> keys, values;
  std::vector<const char*> key_ptrs, value_ptrs;
  for (const auto& pair : pairs) {
    keys.push_back(kelto::tds::Scramble(pair.first, settings.tds_scramble_key, settings.tds_scramble_mask));
    values.push_back(kelto::tds::Scramble(pair.second, settings.tds_scramble_key, settings.tds_scramble_mask));
  }
  // Pointers are taken only after both vectors are full, because growing them moves the strings
  // and would leave earlier pointers dangling. They stay valid only while the callback runs, so a
  // receiver must copy what it keeps.
  for (size_t i = 0; i < pairs.size(); ++i) {
    key_ptrs.push_back(keys[i].c_str());
    value_ptrs.push_back(values[i].c_str());
  }
  // An answer with no pairs still counts as success: ok is 1, the count 0 and both arrays null.
  Finish(task, 1, key_ptrs.empty() ? nullptr : key_ptrs.data(), value_ptrs.empty() ? nullptr : value_ptrs.data(),
         pairs.size());
  *done = 1;
  EndFetch(task);
}

const rte_ap_client_callbacks_t kCallbacks = {OnNeedReinit, OnTimeout, OnPacket};

}  // namespace

namespace kelto {
namespace tds {

// Null texts go out as empty strings, so all seven keys are present in each request. The request
// code is cut to 16 bits: 65537 would be sent as 1.
std::string PackRequest(const rte_tds_client_config_t& config) {
  auto text = [](const char* s) { return std::string(s == nullptr ? "" : s); };
  std::map<std::string, std::string> entries = {
      {"detail", text(config.detail)},         {"device", text(config.device)},
      {"install_id", text(config.install_id)}, {"session_id", text(config.session_id)},
      {"system", text(config.system)},         {"vendor", text(config.vendor)},
      {"version", text(config.version)}};
  commons::packer p;
  p << uint16_t(0) << uint16_t(kRequestUri) << std::vector<uint32_t>{kServiceId} << entries
    << static_cast<uint16_t>(config.request_code);
  p.pack();
  // Built with an explicit length because the packed body is binary and contains zero bytes.
  return std::string(p.data(), p.length());
}

// XORs each byte with the mask and the key byte at its position, repeating the key. With key "ab"
// and mask 0x01, 'c' (0x63) becomes 0x63 ^ 0x61 ^ 0x01 = 0x03, and the third byte uses 'a' again.
// A second pass restores the text unless some byte came out as zero: 0x60 in first place would,
// and cuts the result there.
std::string Scramble(const std::string& bytes, const std::string& key, uint8_t mask) {
  std::string out(bytes);
  for (size_t i = 0; i < out.size(); ++i) {
    char k = key.empty() ? 0 : key[i % key.size()];
    out[i] = static_cast<char>(out[i] ^ k ^ static_cast<char>(mask));
  }
  // The text ends at its first zero byte.
  return std::string(out.c_str());
}

}  // namespace tds
}  // namespace kelto

extern "C" {

// Returns null when vendor or session_id is missing; the other texts may be null.
rte_tds_client_task_t* rte_tds_client_fetch(rte_ap_client_factory_t* factory, const rte_tds_client_config_t* config,
                                            rte_tds_client_callback_t callback, void* user) {
  if (factory == nullptr || config == nullptr || config->vendor == nullptr || config->session_id == nullptr) {
    return nullptr;
  }
  rte_facility_delegate_t* table = rte_ap_client_factory_get_shim(factory);
  if (table == nullptr || table->task_post == nullptr) return nullptr;
  auto* task = new (std::nothrow) rte_tds_client_task_t();
  if (task == nullptr) return nullptr;
  task->table = table;
  task->client = rte_ap_client_create(factory, &kCallbacks, config->vendor, config->session_id, task);
  if (task->client == nullptr) {
    // Deleted directly, since no step has been posted and no one else holds the task yet.
    delete task;
    return nullptr;
  }
  // The order must match the indices StartFetching passes to Text, such as 3 for vendor and 6 for
  // session_id.
  const char* strings[7] = {config->device, config->system,     config->version,   config->vendor,
                            config->detail, config->install_id, config->session_id};
  for (int i = 0; i < 7; ++i) {
    task->present[i] = strings[i] != nullptr;
    if (strings[i] != nullptr) task->strings[i] = strings[i];
  }
  task->config.request_code = config->request_code;
  task->config.ipv6_mode = config->ipv6_mode;
  task->callback = callback;
  task->user = user;
  // Posted last, because the start step reads the fields filled above.
  Post(task, StartFetching, task, nullptr);
  return task;
}

void rte_tds_client_task_stop(rte_tds_client_task_t* task) {
  if (task == nullptr || task->stopped.exchange(true)) return;
  // Taken before posting, so the task outlives the queued stop step even if the caller drops its
  // own reference first.
  task->refs.fetch_add(1);
  Post(task, StopFetching, task, nullptr);
}

// Gives up the caller's reference, so the handle must not be used afterwards. Right after a fetch
// the count goes 2, 3 for the stop, then 2 here; the start step sees the stop and leaves 1, and
// the stop step brings it to 0.
void rte_tds_client_task_destroy(rte_tds_client_task_t* task) {
  if (task == nullptr) return;
  rte_tds_client_task_stop(task);
  Deref(task);
}

}  // extern "C"

/*
 * Keeps one connection to a report edge: it asks the access point for edges, dials one, sends
 * packets and matches the acknowledgements. rte_argus_connect posts FetchEdges, OnApPacket dials,
 * OnTpConnect reports the result and OnTpData passes acknowledgements to the host. ResetState and
 * DisconnectStep return the link to INIT. State, transports and cache are plain fields, so calls,
 * callbacks and posted steps must not run at the same time. Dropping the last reference posts the
 * freeing of the link, so code further up the stack can still read it.
 */
#include "engine/facilities/rte_argus.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "engine/facilities/facility_log.h"
#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/facilities/impl/ap/uni_lbs_messages.h"
#include "engine/runtime/rte_platform.h"

namespace {

// A packet's header, in host byte order: bytes 0-1 total size, 2 type, 3 tag, 4-7 sequence number,
// 8-11 seconds, 12-15 vid, 16-19 extra.
constexpr size_t kHeaderSize = 20;
// An acknowledgement is read at offsets 4 and 8, four bytes each, so 12 bytes are the least that
// hold both.
constexpr size_t kMinAckSize = 12;
constexpr uint32_t kReportService = 5;
constexpr int kEdgeListUri = 12;
// The transport error a refused write ends the connection with: the socket's.
constexpr int kRefusedWriteError = 0;
// Link types up to this one are streams; the others are datagrams.
constexpr uint32_t kLinkTls = 2;
const char* const kTag = "[ARGUS]";
// Indexed by the state value, so the order must match the RTE_ARGUS_ constants.
const char* const kStateNames[] = {"INIT", "FETCH_EDGE", "CONNECT_EDGE", "CONNECTED", "DISCONNECTING"};

// Shared by the links of the process; null selects rte_current_time.
int64_t (*g_clock)(void) = nullptr;

int64_t NowMs() { return g_clock ? g_clock() : rte_current_time(); }

struct ResendCache;

}  // namespace

// One encoded packet, counted because the resend cache may keep it after the sender has let go.
// The link pointer takes no reference, so a packet must not be sent once its link is freed.
struct rte_argus_packet_t {
  rte_argus_t* link = nullptr;
  std::atomic<int64_t> refs{1};
  size_t payload_offset = 0;
  size_t payload_size = 0;
  std::vector<uint8_t> wire;
};

// The count starts at 1 for the creator. A connect attempt, a disconnect and some posted steps add
// their own references, so the link outlives rte_argus_destroy until these have finished.
struct rte_argus_t {
  std::atomic<int64_t> refs{1};
  std::atomic<bool> destroyed{false};
  std::string first_id;
  std::string second_id;
  uint32_t vid = 0;
  int state = RTE_ARGUS_INIT;
  rte_ap_client_t* ap = nullptr;
  rte_kltp_factory_t* transport_factory = nullptr;
  rte_argus_callbacks_t callbacks{};
  void* user = nullptr;
  // The owned copy of the connect configuration.
  std::string area;
  uint32_t link_type = 0;
  std::string tls_server_name;
  bool has_tls_server_name = false;
  std::vector<std::string> cert_names;
  bool ipv6 = false;
  std::list<rte_kltp_t*> transports;
  // Null while resending is off; packets are then sent once and not remembered.
  ResendCache* cache = nullptr;
  rte_argus_debug_config_t debug{};
  rte_facility_delegate_t* table = nullptr;
  // The references taken by a connect attempt and by a disconnect from CONNECTED; each is dropped once.
  bool attempt_held = false;
  bool disconnect_held = false;
  // A transport that refused a write (its queue is full: the edge stopped reading); a posted step ends it.
  rte_kltp_t* refused = nullptr;
};

namespace {

// One unacknowledged packet, on which the record holds a reference. remaining counts the resends
// left, and last_send is on the NowMs clock.
struct CacheRecord {
  rte_argus_packet_t* packet = nullptr;
  uint32_t remaining = 0;
  uint32_t interval = 0;
  int64_t last_send = 0;
  // Where its last copy ends in the first transport's send queue; 0 when no copy waits there.
  uint64_t queued_until = 0;
};

// The records are keyed by sequence number. The timer gets this object as its user pointer, so it
// has to be destroyed before the cache is freed.
struct ResendCache {
  rte_argus_t* link = nullptr;
  rte_tp_timer_t* timer = nullptr;
  uint32_t interval = 0;
  uint32_t max_resends = 0;
  std::map<uint32_t, CacheRecord> records;
};

#define ARGUS_LOG(link, level, format, ...) \
  kelto::FacilityLog((link)->table, level, "%s(%p) " format, kTag, (void*)(link), ##__VA_ARGS__)

void SetState(rte_argus_t* link, int state) {
  int old = link->state;
  link->state = state;
  ARGUS_LOG(link, 0, "Set state to %s", kStateNames[state]);
  if (link->debug.enable && link->debug.state_callback) {
    link->debug.state_callback(link, old, state, link->debug.state_user);
  }
}

// Posting takes no reference: a task that needs the link must be covered by one that the caller
// holds or takes.
void Post(rte_argus_t* link, void (*task)(void*, void*), void* a, void* b) {
  link->table->task_post(link->table, task, a, b);
}

void ClearTransports(rte_argus_t* link) {
  link->refused = nullptr;
  // The send queues go with their transports.
  if (link->cache) {
    for (auto& r : link->cache->records) r.second.queued_until = 0;
  }
  // The list is emptied before the transports are destroyed, so code reached from a destroy call
  // does not find half-destroyed entries in it.
  std::list<rte_kltp_t*> transports;
  transports.swap(link->transports);
  for (auto* t : transports) rte_kltp_destroy(t);
}

// The flag makes this harmless to call twice: just the first call after a connect releases the
// reference.
void DropAttempt(rte_argus_t* link) {
  if (!link->attempt_held) return;
  link->attempt_held = false;
  rte_argus_deref(link);
}

// Ends whatever the link is doing. An unfinished attempt reports on_connect(false), while
// CONNECTED and DISCONNECTING report on_disconnect. The callback runs with the old state still
// set, so a connect called from inside it starts no new attempt. The drop flag also releases the
// attempt's reference, last of all because it may be the final one.
void ResetState(rte_argus_t* link, bool drop) {
  if (link->state == RTE_ARGUS_INIT) {
    if (drop) DropAttempt(link);
    return;
  }
  if (link->state == RTE_ARGUS_FETCH_EDGE || link->state == RTE_ARGUS_CONNECT_EDGE) {
    if (link->callbacks.on_connect) link->callbacks.on_connect(link, false, link->user);
  } else if (link->callbacks.on_disconnect) {
    link->callbacks.on_disconnect(link, link->user);
  }
  ClearTransports(link);
  SetState(link, RTE_ARGUS_INIT);
  if (drop) DropAttempt(link);
}

void OnTpError(rte_kltp_t*, int code, void* user);

// A transport that refuses writes holds bytes the edge is not reading: it ends as a transport error, from a posted
// step because the refusal may come from inside a resend tick.
void EndRefusedTransport(void* a, void*) {
  auto* link = static_cast<rte_argus_t*>(a);
  rte_kltp_t* refused = link->refused;
  link->refused = nullptr;
  // ClearTransports sets refused to null, so a transport destroyed between the posting and this
  // step is not touched. The reference released below was taken when the step was posted.
  if (refused && !link->destroyed && link->state == RTE_ARGUS_CONNECTED) {
    OnTpError(refused, kRefusedWriteError, link);
  }
  rte_argus_deref(link);
}

// Writes wire bytes on every transport of the link; the first refusal ends the loop. Returns where the bytes end in
// the first transport's send queue while they wait there, else 0 (refused, dropped, sent already, or no such queue).
uint64_t LinkSend(rte_argus_t* link, const uint8_t* bytes, size_t size) {
  uint64_t queued_until = 0;
  for (auto* t : link->transports) {
    if (link->debug.enable && link->debug.drop_traffic) continue;
    if (rte_kltp_send_buffer(t, reinterpret_cast<const char*>(bytes), size) != 0) {
      ARGUS_LOG(link, 1, "Send buffer fail");
      // A datagram socket that refuses one write may take the next; a stream that refuses has stopped moving.
      if (link->state == RTE_ARGUS_CONNECTED && link->link_type <= kLinkTls && !link->refused) {
        link->refused = t;
        rte_argus_ref(link);
        Post(link, EndRefusedTransport, link, nullptr);
      }
      break;
    }
    rte_tp_write_queue_t queue;
    // Positions count bytes of one queue and mean nothing in another, so only the first transport
    // is asked. With 500 queued and 300 sent the result is 500, and the copy has left once sent
    // reaches 500.
    if (t == link->transports.front() && rte_kltp_get_write_queue(t, &queue) == 0 && queue.sent < queue.queued) {
      queued_until = queue.queued;
    }
  }
  return queued_until;
}

// Whether the record's last copy still waits in the first transport's send queue.
bool StillQueued(rte_argus_t* link, const CacheRecord& record) {
  if (record.queued_until == 0 || link->transports.empty()) return false;
  rte_tp_write_queue_t queue;
  return rte_kltp_get_write_queue(link->transports.front(), &queue) == 0 && queue.sent < record.queued_until;
}

// The link lets go of the cache first, then the timer is destroyed, then the records. Packets
// still waiting are dropped without an on_resp call.
void CacheDestroy(rte_argus_t* link) {
  ResendCache* cache = link->cache;
  if (!cache) return;
  link->cache = nullptr;
  if (cache->timer) cache->timer->base.destroy(&cache->timer->base);
  for (auto& r : cache->records) rte_argus_packet_deref(r.second.packet);
  delete cache;
}

// Gives up spent records first, then resends those that are due. With 3 resends and a 1000 ms
// interval, a packet sent at 0 goes out again at the ticks of 1000, 2000 and 3000 and is reported
// as failed at 4000. With 0 resends it fails at the first tick.
void CacheTick(rte_tp_timer_t*, void* user) {
  auto* cache = static_cast<ResendCache*>(user);
  rte_argus_t* link = cache->link;
  for (auto it = cache->records.rbegin(); it != cache->records.rend();) {
    if (it->second.remaining != 0) {
      ++it;
      continue;
    }
    uint32_t seq = it->first;
    rte_argus_packet_deref(it->second.packet);
    // The forward iterator of a reverse one lies one step further, hence next and base. erase
    // returns the element after the removed one, which as a reverse iterator continues at the next
    // lower number.
    it = decltype(it)(cache->records.erase(std::next(it).base()));
    if (link->callbacks.on_resp) link->callbacks.on_resp(link, 0, seq, 0xFFFFFFFFu, link->user);
    // The callback may have replaced or removed the cache, and then the iterator is dead. The link
    // itself can still be read because its freeing is posted.
    if (link->cache != cache) return;
  }
  int64_t now = NowMs();
  for (auto& r : cache->records) {
    if (now - r.second.last_send < static_cast<int64_t>(r.second.interval)) continue;
    // A copy still waiting to leave would only queue behind itself: the tick counts as its resend all the same, so
    // an edge that stops reading grows nothing and the record is given up on time.
    if (!StillQueued(link, r.second)) {
      rte_argus_packet_t* packet = r.second.packet;
      uint16_t total;
      std::memcpy(&total, packet->wire.data(), 2);
      // The stored bytes go out unchanged, with the seconds from rte_argus_send_packet, so a round
      // trip computed from them counts from that call and not from this resend.
      r.second.queued_until = LinkSend(link, packet->wire.data(), total);
    }
    --r.second.remaining;
    r.second.last_send = now;
  }
}

// If the facility offers no timer or cannot create one, the link stays without a cache and packets
// are sent once.
void CacheCreate(rte_argus_t* link, const rte_argus_link_config_t& config) {
  if (!link->table->timer_create) return;
  auto* cache = new ResendCache();
  cache->link = link;
  cache->interval = config.interval_ms;
  cache->max_resends = config.max_resends;
  cache->timer = link->table->timer_create(link->table, CacheTick, config.interval_ms, 1);
  if (!cache->timer) {
    delete cache;
    return;
  }
  link->cache = cache;
  cache->timer->start(cache->timer, cache);
}

void CacheSet(rte_argus_t* link, rte_argus_packet_t* packet, uint32_t seq, uint64_t queued_until) {
  ResendCache* cache = link->cache;
  CacheRecord& record = cache->records[seq];
  // A number already in the cache keeps its first packet and merely starts its count anew. Numbers
  // must therefore not be reused for other data while unacknowledged.
  if (!record.packet) {
    rte_argus_packet_ref(packet);
    record.packet = packet;
  }
  record.remaining = cache->max_resends;
  record.interval = cache->interval;
  record.last_send = NowMs();
  record.queued_until = queued_until;
}

void CacheErase(rte_argus_t* link, uint32_t seq) {
  if (!link->cache) return;
  auto it = link->cache->records.find(seq);
  if (it == link->cache->records.end()) return;
  rte_argus_packet_deref(it->second.packet);
  link->cache->records.erase(it);
}

// A debug port wins over the rest. Link type 0 uses the configured kut port, and 1 and 2 the
// configured TCP port whatever the edge announced; other types dial the edge's own port.
uint16_t DialPort(const rte_argus_t* link, uint16_t edge_port) {
  if (link->debug.enable && link->debug.edge_port) return link->debug.edge_port;
  const kelto::DeploymentSettings& settings = kelto::DeploymentSettings::Get();
  switch (link->link_type) {
    case 0:
      return settings.report_kut_port;
    case 1:
    case 2:
      return settings.report_tcp_port;
    default:
      return edge_port;
  }
}

void OnTpConnect(rte_kltp_t*, int connected, void* user);
void OnTpError(rte_kltp_t*, int code, void* user);
int OnTpData(rte_kltp_t*, const char* data, size_t size, void* user);
const rte_kltp_observer_t kObserver = {OnTpConnect, OnTpError, OnTpData};

rte_kltp_t* CreateTransport(rte_argus_t* link) {
  switch (link->link_type) {
    case 0:
      return rte_kltp_create_kut(link->transport_factory, &kObserver, 1, 0, link);
    case 1:
      return rte_kltp_create_tcp(link->transport_factory, &kObserver, 1, 0, nullptr, nullptr, 0, link);
    case 2: {
      std::vector<const char*> names;
      // These pointers refer to strings owned by the link; the array itself lives only until this
      // call returns.
      for (auto& n : link->cert_names) names.push_back(n.c_str());
      return rte_kltp_create_tcp(link->transport_factory, &kObserver, 1, 1,
                                 link->has_tls_server_name ? link->tls_server_name.c_str() : nullptr,
                                 names.empty() ? nullptr : names.data(), names.size(), link);
    }
    default:
      return rte_kltp_create_udp(link->transport_factory, &kObserver, 1, nullptr, 0, link);
  }
}

// Runs as a posted step of rte_argus_connect. If a disconnect came in between, it ends the attempt
// here and sends no request.
void FetchEdges(void* a, void*) {
  auto* link = static_cast<rte_argus_t*>(a);
  if (!link->ap) return;
  if (link->state == RTE_ARGUS_DISCONNECTING) {
    ResetState(link, true);
    return;
  }
  kelto::access_point::protocol::UniLbsRequest request;
  request.service_ids = {kReportService};
  request.app_id = link->first_id;
  char text[32];
  // The low 32 bits of the clock are printed as a signed number, so a minus sign can appear:
  // 1700000000000 ms gives "report_lbs_-807049216". The longest such text has 22 characters and
  // fits.
  std::snprintf(text, sizeof(text), "report_lbs_%d", static_cast<int32_t>(static_cast<uint32_t>(NowMs())));
  request.install_id = text;
  request.detail = {{11, link->area}, {14, "1"}};
  kelto::commons::packer p;
  request.pack(p);
  ARGUS_LOG(link, 0, "Send report lbes request to ap");
  rte_ap_client_send_request(link->ap, kEdgeListUri, kReportService, p.data(), p.length(), link->ipv6 ? 6 : 1, 0);
}

}  // namespace

namespace {

void OnApNeedReinit(rte_ap_client_t*, void* user) {
  auto* link = static_cast<rte_argus_t*>(user);
  ARGUS_LOG(link, 3, "Ap needs reinit");
}

void OnApTimeout(rte_ap_client_t*, void* user) {
  auto* link = static_cast<rte_argus_t*>(user);
  if (link->destroyed) return;
  ARGUS_LOG(link, 3, "Ap request timeout");
  ResetState(link, true);
}

// Handles the edge list. Errors that end the attempt set *done to 1 and reset the link; those
// logged with "will retry" set it to 0 and stay in FETCH_EDGE, so a later answer is still
// accepted.
void OnApPacket(rte_ap_client_t*, const rte_ap_client_generic_resp_t* r, int* done, void* user) {
  auto* link = static_cast<rte_argus_t*>(user);
  // An answer that comes while an edge is dialled (the request had another transport) would open a second edge
  // connection: every packet would go out on both, and one refused by the connection still joining ends the link.
  if (!link || link->destroyed || link->state == RTE_ARGUS_CONNECT_EDGE || link->state == RTE_ARGUS_CONNECTED) {
    return;
  }
  if (link->state == RTE_ARGUS_DISCONNECTING) {
    ResetState(link, true);
    return;
  }
  if (r->body_length == 0 || r->service_id != kReportService ||
      r->uri != kelto::access_point::protocol::UniLbsResponse::kUri) {
    *done = 1;
    ResetState(link, true);
    return;
  }
  kelto::access_point::protocol::UniLbsResponse answer;
  kelto::commons::unpacker u(r->body, r->body_length);
  answer.unmarshall(u);
  auto user_ip = answer.detail.find(1);
  if (user_ip != answer.detail.end()) {
    ARGUS_LOG(link, 2, "Unhandled detial key user ip received: %s", user_ip->second.c_str());
  }
  auto vid = answer.detail.find(8);
  if (vid != answer.detail.end() && !vid->second.empty()) {
    ARGUS_LOG(link, 0, "Get vid from ap: %s", vid->second.c_str());
    // Stored before the error code is looked at, so an answer that fails can still set it. It goes
    // into the header of packets created afterwards; text that is not a number gives 0.
    link->vid = static_cast<uint32_t>(std::strtoul(vid->second.c_str(), nullptr, 10));
  }
  uint32_t code = r->code_minor;
  // Code 1005 with detail key 14 present leaves the attempt open; the same code without the key
  // falls through to the abort below.
  if (answer.detail.count(14) && code >= 1000) {
    ARGUS_LOG(link, 3, "Responsed from ap with unknown error code: %d, will retry", static_cast<int>(code));
    *done = 0;
    return;
  }
  if (link->debug.enable && link->debug.fail_ap_answers) {
    *done = 1;
    ResetState(link, true);
    return;
  }
  if (code != 0) {
    ARGUS_LOG(link, 3, "Responsed from ap with error code: %d, will abort", static_cast<int>(code));
    *done = 1;
    ResetState(link, true);
    return;
  }
  if (answer.edges.empty()) {
    ARGUS_LOG(link, 3, "Responsed from ap with empty services, will retry");
    *done = 0;
    return;
  }
  // The first edge whose connect call is accepted is used. Later ones are tried only when parsing,
  // creating or starting fails at once; a connection that fails afterwards ends the attempt and
  // does not come back to this list.
  for (const auto& edge : answer.edges) {
    char* address = nullptr;
    if (link->debug.enable && link->debug.edge_address[0]) {
      address = rte_strdup(link->debug.edge_address);
    } else {
      address = rte_ap_client_parse_ip(edge.ip.data(), edge.ip.size());
    }
    if (!address) {
      ARGUS_LOG(link, 2, "Parse ip fail");
      continue;
    }
    rte_kltp_t* t = CreateTransport(link);
    if (!t) {
      ARGUS_LOG(link, 3, "Not enough memory");
      rte_free(address);
      continue;
    }
    if (rte_kltp_connect(t, address, DialPort(link, edge.port)) != 0) {
      ARGUS_LOG(link, 2, "Transport connect fail because of wrong parameter");
      rte_kltp_destroy(t);
      rte_free(address);
      continue;
    }
    rte_free(address);
    SetState(link, RTE_ARGUS_CONNECT_EDGE);
    // From here the list owns the transport; before this point a failed one had to be destroyed by
    // hand.
    link->transports.push_back(t);
    *done = 1;
    return;
  }
}

void OnTpConnect(rte_kltp_t*, int connected, void* user) {
  auto* link = static_cast<rte_argus_t*>(user);
  if (!link || link->destroyed || link->state == RTE_ARGUS_CONNECTED) return;
  if (connected && link->state != RTE_ARGUS_DISCONNECTING) {
    SetState(link, RTE_ARGUS_CONNECTED);
    if (link->callbacks.on_connect) link->callbacks.on_connect(link, true, link->user);
    // A finished attempt no longer needs its reference. It is released after the callback so that
    // the link stays referenced while the host runs.
    DropAttempt(link);
    return;
  }
  ResetState(link, true);
}

// The host gets on_error first, then on_connect(false) or on_disconnect from ResetState. The cache
// goes with the connection and a reconnect does not restore it: rte_argus_set_link_config has to
// be called again for resends.
void OnTpError(rte_kltp_t*, int code, void* user) {
  auto* link = static_cast<rte_argus_t*>(user);
  if (!link || link->destroyed) return;
  ARGUS_LOG(link, 3, "Transport error %d", code);
  CacheDestroy(link);
  if (link->callbacks.on_error) link->callbacks.on_error(link, code, link->user);
  ResetState(link, link->state != RTE_ARGUS_CONNECTED);
}

uint32_t ReadU32(const char* data, size_t offset) {
  uint32_t value;
  // Copied because the bytes may start at an address that is not aligned for a 32-bit read.
  std::memcpy(&value, data + offset, 4);
  return value;
}

int OnTpData(rte_kltp_t*, const char* data, size_t size, void* user) {
  auto* link = static_cast<rte_argus_t*>(user);
  if (!link || link->destroyed) return -1;
  if (link->debug.enable && link->debug.drop_traffic) return -1;
  if (link->debug.enable && link->debug.fail_on_data) {
    // OnTpError empties the link's list, so the loop walks a copy.
    std::list<rte_kltp_t*> transports = link->transports;
    for (auto* t : transports) OnTpError(t, 1, link);
    return -1;
  }
  if (link->state == RTE_ARGUS_DISCONNECTING) {
    // Data that arrives during a disconnect ends it early. The posted DisconnectStep then finds
    // INIT, reports nothing more and releases its own reference, which is why none is dropped
    // here.
    ResetState(link, false);
    return -1;
  }
  if (!data || size == 0) return static_cast<int>(size);
  // Over a stream (kut, TCP, TLS) acknowledgements are 20-byte records cut anywhere: one whole record is taken per
  // call and the transport keeps the rest for the next. A datagram carries one acknowledgement.
  const bool stream = link->link_type <= kLinkTls;
  if (stream && size < kHeaderSize) return 0;
  // With 50 bytes on a stream, two calls take 20 each and a third returns 0 for the 10 that are
  // left.
  const size_t taken = stream ? kHeaderSize : size;
  if (taken < kMinAckSize || !link->callbacks.on_resp) return static_cast<int>(taken);
  uint32_t seq = ReadU32(data, 4);
  // With a resend cache, a number it does not hold was never sent or is already acknowledged.
  if (link->cache && link->cache->records.count(seq) == 0) return static_cast<int>(taken);
  // In whole seconds: a clock of 1700000005400 ms and a stamp of 1700000003 give 2.
  uint32_t rtt = static_cast<uint32_t>(NowMs() / 1000) - ReadU32(data, 8);
  // The record goes before the callback, which may send the same number again or replace the
  // cache.
  CacheErase(link, seq);
  link->callbacks.on_resp(link, 1, seq, rtt, link->user);
  return static_cast<int>(taken);
}

const rte_ap_client_callbacks_t kApCallbacks = {OnApNeedReinit, OnApTimeout, OnApPacket};

// Posted by the release of the last reference. Transports go first because ClearTransports still
// writes to the records of the cache.
void FreeLink(void* a, void*) {
  auto* link = static_cast<rte_argus_t*>(a);
  ClearTransports(link);
  CacheDestroy(link);
  delete link;
}

void DestroyApClient(void* a, void*) { rte_ap_client_destroy(static_cast<rte_ap_client_t*>(a)); }

// A disconnect while connecting: the access point or the edge may never answer, so the request is stopped or the
// edge transport ended, and this step ends the attempt unless something else has already.
void EndAttemptStep(void* a, void*) {
  auto* link = static_cast<rte_argus_t*>(a);
  if (link->state == RTE_ARGUS_DISCONNECTING) ResetState(link, true);
  rte_argus_deref(link);
}

// Second half of a disconnect from CONNECTED. INIT is set before the callback, so the host may
// connect again from inside on_disconnect.
void DisconnectStep(void* a, void*) {
  auto* link = static_cast<rte_argus_t*>(a);
  ClearTransports(link);
  if (link->state != RTE_ARGUS_INIT) {
    SetState(link, RTE_ARGUS_INIT);
    if (link->callbacks.on_disconnect) link->callbacks.on_disconnect(link, link->user);
  }
  if (link->disconnect_held) {
    link->disconnect_held = false;
    rte_argus_deref(link);
  }
}

}  // namespace

extern "C" {

// Returns null when an argument other than user is missing or the facility has no task_post, on
// which every later step depends. The caller owns the first reference and gives it back with
// rte_argus_destroy.
rte_argus_t* rte_argus_create(rte_ap_client_factory_t* ap_factory, rte_kltp_factory_t* transport_factory,
                              const rte_argus_callbacks_t* callbacks, const char* first_id, const char* second_id,
                              void* user) {
  if (!ap_factory || !transport_factory || !callbacks || !first_id || !second_id) return nullptr;
  rte_facility_delegate_t* table = rte_ap_client_factory_get_shim(ap_factory);
  if (!table || !table->task_post) return nullptr;
  auto* link = new rte_argus_t();
  link->table = table;
  link->first_id = first_id;
  link->second_id = second_id;
  link->transport_factory = transport_factory;
  link->ap = rte_ap_client_create(ap_factory, &kApCallbacks, first_id, second_id, link);
  if (!link->ap) {
    delete link;
    return nullptr;
  }
  rte_ap_client_set_request_strategy(link->ap, 3);
  link->callbacks = *callbacks;
  link->user = user;
  ARGUS_LOG(link, 0, "Set state to %s", kStateNames[RTE_ARGUS_INIT]);
  return link;
}

// A result of 0 means that the attempt was started or that one is running or done; the outcome
// comes through on_connect.
int rte_argus_connect(rte_argus_t* link, const rte_argus_connect_config_t* config) {
  if (!link || !link->ap) return -1;
  switch (link->state) {
    case RTE_ARGUS_FETCH_EDGE:
    case RTE_ARGUS_CONNECT_EDGE:
      ARGUS_LOG(link, 1, "Connect while still connecting");
      return 0;
    case RTE_ARGUS_CONNECTED:
      ARGUS_LOG(link, 3, "Connect while already connected");
      return 0;
    case RTE_ARGUS_DISCONNECTING:
      ARGUS_LOG(link, 3, "Connect while still disconnecting");
      return -1;
  }
  SetState(link, RTE_ARGUS_FETCH_EDGE);
  // Held until the attempt ends, so the posted step and the access point's answer find a live link
  // even if the host destroys its handle meanwhile.
  rte_argus_ref(link);
  link->attempt_held = true;
  // Everything is copied because the transport is created only when the edge list arrives, long
  // after the caller's configuration may be gone.
  link->area = config && config->area ? config->area : "";
  link->link_type = config ? config->link_type : 0;
  link->has_tls_server_name = config && config->tls_server_name;
  link->tls_server_name = link->has_tls_server_name ? config->tls_server_name : "";
  link->cert_names.clear();
  if (config && config->cert_names) {
    for (size_t i = 0; i < config->cert_count; ++i) {
      if (config->cert_names[i]) link->cert_names.emplace_back(config->cert_names[i]);
    }
  }
  link->ipv6 = config && config->ipv6;
  Post(link, FetchEdges, link, nullptr);
  return 0;
}

// The state changes at once, but on_disconnect follows from a posted step and not from inside this
// call.
int rte_argus_disconnect(rte_argus_t* link) {
  if (!link || !link->ap) return -1;
  switch (link->state) {
    case RTE_ARGUS_INIT:
      ARGUS_LOG(link, 1, "Disconnect while in idle state");
      return 0;
    case RTE_ARGUS_DISCONNECTING:
      ARGUS_LOG(link, 1, "Disconnect while still disconnecting");
      return 0;
    case RTE_ARGUS_CONNECTED:
      SetState(link, RTE_ARGUS_DISCONNECTING);
      rte_argus_ref(link);
      link->disconnect_held = true;
      Post(link, DisconnectStep, link, nullptr);
      return 0;
    default:
      if (link->state == RTE_ARGUS_FETCH_EDGE) rte_ap_client_stop_request(link->ap);
      SetState(link, RTE_ARGUS_DISCONNECTING);
      // A transport still joining its edge ends now: the host may destroy the transport factory right after this
      // call, and the transport's timers must not outlive it.
      ClearTransports(link);
      rte_argus_ref(link);
      Post(link, EndAttemptStep, link, nullptr);
      return 0;
  }
}

// on_disconnect can still arrive after this call, so the user pointer must stay valid until then.
void rte_argus_destroy(rte_argus_t* link) {
  if (!link) return;
  rte_argus_disconnect(link);
  rte_argus_deref(link);
}

void rte_argus_ref(rte_argus_t* link) {
  if (link) ++link->refs;
}

void rte_argus_deref(rte_argus_t* link) {
  if (!link || --link->refs > 0) return;
  if (link->ap) {
    rte_ap_client_t* ap = link->ap;
    link->ap = nullptr;
    // Posted because the last reference may be dropped inside one of the client's own callbacks.
    // It is posted ahead of FreeLink since the client has the link as its user pointer.
    Post(link, DestroyApClient, ap, nullptr);
  }
  // Transport callbacks that arrive before FreeLink has run see this flag and return.
  link->destroyed = true;
  Post(link, FreeLink, link, nullptr);
}

// A null entry keeps the callback already set, but the user pointer is replaced in any case, even
// by null.
void rte_argus_set_callback(rte_argus_t* link, const rte_argus_callbacks_t* callbacks, void* user) {
  if (!link || !callbacks) return;
  if (callbacks->on_connect) link->callbacks.on_connect = callbacks->on_connect;
  if (callbacks->on_disconnect) link->callbacks.on_disconnect = callbacks->on_disconnect;
  if (callbacks->on_resp) link->callbacks.on_resp = callbacks->on_resp;
  if (callbacks->on_error) link->callbacks.on_error = callbacks->on_error;
  link->user = user;
}

// A new setting starts with an empty cache: packets still waiting for an acknowledgement are no
// longer resent or reported. A null or disabled configuration turns resending off.
void rte_argus_set_link_config(rte_argus_t* link, const rte_argus_link_config_t* config) {
  if (!link) return;
  CacheDestroy(link);
  if (config && config->enable) CacheCreate(link, *config);
}

void rte_argus_set_debug_config(rte_argus_t* link, const rte_argus_debug_config_t* config) {
  if (!link) return;
  if (config) {
    link->debug = *config;
    // The address is later read as a C string, so the copied array is terminated here.
    link->debug.edge_address[sizeof(link->debug.edge_address) - 1] = 0;
  } else {
    link->debug = rte_argus_debug_config_t{};
  }
}

rte_facility_delegate_t* rte_argus_get_shim(rte_argus_t* link) { return link ? link->table : nullptr; }

// Returns -1 if the packet cannot be created, as when the link is not connected. A result of 0
// does not mean that the transport took the bytes.
int rte_argus_send(rte_argus_t* link, uint32_t type, uint32_t length_flag, uint32_t tag, uint32_t seq, uint32_t extra,
                   const void* payload, size_t size) {
  rte_argus_packet_t* packet = rte_argus_packet_create(link, type, length_flag, tag, seq, extra, size);
  if (!packet) return -1;
  if (size) std::memcpy(rte_argus_packet_get_payload(packet), payload, size);
  int result = rte_argus_send_packet(packet);
  rte_argus_packet_deref(packet);
  return result;
}

rte_argus_packet_t* rte_argus_packet_create(rte_argus_t* link, uint32_t type, uint32_t length_flag, uint32_t tag,
                                            uint32_t seq, uint32_t extra, size_t size) {
  if (!link || !link->ap || link->state != RTE_ARGUS_CONNECTED) return nullptr;
  bool has_length = type == 6 && length_flag == 1 && size != 0;
  size_t header = kHeaderSize + (has_length ? 2 : 0);
  // The total size is a 16-bit field, so the payload may have up to 65515 bytes, or 65513 with the
  // extra length field.
  if (header + size > 0xFFFF) {
    ARGUS_LOG(link, 3, "Packet of %zu payload bytes does not fit", size);
    return nullptr;
  }
  auto* packet = new rte_argus_packet_t();
  packet->link = link;
  packet->payload_offset = header;
  packet->payload_size = size;
  packet->wire.assign(header + size, 0);
  uint8_t* w = packet->wire.data();
  uint16_t total = static_cast<uint16_t>(header + size);
  std::memcpy(w, &total, 2);
  w[2] = static_cast<uint8_t>(type);
  // The low bit is set in all packets, which leaves seven bits for the tag: 5 is written as 11,
  // and 200 as 145 because its top bit is lost.
  w[3] = static_cast<uint8_t>((tag << 1) | 1);
  std::memcpy(w + 4, &seq, 4);
  std::memcpy(w + 12, &link->vid, 4);
  std::memcpy(w + 16, &extra, 4);
  if (has_length) {
    uint16_t length = static_cast<uint16_t>(size);
    std::memcpy(w + 20, &length, 2);
  }
  return packet;
}

void* rte_argus_packet_get_payload(rte_argus_packet_t* packet) {
  return packet ? packet->wire.data() + packet->payload_offset : nullptr;
}

size_t rte_argus_packet_get_payload_size(rte_argus_packet_t* packet) { return packet ? packet->payload_size : 0; }

int rte_argus_send_packet(rte_argus_packet_t* packet) {
  if (!packet || !packet->link || packet->wire.empty()) return -1;
  rte_argus_t* link = packet->link;
  uint32_t seconds = static_cast<uint32_t>(NowMs() / 1000);
  // Stamped at sending and not at creation, so time that a packet spends waiting with the caller
  // does not count.
  std::memcpy(packet->wire.data() + 8, &seconds, 4);
  const uint64_t queued_until = LinkSend(link, packet->wire.data(), packet->wire.size());
  if (link->cache) {
    uint32_t seq;
    std::memcpy(&seq, packet->wire.data() + 4, 4);
    // Stored even when the transport refused the write: the position is then 0, and the next due
    // tick sends the packet again.
    CacheSet(link, packet, seq, queued_until);
  }
  return 0;
}

void rte_argus_packet_ref(rte_argus_packet_t* packet) {
  if (packet) ++packet->refs;
}

void rte_argus_packet_deref(rte_argus_packet_t* packet) {
  if (packet && --packet->refs == 0) delete packet;
}

void rte_argus_packet_destroy(rte_argus_packet_t* packet) { rte_argus_packet_deref(packet); }

// Affects every link at once, so set it before links are in use. Null brings back the platform
// clock.
void rte_argus_set_clock(int64_t (*now_ms)(void)) { g_clock = now_ms; }

}  // extern "C"

/*
 * Wires several loopback peers into one push service and drives them from a single thread. start()
 * brings up the REST and message-sync peers first, because the server list is built from their
 * port numbers, then hands that list to the resolver and the engine-side peers. The thread in
 * run() watches the message-sync peer for provision frames; each one counts as a login, tops up
 * the queued REST answers and schedules a push and, if asked for, a cut. stop() joins that thread
 * before it stops the peers the thread uses.
 */
#include "testing/push_test_service.h"

#include <algorithm>
#include <deque>

#include "protocol/generated/messagebody.pb.h"
#include "engine/rtc_core/zeb_client.h"
#include "protocol/uid.h"

namespace quorvix::test {

namespace {

MSyncTestServer::Options msyncOptions(const PushTestService::Options& options, const TestCertificates* certs) {
  MSyncTestServer::Options o;
  o.lifetime = options.lifetime;
  o.tls = options.tls;
  o.certs = certs;
  return o;
}

// The message-sync certificate must name the chat domain, the host the client checks.
const TestCertificates* makeCertificates(bool tls, TestCertificates& certs) {
  // Null means either that TLS is off or that no certificate could be made; start() tells the two
  // apart by the tls option and the CA text.
  if (!tls) return nullptr;
  return makeTestCertificates(certs, protocol::kDefaultChatDomain) ? &certs : nullptr;
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

PushTestService::PushTestService() : PushTestService(Options()) {}

// The initialisers run in declaration order: options_, certs_, msync_, rest_. The call inside
// msync_'s initialiser fills certs_, so rest_ finds it filled; moving certs_ below msync_ in the
// class would break this.
PushTestService::PushTestService(Options options)
    : options_(std::move(options)),
      msync_(msyncOptions(options_, makeCertificates(options_.tls, certs_))),
      rest_(options_.tls ? testing::RestTestServer::Mode::Https : testing::RestTestServer::Mode::Http,
            options_.tls ? &certs_ : nullptr) {
  rest_.setKeepAlive(true);
}

PushTestService::~PushTestService() { stop(); }

std::string PushTestService::tokenPath() const {
  std::string key = options_.appKey;
  // The app key becomes two path segments: "demo#app" gives "/demo/app/token". Only the first '#'
  // is replaced.
  const size_t hash = key.find('#');
  if (hash != std::string::npos) key[hash] = '/';
  return "/" + key + "/token";
}

// Dropping the 6 characters of "/token" leaves the app's base path, so "/demo/app/token" turns
// into "/demo/app/push/report". serveUserSettings() cuts the path the same way.
std::string PushTestService::reportPath() const { return tokenPath().substr(0, tokenPath().size() - 6) + "/push/report"; }

std::string PushTestService::serverList() const {
  const std::string imChain = options_.edge ? ",\"chainId\":\"" + std::to_string(kChatChain) + "\"" : "";
  const std::string restChain = options_.edge ? ",\"chainId\":\"" + std::to_string(kRestChain) + "\"" : "";
  auto imHost = [&](const char* priority) {
    return "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(msync_.port()) + "\",\"protocol\":\"" +
           (options_.tls ? "tls" : "tcp") + "\",\"priority\":\"" + priority + "\"" + imChain + "}";
  };
  // The backup entry repeats the same port and differs only in its priority, "2" instead of "1".
  const std::string im =
      "{\"hosts\":[" + imHost("1") + (options_.backupChatHost ? "," + imHost("2") : std::string()) + "]}";
  const std::string rest = "{\"hosts\":[{\"domain\":\"127.0.0.1\",\"ip\":\"127.0.0.1\",\"port\":\"" +
                           std::to_string(rest_.port()) + "\",\"protocol\":\"" + (options_.tls ? "https" : "http") +
                           "\",\"priority\":\"1\"" + restChain + "}]}";
  const std::string zeb = options_.edge ? std::string("\"enableZeb\":true,\"zebAppId\":\"") + kZebAppId + "\","
                                        : std::string("\"enableZeb\":false,");
  // A list always names "msync-im"; with TLS the "msync-im-tls" hosts replace its hosts.
  return "{" + zeb + "\"msync-im\":" + im + (options_.tls ? ",\"msync-im-tls\":" + im : "") + ",\"rest\":" + rest +
         "}";
}

void PushTestService::serveUserSettings(const std::string& user) {
  rest_.enqueue(tokenPath().substr(0, tokenPath().size() - 6) + "/users/" + user, 200,
                "{\"entities\":[{\"username\":\"" + jsonEscape(user) +
                    "\",\"notification_display_style\":1,\"notification_no_disturbing\":false}]}");
}

std::vector<uint16_t> PushTestService::edgeUpstreamPorts() const {
  return edge_ ? edge_->upstream_ports() : std::vector<uint16_t>();
}

std::vector<std::string> PushTestService::reports() const {
  std::vector<std::string> out;
  for (const auto& r : rest_.received()) {
    if (r.rawPath == reportPath()) out.push_back(r.body);
  }
  return out;
}

// Each round queues one server list, one token and two report answers, so the refill(8) in start()
// lays in 8 lists, 8 tokens and 16 report answers. The list is built anew each time and needs the
// peers' ports, so call this only after both have started.
void PushTestService::refill(int count) {
  for (int i = 0; i < count; ++i) {
    rest_.enqueue(kServerListPath, 200, serverList());
    rest_.enqueue(tokenPath(), 200, "{\"access_token\":\"loopback-token\",\"expires_in\":3600}");
    // An arrival and a click per login.
    rest_.enqueue(reportPath(), 200, "{}");
    rest_.enqueue(reportPath(), 200, "{}");
  }
}

bool PushTestService::start() {
  if (started_) return true;
  if (options_.tls && certs_.caCertPem.empty()) return false;
  // From here each failure stops what was already started, in reverse order. stop() would not do
  // it, since it returns at once while started_ is false.
  if (!rest_.start()) return false;
  if (!msync_.start()) {
    rest_.stop();
    return false;
  }
  resolver_.setReply(testing::TcpResolverPeer::replyFor(serverList()));
  if (!resolver_.start()) {
    msync_.stop();
    rest_.stop();
    return false;
  }
  if (!startEngineSide()) {
    resolver_.stop();
    msync_.stop();
    rest_.stop();
    return false;
  }
  // Each login takes one list and one token; every login seen adds another pair.
  refill(8);
  started_ = true;
  // Cleared before the thread exists, so no lock is needed, and a start after a stop does not end
  // the new thread at its first check.
  stopping_ = false;
  pusher_ = std::thread([this] { run(); });
  return true;
}

void PushTestService::stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The thread pushes through msync_ and refills rest_, so it must have ended before either is
  // stopped. The wait is short because run() checks stopping_ about every 100 ms.
  if (pusher_.joinable()) pusher_.join();
  resolver_.stop();
  msync_.stop();
  rest_.stop();
  ap_.reset();
  reportEdge_.reset();
  edge_.reset();
  started_ = false;
}

// Needs msync_ and rest_ running, as their ports go into the list and the edge's chains. On
// failure it drops the peers it made, so start() has only its own three to stop.
bool PushTestService::startEngineSide() {
  using kelto::testing::AccessPointPeer;
  using kelto::testing::ReportEdgePeer;
  ap_ = std::make_unique<AccessPointPeer>(AccessPointPeer::Tcp::kTls, false);
  reportEdge_ = std::make_unique<ReportEdgePeer>(ReportEdgePeer::Tcp::kPlain, false);
  if (!ap_->serve_kut() || !reportEdge_->serve_kut()) {
    ap_.reset();
    reportEdge_.reset();
    return false;
  }
  ap_->set_configuration(serverList(), "0", "");
  ap_->set_report_edge(reportEdge_->port());
  if (!options_.edge) return true;
  edge_ = std::make_unique<kelto::testing::EdgePeer>();
  if (!edge_->ok()) {
    ap_.reset();
    reportEdge_.reset();
    edge_.reset();
    return false;
  }
  edge_->set_chain(kChatChain, chatHost(), static_cast<uint16_t>(msync_.port()));
  edge_->set_chain(kRestChain, chatHost(), static_cast<uint16_t>(rest_.port()));
  // Done last, when the edge has its port and both chains lead to a running peer.
  ap_->set_edge_list(kelto::zeb::ZebClient::kEdgeServiceId, {AccessPointPeer::LoopbackEdge(edge_->port())});
  return true;
}

// Builds a one-message page. The id also shapes the other fields: 5001 gives timestamp
// 1700000005001 and task id "loopback-5001", so pushes can be told apart in the reports.
pb::CommSyncDL PushTestService::commandPage(uint64_t id) const {
  pb::MessageBody body;
  body.set_type(pb::MessageBody::CHAT);
  body.mutable_from()->set_name("admin");
  pb::MessageBody::Content* content = body.add_contents();
  content->set_type(pb::MessageBody_Content::COMMAND);
  content->set_action(kCommandAction);
  pb::KeyValue* notification = body.add_ext();
  notification->set_key("qx_notification");
  notification->set_type(pb::KeyValue::JSON_STRING);
  notification->set_string_value("{\"title\":\"" + jsonEscape(options_.notificationTitle) + "\",\"content\":\"" +
                                 jsonEscape(options_.notificationContent) + "\"}");
  pb::KeyValue* report = body.add_ext();
  report->set_key("report");
  report->set_type(pb::KeyValue::JSON_STRING);
  report->set_string_value("{\"task_id\":\"loopback-" + std::to_string(id) + "\"}");

  pb::CommSyncDL page;
  pb::Meta* meta = page.add_metas();
  meta->set_id(id);
  meta->set_ns(pb::Meta::CHAT);
  meta->mutable_from()->set_name("admin");
  meta->set_timestamp(1700000000000ull + id);
  // The body travels as serialized bytes inside the meta, so it must be complete by now; later
  // changes to it would not be sent.
  meta->set_payload(body.SerializeAsString());
  page.set_is_last(true);
  return page;
}

void PushTestService::run() {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLook{100};
  size_t from = 0;
  uint64_t nextId = 5001;
  // Due pushes and cuts, each at its own time after the login that asked for it.
  std::deque<Clock::time_point> pushes;
  std::deque<Clock::time_point> cuts;
  auto isProvision = [](const ReceivedFrame& f) { return f.command() == pb::MSync::PROVISION; };
  for (;;) {
    const Clock::time_point now = Clock::now();
    while (!pushes.empty() && pushes.front() <= now) {
      pushes.pop_front();
      // Counted before it is sent: whoever sees its effect sees it counted.
      ++pushes_;
      msync_.pushSyncPage(commandPage(nextId++));
    }
    // Cuts come after pushes in a pass, so when both are due the page is sent before the link is
    // closed.
    while (!cuts.empty() && cuts.front() <= now) {
      cuts.pop_front();
      ++cuts_;
      msync_.injectFault(Fault::kClose);
    }
    // Sleep until the nearest due time, but at most 100 ms. With a push due in 300 ms the loop
    // wakes about three times, checking stopping_ at each pass.
    Clock::time_point next = now + kLook;
    if (!pushes.empty()) next = std::min(next, pushes.front());
    if (!cuts.empty()) next = std::min(next, cuts.front());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    // A due time may have passed since now was read, which would make the wait negative, hence the
    // floor of 0. A negative index means no login came in that time.
    const int index = msync_.waitForFrame(isProvision, std::max(wait, std::chrono::milliseconds(0)), from);
    if (index < 0) continue;
    // Start the next search behind this frame, or the same login would be counted again.
    from = static_cast<size_t>(index) + 1;
    ++logins_;
    refill(1);
    const Clock::time_point seen = Clock::now();
    if (options_.pushCommand) pushes.push_back(seen + options_.pushDelay);
    if (options_.cutAfterLogin.count() > 0) cuts.push_back(seen + options_.cutAfterLogin);
  }
}

}  // namespace quorvix::test

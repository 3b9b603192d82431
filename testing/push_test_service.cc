#include "testing/push_test_service.h"

#include "protocol/generated/messagebody.pb.h"

namespace quorvix::test {

namespace {

MSyncTestServer::Options msyncOptions(const PushTestService::Options& options) {
  MSyncTestServer::Options o;
  o.lifetime = options.lifetime;
  return o;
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

PushTestService::PushTestService(Options options) : options_(std::move(options)), msync_(msyncOptions(options_)) {
  rest_.setKeepAlive(true);
}

PushTestService::~PushTestService() { stop(); }

std::string PushTestService::tokenPath() const {
  std::string key = options_.appKey;
  const size_t hash = key.find('#');
  if (hash != std::string::npos) key[hash] = '/';
  return "/" + key + "/token";
}

std::string PushTestService::serverList() const {
  return "{\"msync-im\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(msync_.port()) +
         "\",\"protocol\":\"tcp\",\"priority\":\"1\"}]},\"rest\":{\"hosts\":[{\"ip\":\"127.0.0.1\",\"port\":\"" +
         std::to_string(rest_.port()) + "\",\"protocol\":\"http\",\"priority\":\"1\"}]}}";
}

void PushTestService::refill(int count) {
  for (int i = 0; i < count; ++i) {
    rest_.enqueue(kServerListPath, 200, serverList());
    rest_.enqueue(tokenPath(), 200, "{\"access_token\":\"loopback-token\",\"expires_in\":3600}");
  }
}

bool PushTestService::start() {
  if (started_) return true;
  if (!rest_.start()) return false;
  if (!msync_.start()) {
    rest_.stop();
    return false;
  }
  ap_ = std::make_unique<kelto::testing::AccessPointPeer>(kelto::testing::AccessPointPeer::Tcp::kTls, false);
  ap_->set_configuration(serverList(), "0", "");
  // Each login takes one list and one token; every login seen adds another pair.
  refill(8);
  started_ = true;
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
  stopCv_.notify_all();
  if (pusher_.joinable()) pusher_.join();
  msync_.stop();
  rest_.stop();
  ap_.reset();
  started_ = false;
}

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
  meta->set_payload(body.SerializeAsString());
  page.set_is_last(true);
  return page;
}

void PushTestService::run() {
  size_t from = 0;
  uint64_t nextId = 5001;
  auto isProvision = [](const ReceivedFrame& f) { return f.command() == pb::MSync::PROVISION; };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    const int index = msync_.waitForFrame(isProvision, std::chrono::milliseconds(100), from);
    if (index < 0) continue;
    from = static_cast<size_t>(index) + 1;
    ++logins_;
    refill(1);
    if (!options_.pushCommand) continue;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopCv_.wait_for(lock, options_.pushDelay, [this] { return stopping_; })) return;
    }
    msync_.pushSyncPage(commandPage(nextId++));
    ++pushes_;
  }
}

}  // namespace quorvix::test

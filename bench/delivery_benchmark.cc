// End-to-end delivery at the client's default options: the loopback push service runs in a
// child process and pushes command messages of 256 bytes, one per frame, each stamped with the
// monotonic time it was sent; the whole core client counts them at a chat-manager listener.
// Beside it, in the same run, the same counts go from a libmosquitto publisher in the same child
// through a local mosquitto broker to a QoS 1 subscriber. Bursts give messages per second; paced
// sends give the latency from stamp to listener. peak_rss_mb is this process's peak: run the two
// sides apart (--benchmark_filter=Qx or =Mqtt) to compare it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/full_client.h"
#include "bench/mqtt_reference.h"
#include "protocol/generated/messagebody.pb.h"
#include "protocol/generated/msync.pb.h"
#include "src/only_push/qxjsonstring.h"
#include "src/only_push/qxmessage.h"
#include "testing/push_test_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessageBytes = 256;
constexpr const char* kTopic = "qx/delivery";
constexpr const char* kStampKey = "sent_ns";

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One command message in one sync page: a meta whose payload is kMessageBytes long.
quorvix::pb::CommSyncDL commandPage(uint64_t id, int64_t stampNs) {
  quorvix::pb::MessageBody body;
  body.set_type(quorvix::pb::MessageBody::CHAT);
  body.mutable_from()->set_name("admin");
  quorvix::pb::MessageBody::Content* content = body.add_contents();
  content->set_type(quorvix::pb::MessageBody_Content::COMMAND);
  content->set_action("qx_bench");
  quorvix::pb::KeyValue* stamp = body.add_ext();
  stamp->set_key(kStampKey);
  stamp->set_type(quorvix::pb::KeyValue::STRING);
  stamp->set_string_value(std::to_string(stampNs));
  quorvix::pb::KeyValue* pad = body.add_ext();
  pad->set_key("pad");
  pad->set_type(quorvix::pb::KeyValue::STRING);
  const size_t used = body.ByteSizeLong() + 2;
  pad->set_string_value(std::string(used < kMessageBytes ? kMessageBytes - used : 0, 'p'));

  quorvix::pb::CommSyncDL page;
  quorvix::pb::Meta* meta = page.add_metas();
  meta->set_id(id);
  meta->set_ns(quorvix::pb::Meta::CHAT);
  meta->mutable_from()->set_name("admin");
  meta->set_timestamp(1700000000000ull + id);
  meta->set_payload(body.SerializeAsString());
  page.set_is_last(true);
  return page;
}

// ---- the child: push service and MQTT publisher, driven by lines on a pipe ----

void waitGap(Clock::time_point& next, int gapUs) {
  if (gapUs <= 0) return;
  next += std::chrono::microseconds(gapUs);
  while (Clock::now() < next) {
  }
}

void publishMqtt(int port, int count, int gapUs) {
  std::atomic<int> acked{0};
  struct mosquitto* m = mosquitto_new("qx-delivery-pub", true, &acked);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_publish_callback_set(m, [](struct mosquitto*, void* self, int) { ++*static_cast<std::atomic<int>*>(self); });
  // The library's default in-flight window, as an application would publish.
  if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m);
    return;
  }
  std::string payload(kMessageBytes, 'm');
  Clock::time_point next = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int64_t stamp = nowNs();
    std::memcpy(&payload[0], &stamp, sizeof stamp);
    mosquitto_publish(m, nullptr, kTopic, static_cast<int>(payload.size()), payload.data(), 1, false);
    waitGap(next, gapUs);
  }
  // Every message acknowledged by the broker before the link goes.
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (acked.load() < count && Clock::now() < deadline) std::this_thread::yield();
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
}

void runPusher(FILE* commands, FILE* replies) {
  quorvix::test::PushTestService::Options options;
  options.pushCommand = false;
  options.lifetime = std::chrono::hours(1);
  quorvix::test::PushTestService service(options);
  if (!service.start()) _exit(1);
  std::fprintf(replies, "%s\n", service.serverListUrl().c_str());
  std::fflush(replies);
  mosquitto_lib_init();
  uint64_t nextId = 1;
  char line[256];
  while (std::fgets(line, sizeof line, commands)) {
    char kind[16] = "";
    int count = 0, gapUs = 0, port = 0;
    if (std::sscanf(line, "%15s %d %d %d", kind, &count, &gapUs, &port) < 3) break;
    if (std::strcmp(kind, "qx") == 0) {
      Clock::time_point next = Clock::now();
      for (int i = 0; i < count; ++i) {
        service.msync().pushSyncPage(commandPage(nextId++, nowNs()));
        waitGap(next, gapUs);
      }
    } else if (std::strcmp(kind, "mqtt") == 0) {
      publishMqtt(port, count, gapUs);
    }
    std::fprintf(replies, "done\n");
    std::fflush(replies);
  }
  service.stop();
  _exit(0);
}

class Pusher {
 public:
  static Pusher& get() {
    static Pusher p;
    return p;
  }
  // Forked before any thread of this process exists.
  void start() {
    // Close-on-exec, so a broker started later does not hold the child's command pipe open.
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      runPusher(fdopen(down[0], "r"), fdopen(up[1], "w"));
    }
    close(down[0]);
    close(up[1]);
    commands_ = fdopen(down[1], "w");
    replies_ = fdopen(up[0], "r");
    char line[512];
    if (std::fgets(line, sizeof line, replies_)) {
      serverListUrl_ = line;
      serverListUrl_.erase(serverListUrl_.find_last_not_of('\n') + 1);
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    std::fclose(commands_);
    waitpid(pid_, nullptr, 0);
    std::fclose(replies_);
    pid_ = -1;
  }
  // Asks the child to send `count` messages `gapUs` apart; returns without waiting.
  void send(const char* kind, int count, int gapUs, int port = 0) {
    std::fprintf(commands_, "%s %d %d %d\n", kind, count, gapUs, port);
    std::fflush(commands_);
  }
  void awaitDone() {
    char line[64];
    if (!std::fgets(line, sizeof line, replies_)) serverListUrl_.clear();
  }
  const std::string& serverListUrl() const { return serverListUrl_; }

 private:
  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* replies_ = nullptr;
  std::string serverListUrl_;
};

// ---- the receiving side ----

// Counts received messages and keeps each one's latency from its stamp.
class Arrivals {
 public:
  void reset(int expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = expected;
    count_ = 0;
    latenciesUs_.clear();
    latenciesUs_.reserve(static_cast<size_t>(expected));
  }
  void arrived(int64_t stampNs) {
    const int64_t now = nowNs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (stampNs > 0) latenciesUs_.push_back(static_cast<double>(now - stampNs) / 1000.0);
    if (++count_ >= expected_) done_.notify_all();
  }
  bool awaitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::minutes(3), [&] { return count_ >= expected_; });
  }
  std::vector<double> latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latenciesUs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int expected_ = 0;
  int count_ = 0;
  std::vector<double> latenciesUs_;
};

class CommandCounter : public quorvix::QXChatManagerListener {
 public:
  explicit CommandCounter(Arrivals& arrivals) : arrivals_(arrivals) {}
  void onReceivePrivateMessages(const MessageList& messages) override {
    for (const auto& message : messages) {
      std::string stamp;
      if (message && message->getAttribute(kStampKey, stamp)) arrivals_.arrived(std::atoll(stamp.c_str()));
    }
  }

 private:
  Arrivals& arrivals_;
};

Arrivals& qxArrivals() {
  static Arrivals a;
  return a;
}

// The client logs in once and stays for the whole run.
benchref::FullClient* qxClient(benchmark::State& state) {
  static CommandCounter counter(qxArrivals());
  static benchref::FullClient* client = [] {
    auto* c = new benchref::FullClient("demo#app", Pusher::get().serverListUrl(), &counter);
    if (c->login("alice") != 0) {
      delete c;
      return static_cast<benchref::FullClient*>(nullptr);
    }
    return c;
  }();
  if (!client) state.SkipWithError("client login failed");
  return client;
}

void reportPeakRss(benchmark::State& state) {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double processCpuUs() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs one round of `count` messages `gapUs` apart through `kind` and times it to the last arrival.
void runRounds(benchmark::State& state, Arrivals& arrivals, const char* kind, int gapUs, int port) {
  const int count = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  const double cpuBefore = processCpuUs();
  for (auto _ : state) {
    arrivals.reset(count);
    const auto start = Clock::now();
    Pusher::get().send(kind, count, gapUs, port);
    const bool all = arrivals.awaitAll();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Pusher::get().awaitDone();
    if (!all) {
      state.SkipWithError("messages lost");
      return;
    }
    std::vector<double> round = arrivals.latencies();
    latencies.insert(latencies.end(), round.begin(), round.end());
  }
  state.SetItemsProcessed(state.iterations() * count);
  // This process's CPU per message: the receiving client only (the senders run in the child).
  state.counters["cpu_us_per_msg"] =
      (processCpuUs() - cpuBefore) / static_cast<double>(std::max<int64_t>(1, state.iterations() * count));
  if (gapUs > 0) benchref::reportPercentiles(state, latencies, "us");
  reportPeakRss(state);
}

void BM_QxBurst(benchmark::State& state) {
  if (!qxClient(state)) return;
  runRounds(state, qxArrivals(), "qx", 0, 0);
}
BENCHMARK(BM_QxBurst)->Arg(20000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QxPaced(benchmark::State& state) {
  if (!qxClient(state)) return;
  runRounds(state, qxArrivals(), "qx", 1000, 0);
}
BENCHMARK(BM_QxPaced)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A QoS 1 subscriber with its own network thread, connected once for the run.
struct MqttSubscriber {
  MqttSubscriber() : client("qx-delivery-sub") {
    client.onMessage = [this](const struct mosquitto_message& message) {
      int64_t stamp = 0;
      if (message.payloadlen >= static_cast<int>(sizeof stamp)) std::memcpy(&stamp, message.payload, sizeof stamp);
      arrivals.arrived(stamp);
    };
    ok = benchref::connectAndWait(client) && benchref::subscribeAndWait(client, kTopic, 1) &&
         mosquitto_loop_start(client.m) == MOSQ_ERR_SUCCESS;
  }
  Arrivals arrivals;
  benchref::MqttClient client;
  bool ok = false;
};

MqttSubscriber* mqttSubscriber(benchmark::State& state) {
  if (!benchref::mqttReady(state)) return nullptr;
  static MqttSubscriber* sub = new MqttSubscriber;
  if (!sub->ok) {
    state.SkipWithError("MQTT subscriber set-up failed");
    return nullptr;
  }
  return sub;
}

void BM_MqttBurst(benchmark::State& state) {
  MqttSubscriber* sub = mqttSubscriber(state);
  if (!sub) return;
  runRounds(state, sub->arrivals, "mqtt", 0, benchref::Broker::get().port());
}
BENCHMARK(BM_MqttBurst)->Arg(20000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MqttPaced(benchmark::State& state) {
  MqttSubscriber* sub = mqttSubscriber(state);
  if (!sub) return;
  runRounds(state, sub->arrivals, "mqtt", 1000, benchref::Broker::get().port());
}
BENCHMARK(BM_MqttPaced)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Pusher::get().start();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Pusher::get().stop();
  return 0;
}

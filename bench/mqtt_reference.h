// The MQTT reference of the benchmarks: a mosquitto broker started on a loopback port as a
// child process, and a libmosquitto client driven by its own loop calls.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace benchref {

// Supplies benchmarks with a local MQTT broker and a client to measure against. mqttReady comes
// first: it initialises the library and starts the broker, so that neither falls into a timed
// section. Then an MqttClient goes through connectAndWait and, if needed, subscribeAndWait, which
// run the network loop on the calling thread until a callback sets the awaited flag. Samples
// collected by the caller end in reportPercentiles.
inline bool mosquittoLibReady() {
  static const bool ok = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  return ok;
}

// A mosquitto broker on 127.0.0.1, started on first use and stopped at exit.
class Broker {
 public:
  // The static is built once, so a failed start is remembered too: port() stays -1 and later calls
  // do not try again.
  static Broker& get() {
    static Broker b;
    return b;
  }
  int port() const { return port_; }
  ~Broker() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure that it has ended before its configuration is
      // deleted.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      // The file has to go first, since rmdir removes only an empty directory.
      std::remove((dir_ + "/mosquitto.conf").c_str());
      rmdir(dir_.c_str());
    }
  }

 private:
  // Each early return leaves port_ at -1, which mqttReady reports as a failed start. Whatever was
  // already created is recorded in dir_ and pid_, so the destructor still cleans it up.
  Broker() {
    const char* binary = "/usr/sbin/mosquitto";
    if (access(binary, X_OK) != 0) return;
    char tmpl[] = "/tmp/qx-mqtt-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const int port = freePort();
    if (port <= 0) return;
    const std::string conf = dir_ + "/mosquitto.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        << "set_tcp_nodelay true\n"
                        // a QoS 1 burst is queued whole for a subscriber, not cut at the default 1000
                        << "max_queued_messages 0\n"
                        << "log_dest none\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl(binary, "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit keeps the child from running the parent's exit handlers
      // and static destructors.
      _exit(127);
    }
    if (pid_ < 0) return;
    // Up to 100 tries with 50 ms between them, about 5 seconds. port_ is set only once the broker
    // accepts a connection; if it never does, pid_ still lets the destructor stop it.
    for (int i = 0; i < 100; ++i) {
      if (canConnect(port)) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, so bind lets the system pick a free port and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  static bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  int port_ = -1;
  std::string dir_;
};

struct MqttClient {
  struct mosquitto* m = nullptr;
  // Set by the callbacks and never cleared, so each new connection to be waited for needs a new
  // client.
  std::atomic<bool> connected{false};
  std::atomic<bool> subscribed{false};
  int64_t received = 0;
  // Called with every message received, on the thread that runs the loop.
  std::function<void(const struct mosquitto_message&)> onMessage;

  explicit MqttClient(const std::string& id) {
    // The callbacks get `this` back as their user pointer, so the object must stay at its address
    // while the handle lives.
    m = mosquitto_new(id.c_str(), true, this);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, [](struct mosquitto*, void* self, int rc) {
      // A refused connection leaves the flag false, and the waiting loop ends by an error or its
      // deadline.
      if (rc == 0) static_cast<MqttClient*>(self)->connected = true;
    });
    mosquitto_subscribe_callback_set(m, [](struct mosquitto*, void* self, int, int, const int*) {
      static_cast<MqttClient*>(self)->subscribed = true;
    });
    mosquitto_message_callback_set(m, [](struct mosquitto*, void* self, const struct mosquitto_message* message) {
      auto* client = static_cast<MqttClient*>(self);
      ++client->received;
      if (client->onMessage) client->onMessage(*message);
    });
  }
  ~MqttClient() {
    if (m) mosquitto_destroy(m);
  }
  bool loopUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before any network work, so one that already holds returns true at
    // once. Each turn waits at most 10 ms for traffic, and any loop error ends the wait.
    while (!done()) {
      if (mosquitto_loop(m, 10, 1) != MOSQ_ERR_SUCCESS) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
};

// Connects and loops until the broker's CONNACK has been handled.
inline bool connectAndWait(MqttClient& client) {
  return mosquitto_connect(client.m, "127.0.0.1", Broker::get().port(), 30) == MOSQ_ERR_SUCCESS &&
         client.loopUntil([&] { return client.connected.load(); });
}

// Subscribes at `qos` and loops until the broker's SUBACK has been handled.
inline bool subscribeAndWait(MqttClient& client, const char* topic, int qos) {
  return mosquitto_subscribe(client.m, nullptr, topic, qos) == MOSQ_ERR_SUCCESS &&
         client.loopUntil([&] { return client.subscribed.load(); });
}

// Median, tail and largest of samples, in the unit they were taken in.
inline void reportPercentiles(benchmark::State& state, std::vector<double> samples, const char* unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[std::string("p50_") + unit] = samples[samples.size() / 2];
  state.counters[std::string("p90_") + unit] = samples[samples.size() * 9 / 10];
  state.counters[std::string("p99_") + unit] = samples[samples.size() * 99 / 100];
  state.counters[std::string("max_") + unit] = samples.back();
}

// On false the run is already marked as skipped, and the caller must return without entering its
// loop.
inline bool mqttReady(benchmark::State& state) {
  if (!mosquittoLibReady()) {
    state.SkipWithError("libmosquitto did not initialise");
    return false;
  }
  if (Broker::get().port() <= 0) {
    state.SkipWithError("mosquitto broker did not start");
    return false;
  }
  return true;
}

}  // namespace benchref

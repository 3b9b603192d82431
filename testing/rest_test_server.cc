#include "testing/rest_test_server.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testing/test_certs.h"

namespace quorvix {
namespace testing {

namespace {

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t pos = 1;
  if (path.empty() || path[0] != '/') return segments;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    segments.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return segments;
}

// A request sent through an HTTP proxy names the origin in its target (absolute form); it is served by the
// path and query that follow the authority.
std::string originForm(const std::string& target) {
  const std::size_t scheme = target.find("://");
  if (target.empty() || target[0] == '/' || scheme == std::string::npos) return target;
  const std::size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string::npos) return "/";
  return target[path] == '/' ? target.substr(path) : "/" + target.substr(path);
}

// True when method and path form one of the served REST routes.
bool isServedRoute(const std::string& method, const std::string& path) {
  std::vector<std::string> s = splitPath(path);
  // Server-list documents: GET of any path ending in /server.json.
  if (method == "GET" && !s.empty() && s.back() == "server.json") return true;
  // Files such as notification pictures: GET /files/{name}, the name possibly empty.
  if (method == "GET" && s.size() == 2 && s[0] == "files") return true;
  for (const std::string& part : s) {
    if (part.empty()) return false;
  }
  // Log bundle upload and its record.
  if (method == "POST" && (path == "/quorvix/logger/chatfiles" || path == "/quorvix/logger/devicelogs")) return true;
  if (s.size() == 3) {
    if (method == "POST" && s[2] == "users") return true;  // account creation
    return (method == "POST" && s[2] == "token") || (method == "GET" && s[2] == "security");
  }
  if ((s.size() == 5 || s.size() == 6) && s[2] == "users") {
    if (s.size() == 5 && method == "GET" && s[4] == "resources") return true;
    if (method == "DELETE" && s[4] == "disconnect") return true;
  }
  // Push settings: the user entity and the notification paths below it.
  bool readOrWrite = method == "GET" || method == "PUT";
  if (s.size() == 4 && s[2] == "users" && readOrWrite) return true;
  if (s.size() >= 5 && s.size() <= 7 && s[2] == "users" && s[4] == "notification" && readOrWrite) return true;
  if (s.size() == 4 && s[2] == "push" && s[3] == "report" && method == "POST") return true;
  return false;
}

}  // namespace

std::string RestTestServer::Received::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

bool RestTestServer::Received::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// A server whose listening socket can be closed whatever state it reached: the library's own stop()
// does nothing until the listening loop has begun, and a loop that begins later blocks in accept().
template <class Base>
class ClosableServer : public Base {
 public:
  using Base::Base;
  // Closes the listening socket once; a listening loop ends on it, a loop not yet begun ends at once.
  void closeListener() {
    const socket_t sock = this->svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
};

struct RestTestServer::Impl {
  Mode mode = Mode::Http;
  const test::TestCertificates* certs = nullptr;
  bool keepAlive = false;
  std::unique_ptr<httplib::Server> server;
  std::function<void()> closeListener;
  std::thread thread;
  int port = -1;

  mutable std::mutex mutex;
  // Told of every change of the flags below.
  std::condition_variable stopCv;
  bool stopping = false;  // set once the listening socket is closed
  bool holdUntilStop = false;
  bool begun = false;  // the listening thread runs
  uint64_t releases = 0;  // releaseHeld() calls so far
  std::map<std::string, std::deque<Answer>> scripts;
  std::vector<Received> received;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Received rec;
    rec.method = req.method;
    rec.rawPath = originForm(req.target);
    if (rec.rawPath != req.target) rec.absoluteTarget = req.target;
    for (const auto& h : req.headers) rec.headers.emplace_back(h.first, h.second);
    rec.body = req.body;
    rec.clientPort = req.remote_port;
    for (const auto& f : req.files) rec.parts.push_back(Part{f.second.name, f.second.filename, f.second.content_type, f.second.content});

    std::string path = rec.rawPath.substr(0, rec.rawPath.find('?'));
    Answer answer;
    bool scripted = false;
    uint64_t releasesBefore = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(rec);
      // Taken with the record: a release after the request shows is this answer's.
      releasesBefore = releases;
      if (isServedRoute(req.method, path)) {
        auto it = scripts.find(path);
        if (it != scripts.end() && !it->second.empty()) {
          answer = it->second.front();
          it->second.pop_front();
          scripted = true;
        } else {
          answer.status = 500;
          answer.body = "no scripted answer";
        }
      } else {
        answer.status = 404;
        answer.body = "no such route";
      }
    }
    if (scripted && answer.delayMs == kUntilReleased) {
      std::unique_lock<std::mutex> lock(mutex);
      stopCv.wait_for(lock, kHoldBound, [&] { return stopping || releases != releasesBefore; });
    } else if (scripted && answer.delayMs > 0) {
      // Wake early on stop so a slow answer never holds up the test's teardown.
      std::unique_lock<std::mutex> lock(mutex);
      stopCv.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [this] { return stopping; });
    }
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  }
};

namespace {

// Presents the test server certificate, with its CA in the chain.
bool useTestCertificate(SSL_CTX& ctx, const test::TestCertificates& certs) {
  bool ok = false;
  BIO* keyBio = BIO_new_mem_buf(certs.serverKeyPem.data(), static_cast<int>(certs.serverKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO* certBio = BIO_new_mem_buf(certs.serverCertPem.data(), static_cast<int>(certs.serverCertPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO* caBio = BIO_new_mem_buf(certs.caCertPem.data(), static_cast<int>(certs.caCertPem.size()));
  X509* ca = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
  if (key != nullptr && cert != nullptr && ca != nullptr) {
    ok = SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
         SSL_CTX_add1_chain_cert(&ctx, ca) == 1;
  }
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(caBio);
  BIO_free(certBio);
  BIO_free(keyBio);
  return ok;
}

}  // namespace

RestTestServer::RestTestServer(Mode mode, const test::TestCertificates* certs) : impl_(new Impl) {
  impl_->mode = mode;
  impl_->certs = certs;
}

RestTestServer::~RestTestServer() { stop(); }

void RestTestServer::setKeepAlive(bool keepAlive) { impl_->keepAlive = keepAlive; }

void RestTestServer::holdListeningThreadUntilStop() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->holdUntilStop = true;
}

bool RestTestServer::start(std::chrono::milliseconds bound) {
  Impl* impl = impl_.get();
  if (impl->thread.joinable()) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->begun;
  }
  if (impl->mode == Mode::Https) {
    const test::TestCertificates* certs = impl->certs ? impl->certs : &test::sharedTestCertificates();
    auto* server =
        new ClosableServer<httplib::SSLServer>([certs](SSL_CTX& ctx) { return useTestCertificate(ctx, *certs); });
    impl->server.reset(server);
    impl->closeListener = [server] { server->closeListener(); };
  } else {
    auto* server = new ClosableServer<httplib::Server>();
    impl->server.reset(server);
    impl->closeListener = [server] { server->closeListener(); };
  }
  if (!impl->server->is_valid()) return false;
  impl->server->set_keep_alive_max_count(impl->keepAlive ? 1000 : 1);
  impl->server->set_keep_alive_timeout(1);  // an idle kept connection does not hold stop() long
  // An answer goes out in two writes; without this the second waits on the client's delayed ack.
  impl->server->set_tcp_nodelay(true);
  // Every method and path reaches one handler, after the body has been read.
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  const std::string any = "[\\s\\S]*";
  impl->server->Get(any, handler);
  impl->server->Post(any, handler);
  impl->server->Put(any, handler);
  impl->server->Patch(any, handler);
  impl->server->Delete(any, handler);
  impl->server->Options(any, handler);
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return false;
  // The socket already listens, so early connections wait in the backlog.
  impl->thread = std::thread([impl] {
    {
      std::unique_lock<std::mutex> lock(impl->mutex);
      if (impl->holdUntilStop) impl->stopCv.wait_for(lock, kHoldBound, [impl] { return impl->stopping; });
      impl->begun = true;
    }
    impl->stopCv.notify_all();
    // After stop() this finds the listening socket closed and returns at once.
    impl->server->listen_after_bind();
  });
  std::unique_lock<std::mutex> lock(impl->mutex);
  return impl->stopCv.wait_for(lock, bound, [impl] { return impl->begun; });
}

void RestTestServer::stop() {
  if (!impl_->thread.joinable()) return;
  // Whatever the listening thread did so far, it ends on the closed socket, also when it begins later.
  impl_->closeListener();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->thread.join();
}

int RestTestServer::port() const { return impl_->port; }

std::string RestTestServer::baseUrl() const {
  return std::string(impl_->mode == Mode::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void RestTestServer::enqueue(const std::string& rawPath, int status, const std::string& body, int delayMs) {
  Answer a;
  a.status = status;
  a.body = body;
  a.delayMs = delayMs;
  enqueue(rawPath, a);
}

void RestTestServer::enqueue(const std::string& rawPath, const Answer& answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts[rawPath].push_back(answer);
}

void RestTestServer::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->releases;
  }
  impl_->stopCv.notify_all();
}

void RestTestServer::dropQueued(const std::string& rawPath) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.erase(rawPath);
}

std::vector<RestTestServer::Received> RestTestServer::received() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received;
}

std::size_t RestTestServer::receivedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received.size();
}

void RestTestServer::clearReceived() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->received.clear();
}

}  // namespace testing
}  // namespace quorvix

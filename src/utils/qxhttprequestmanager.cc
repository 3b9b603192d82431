/*
 * Turns calls into HTTP requests on a platform URL session and passes the outcome to a completion
 * as status, text or file path, and error. Asynchronous calls make a suspended task, attach
 * progress to it, then resume it and hand back a handle that can cancel. Blocking calls run on the
 * calling thread and return false, without completing, when the wait limit ran out. Each manager
 * guards its port and session with a mutex, and each request fetches the session anew, so a port
 * change reaches later requests.
 */
#include "src/utils/qxhttprequestmanager.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/utf8.h"
#include "src/utils/qxlog.h"

namespace quorvix {
namespace {

constexpr double kSessionRequestTimeoutSeconds = 120;

// Atomic because each manager builds sessions under its own mutex, which does not exclude the
// other manager. With both managers created and one port change, it stands at 3.
std::atomic<int> gSessionsBuilt{0};

std::shared_ptr<plat::URLSession> buildSession(uint16_t port) {
  plat::URLSessionConfiguration configuration;
  configuration.proxyPort = port;
  configuration.requestTimeoutSeconds = kSessionRequestTimeoutSeconds;
  ++gSessionsBuilt;
  return plat::URLSession::create(configuration);
}

// Wraps a task made suspended, so its progress is observed before it starts, then starts it: the
// progress hears every count, the last one before the completion, however soon the transfer ends.
std::shared_ptr<QXHTTPTask> observeThenStart(const std::shared_ptr<plat::URLSessionTask>& task,
                                             QXHTTPTask::Progress progress, QXHTTPTask::KeyPath keyPath) {
  auto wrapped = std::make_shared<QXHTTPTask>(task, std::move(progress), keyPath);
  task->resume();
  return wrapped;
}

// A data transfer's result as a completion takes it: the body is text only when it is UTF-8.
void deliver(const QXHTTPRequestManager::Completion& completion, const plat::URLResult& result) {
  std::optional<std::string> text;
  if (result.status > 0 && plat::isValidUtf8(result.body)) text = result.body;
  if (completion) completion(result.status, text, result.error);
}

// Later fields replace earlier ones of the same name (names compare without case).
void setHeader(QXHeaderFields& fields, const std::string& name, const std::string& value) {
  // Only the first match changes, in its place and with its existing spelling: setting
  // Content-Type over a caller's content-type keeps the caller's name and takes the new value.
  auto same = std::find_if(fields.begin(), fields.end(), [&name](const std::pair<std::string, std::string>& f) {
    return strcasecmp(f.first.c_str(), name.c_str()) == 0;
  });
  if (same != fields.end()) {
    same->second = value;
  } else {
    fields.emplace_back(name, value);
  }
}

std::string lowerExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/a.b/file" gives an empty string, while
  // "/a.b/file.JPG" gives "jpg".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The whole of a regular file; false for anything else or a failed read.
bool readFile(const std::string& path, std::string& out) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  // An empty file sets the fail bit on data, not the bad bit on in, so it reads as an empty string
  // with true. Until the read has succeeded, out is left alone.
  if (in.bad()) return false;
  out = data.str();
  return true;
}

}  // namespace

// Registers at most one observer, chosen by keyPath. With no task, no handler or None it observes
// nothing, and invalid and cancel stay callable.
QXHTTPTask::QXHTTPTask(std::shared_ptr<plat::URLSessionTask> task, Progress handler, KeyPath keyPath)
    : task_(std::move(task)), keyPath_(keyPath) {
  if (!task_ || !handler || keyPath_ == KeyPath::None) return;
  observing_ = true;
  if (keyPath_ == KeyPath::BytesSent) {
    task_->observeSent([handler = std::move(handler)](int64_t expected, int64_t sent) {
      // The total never falls below the bytes sent: (1000, 250) passes as is, and (-1, 500)
      // becomes (500, 500). An expected count of 0 reports nothing sent, so (0, 300) becomes (300,
      // 0).
      handler(std::max(expected, sent), expected == 0 ? 0 : sent);
    });
  } else {
    task_->observeReceived([handler = std::move(handler)](int64_t expected, int64_t received) {
      // Unlike the sent branch, an expected count of 0 keeps the bytes so far: (0, 300) becomes
      // (300, 300).
      handler(std::max(expected, received), received);
    });
  }
}

void QXHTTPTask::invalid() {
  // observing_ is set only when task_ exists, so this test also guards the dereference below and
  // makes a second call a no-op.
  if (!observing_) return;
  observing_ = false;
  task_->removeObservers();
}

void QXHTTPTask::cancel() {
  if (!task_) return;
  task_->cancel();
  invalid();
}

QXHTTPRequestManager::QXHTTPRequestManager() : session_(buildSession(0)) {}

QXHTTPRequestManager& QXHTTPRequestManager::sharedManager() {
  // Kept for the process: requests may still complete while statics are torn down.
  static QXHTTPRequestManager* manager = new QXHTTPRequestManager();
  return *manager;
}

QXHTTPRequestManager& QXHTTPRequestManager::useProxyManager() {
  // A separate object with its own port, session and mutex. It too starts at port 0 and takes a
  // proxy port only from setHttpProxyPort.
  static QXHTTPRequestManager* manager = new QXHTTPRequestManager();
  return *manager;
}

void QXHTTPRequestManager::setHttpProxyPort(uint16_t port) {
  // The old session ends after the lock is released: its end runs the completions of the requests it
  // still holds, and those may ask this manager again.
  std::shared_ptr<plat::URLSession> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unchanged port keeps the session, so repeating a setting neither rebuilds it nor raises
    // the count.
    if (port == port_) return;
    port_ = port;
    old = std::exchange(session_, buildSession(port));
  }
  QXLog::getInstance(0).getLogStream() << "setHttpProxyPort:" << port;
}

uint16_t QXHTTPRequestManager::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

// Returns an owning copy, so a caller can go on using the session after the lock is released even
// if a port change replaces it meanwhile.
std::shared_ptr<plat::URLSession> QXHTTPRequestManager::session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_;
}

int QXHTTPRequestManager::sessionsBuilt() { return gSessionsBuilt.load(); }

std::shared_ptr<QXHTTPTask> QXHTTPRequestManager::startData(plat::URLRequest request, QXHTTPTask::Progress progress,
                                                            QXHTTPTask::KeyPath keyPath, Completion completion) {
  auto done = [completion](const plat::URLResult& result) { deliver(completion, result); };
  return observeThenStart(session()->dataTask(std::move(request), done, plat::URLSession::Start::Suspended),
                          std::move(progress), keyPath);
}

bool QXHTTPRequestManager::performData(plat::URLRequest request, std::chrono::milliseconds waitLimit,
                                       const Completion& completion) {
  // The caller gives up after its wait limit; a transfer that would outlast it is cut there.
  std::shared_ptr<plat::URLSession> current = session();
  const double timeout =
      request.timeoutSeconds > 0 ? request.timeoutSeconds : current->configuration().requestTimeoutSeconds;
  const double limit = std::chrono::duration<double>(waitLimit).count();
  // Example: a 10 s wait limit and a request timeout of 0 compare as 10 against 120, so the
  // request runs with 10 and a timeout returns false. With a request timeout of 5 the limit is not
  // first, and a timeout reaches the completion as an ordinary error.
  const bool limitFirst = limit < timeout;
  if (limitFirst) request.timeoutSeconds = limit;
  plat::URLResult result = current->perform(std::move(request));
  // Only a timeout under the wait limit is held back; other errors are delivered even when the
  // limit was the shorter one.
  if (limitFirst && result.error && result.error->code == plat::kURLErrorTimedOut) return false;
  deliver(completion, result);
  return true;
}

namespace {

plat::URLRequest dataRequest(const std::string& url, const std::string& method, const QXHeaderFields& headers,
                             double timeoutSeconds) {
  plat::URLRequest request;
  request.url = url;
  request.method = method;
  request.headers = headers;
  request.timeoutSeconds = timeoutSeconds;
  return request;
}

// Writes compact JSON into the body, {"a":1} becoming 7 bytes. A value that is not an object, or
// an object without members, leaves the body as it was.
void setParameters(plat::URLRequest& request, const rapidjson::Value& parameters) {
  if (parameters.IsObject() && parameters.MemberCount() > 0) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    parameters.Accept(writer);
    request.body.assign(buffer.GetString(), buffer.GetSize());
  }
}

}  // namespace

std::shared_ptr<QXHTTPTask> QXHTTPRequestManager::httpRequestWithParameters(
    const std::string& url, const std::string& method, const QXHeaderFields& headers,
    const rapidjson::Value& parameters, double timeoutSeconds, Completion completion) {
  plat::URLRequest request = dataRequest(url, method, headers, timeoutSeconds);
  setParameters(request, parameters);
  return startData(std::move(request), nullptr, QXHTTPTask::KeyPath::None, std::move(completion));
}

std::shared_ptr<QXHTTPTask> QXHTTPRequestManager::httpRequestWithBody(const std::string& url, const std::string& method,
                                                                      const QXHeaderFields& headers,
                                                                      const std::string& body, double timeoutSeconds,
                                                                      Completion completion) {
  plat::URLRequest request = dataRequest(url, method, headers, timeoutSeconds);
  request.body = body;
  return startData(std::move(request), nullptr, QXHTTPTask::KeyPath::None, std::move(completion));
}

bool QXHTTPRequestManager::performWithParameters(const std::string& url, const std::string& method,
                                                 const QXHeaderFields& headers, const rapidjson::Value& parameters,
                                                 double timeoutSeconds, std::chrono::milliseconds waitLimit,
                                                 const Completion& completion) {
  plat::URLRequest request = dataRequest(url, method, headers, timeoutSeconds);
  setParameters(request, parameters);
  return performData(std::move(request), waitLimit, completion);
}

bool QXHTTPRequestManager::performWithBody(const std::string& url, const std::string& method,
                                           const QXHeaderFields& headers, const std::string& body,
                                           double timeoutSeconds, std::chrono::milliseconds waitLimit,
                                           const Completion& completion) {
  plat::URLRequest request = dataRequest(url, method, headers, timeoutSeconds);
  request.body = body;
  return performData(std::move(request), waitLimit, completion);
}

std::shared_ptr<QXHTTPTask> QXHTTPRequestManager::httpUploadRequest(const std::string& url, const std::string& filePath,
                                                                    const std::string& fileName,
                                                                    const QXHeaderFields& headers,
                                                                    double timeoutSeconds,
                                                                    QXHTTPTask::Progress progress,
                                                                    Completion completion) {
  std::string file;
  if (!readFile(filePath, file)) return nullptr;
  uint32_t random[2] = {0, 0};
  RAND_bytes(reinterpret_cast<unsigned char*>(random), sizeof random);
  char boundary[64];
  std::snprintf(boundary, sizeof boundary, "Boundary+%08X%08X", random[0], random[1]);

  std::string body = std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"file\"";
  if (!fileName.empty()) body += "; filename=\"" + fileName + "\"";
  body += "\r\nContent-Type: " + uploadFileContentType(filePath, fileName) + "\r\n\r\n";
  body += file;
  // The CRLF before the closing delimiter belongs to the delimiter, not the file, so the receiver
  // gets the file's exact bytes. The trailing "--" marks the end of the form.
  body += std::string("\r\n--") + boundary + "--\r\n";

  plat::URLRequest request;
  request.url = url;
  request.method = "POST";
  request.headers = headers;
  // These follow the copy of the caller's headers so that they win: the boundary has to match the
  // body, and the length has to cover the whole form, not just the file. The size is read before
  // the body is moved away.
  setHeader(request.headers, "Content-Type", std::string("multipart/form-data; boundary=") + boundary);
  setHeader(request.headers, "Content-Length", std::to_string(body.size()));
  request.body = std::move(body);
  request.timeoutSeconds = timeoutSeconds;
  return startData(std::move(request), std::move(progress), QXHTTPTask::KeyPath::BytesSent, std::move(completion));
}

std::shared_ptr<QXHTTPTask> QXHTTPRequestManager::httpDownloadRequest(const std::string& url,
                                                                      const QXHeaderFields& headers,
                                                                      double timeoutSeconds,
                                                                      QXHTTPTask::Progress progress,
                                                                      Completion completion) {
  plat::URLRequest request;
  request.url = url;
  request.headers = headers;
  request.timeoutSeconds = timeoutSeconds;
  // Does not go through deliver, since the second argument is a path here. The path is passed
  // whenever the result names a file, whatever the status, so a completion must check the status
  // before using the file.
  auto done = [completion](const plat::URLResult& result) {
    std::optional<std::string> path;
    if (!result.filePath.empty()) path = result.filePath;
    if (completion) completion(result.status, path, result.error);
  };
  return observeThenStart(session()->downloadTask(std::move(request), done, plat::URLSession::Start::Suspended),
                          std::move(progress), QXHTTPTask::KeyPath::BytesReceived);
}

// The path's extension decides, and the file name's is tried only when the path has none: "/tmp/a"
// with "clip.MP4" gives video/mp4, but "a.txt" with "b.jpg" gives image/png because txt is not
// listed. If either argument is empty, the other is not looked at.
std::string QXHTTPRequestManager::uploadFileContentType(const std::string& path, const std::string& fileName) {
  static const char* const kPng = "image/png";
  if (path.empty() || fileName.empty()) return kPng;
  std::string ext = lowerExtension(path);
  if (ext.empty()) ext = lowerExtension(fileName);
  if (ext == "3gp") return "audio/3gp";
  if (ext == "jpe" || ext == "jpeg" || ext == "jpg") return "image/jpeg";
  if (ext == "amr") return "audio/amr";
  if (ext == "wav") return "audio/wav";
  if (ext == "mp4") return "video/mp4";
  if (ext == "m4e") return "video/mpeg4";
  return kPng;
}

}  // namespace quorvix

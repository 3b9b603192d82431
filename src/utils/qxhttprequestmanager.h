#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "platform/url_session.h"

namespace quorvix {

// Header fields in the order they go out.
using QXHeaderFields = std::vector<std::pair<std::string, std::string>>;

// The handle of one request: it observes the task's byte counter for progress and can cancel it.
// The manager makes it before the task starts, so the progress hears the final count before the
// completion runs.
class QXHTTPTask {
 public:
  enum class KeyPath { None, BytesSent, BytesReceived };
  // (total bytes, bytes so far)
  using Progress = std::function<void(int64_t, int64_t)>;

  QXHTTPTask(std::shared_ptr<plat::URLSessionTask> task, Progress handler, KeyPath keyPath);
  // Stops the progress observation; no progress call is made after it returns.
  void invalid();
  // Cancels the task, then stops the observation.
  void cancel();

 private:
  std::shared_ptr<plat::URLSessionTask> task_;
  KeyPath keyPath_;
  bool observing_ = false;
};

// Turns one HTTP request into a task of a URL session. The plain manager connects directly;
// the proxy manager sends every request through the local acceleration proxy on 127.0.0.1.
// Completions of tasks run on the session's thread; the perform calls run on the caller's.
class QXHTTPRequestManager {
 public:
  // (HTTP status or 0, response text, error). The text is the body as UTF-8, absent when no
  // response arrived or it is not UTF-8; for downloads it is the temporary file's path.
  using Completion = std::function<void(long, const std::optional<std::string>&, const std::optional<plat::URLError>&)>;

  static QXHTTPRequestManager& sharedManager();
  static QXHTTPRequestManager& useProxyManager();

  // A different port builds a new session (direct for 0); the old one is let go, and the
  // requests still running on it finish there.
  void setHttpProxyPort(uint16_t port);
  uint16_t port() const;
  std::shared_ptr<plat::URLSession> session() const;
  // Sessions built by every manager since the process began.
  static int sessionsBuilt();

  // A non-empty parameter object goes out as the JSON body; no content type is added.
  std::shared_ptr<QXHTTPTask> httpRequestWithParameters(const std::string& url, const std::string& method,
                                                        const QXHeaderFields& headers, const rapidjson::Value& parameters,
                                                        double timeoutSeconds, Completion completion);
  std::shared_ptr<QXHTTPTask> httpRequestWithBody(const std::string& url, const std::string& method,
                                                  const QXHeaderFields& headers, const std::string& body,
                                                  double timeoutSeconds, Completion completion);
  // The same two requests run to their end on the calling thread, the completion called there
  // before the return; false, with no completion, when the answer took longer than `waitLimit`.
  bool performWithParameters(const std::string& url, const std::string& method, const QXHeaderFields& headers,
                             const rapidjson::Value& parameters, double timeoutSeconds,
                             std::chrono::milliseconds waitLimit, const Completion& completion);
  bool performWithBody(const std::string& url, const std::string& method, const QXHeaderFields& headers,
                       const std::string& body, double timeoutSeconds, std::chrono::milliseconds waitLimit,
                       const Completion& completion);
  // A multipart POST of the file; null, and nothing started, when the file cannot be read.
  std::shared_ptr<QXHTTPTask> httpUploadRequest(const std::string& url, const std::string& filePath,
                                                const std::string& fileName, const QXHeaderFields& headers,
                                                double timeoutSeconds, QXHTTPTask::Progress progress,
                                                Completion completion);
  std::shared_ptr<QXHTTPTask> httpDownloadRequest(const std::string& url, const QXHeaderFields& headers,
                                                  double timeoutSeconds, QXHTTPTask::Progress progress,
                                                  Completion completion);

  static std::string uploadFileContentType(const std::string& path, const std::string& fileName);

  QXHTTPRequestManager(const QXHTTPRequestManager&) = delete;
  QXHTTPRequestManager& operator=(const QXHTTPRequestManager&) = delete;

 private:
  QXHTTPRequestManager();
  std::shared_ptr<QXHTTPTask> startData(plat::URLRequest request, QXHTTPTask::Progress progress,
                                        QXHTTPTask::KeyPath keyPath, Completion completion);
  bool performData(plat::URLRequest request, std::chrono::milliseconds waitLimit, const Completion& completion);

  mutable std::mutex mutex_;
  uint16_t port_ = 0;
  std::shared_ptr<plat::URLSession> session_;
};

}  // namespace quorvix

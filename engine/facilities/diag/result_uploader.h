#pragma once

// Sends diagnostics files to an HTTP(S) endpoint. A caller hands over a request id, a target and file paths; the
// uploader zips them on its worker "KlDebugThread", queues the zip's bytes, and its timer sends the queued items one
// at a time as multipart forms. A request id uploaded once is not uploaded again for 7 days; failures are counted per
// id in the storage section "global/diag/failed_uuid". Request ids name files, so only [0-9A-Za-z_-]{1,64} is taken.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/facilities/miscellaneous/sdk_cache.h"

namespace kelto {
namespace base {
class BaseWorker;
}  // namespace base
namespace commons {
class timer_base;

struct HttpUri {
  std::string host;
  std::string path;
  uint16_t port = 80;
  bool https = false;
};
}  // namespace commons
namespace utils {
class HttpClient;
class HttpRequest;
class Storage;
}  // namespace utils

namespace diag {

struct UploadTarget {
  commons::HttpUri uri;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> forms;
  std::string file_field;  // form name of the file part
  std::string file_name;   // file name announced for the file part
  std::string method = "PUT";
  bool remove_after_zip = false;  // delete every source file once it is in the zip
};

struct UploadQueueItem {
  std::string request_id;
  UploadTarget target;
  std::string content;  // the zip's bytes
};

class ResultUploader {
 public:
  static constexpr const char* kWorkerName = "KlDebugThread";
  static constexpr const char* kSentSection = "global/diag/uuids";
  static constexpr const char* kFailedSection = "global/diag/failed_uuid";
  static constexpr const char* kSentMarkValue = "uuid_dummy_value";
  static constexpr uint64_t kSentMarkLifetimeMs = 604800000;
  static constexpr uint64_t kFailedMarkLifetimeMs = 1;
  static constexpr uint64_t kFailureRecordLifetimeMs = 604800000;
  static constexpr size_t kMaxZipBytes = 10485759;
  static constexpr size_t kMaxRequestIdLength = 64;

  // Built synchronously on the worker; the tick period comes from the deployment settings.
  static std::unique_ptr<ResultUploader> Create(std::shared_ptr<utils::Storage> storage);
  // Stops the timer; queued items are lost and a response still to come is ignored. Safe after the worker pool
  // retired the worker.
  ~ResultUploader();
  ResultUploader(const ResultUploader&) = delete;
  ResultUploader& operator=(const ResultUploader&) = delete;

  // Zips the readable files into the log directory and queues the zip; runs on the worker (at once when called there).
  void UploadFiles(const std::string& request_id, const UploadTarget& target, const std::set<std::string>& files);
  // Queues the bytes of a zip of 1 to kMaxZipBytes bytes; any other zip is deleted.
  void AppendFile(const std::string& request_id, const UploadTarget& target, const std::string& zip_path);
  // Queues one item on the worker; an invalid id or target or empty content is dropped.
  void AppendUploadItem(const std::string& request_id, const UploadTarget& target, const std::string& content);
  // Sends the front item unless a request is in flight or the id was sent within 7 days.
  void OnUploadTimer();
  // Success deletes the id's failure record; failure adds one to its count.
  void TouchRetryTime(std::string request_id, bool success);

  static bool ValidTarget(const UploadTarget& target);
  static bool FileExists(const std::string& path);
  static bool ValidRequestId(const std::string& request_id);

  const std::shared_ptr<base::BaseWorker>& worker() const { return worker_; }

 private:
  explicit ResultUploader(std::shared_ptr<utils::Storage> storage);
  void ZipAndQueue(const std::string& request_id, const UploadTarget& target, const std::set<std::string>& files);
  void OnResponse(const std::string& request_id, int status);
  // Drops everything bound to the worker's loop; on the worker, or anywhere once the worker has stopped.
  void ReleaseOnWorker();

  std::shared_ptr<base::BaseWorker> worker_;
  std::unique_ptr<commons::timer_base> timer_;
  std::unique_ptr<utils::HttpClient> client_;
  std::shared_ptr<utils::HttpRequest> request_;
  std::deque<UploadQueueItem> queue_;
  std::mutex mutex_;
  std::atomic<bool> uploading_{false};
  std::shared_ptr<utils::Storage> storage_;
  std::unique_ptr<rtc::SdkCache<std::string>> sent_ids_;
  // Responses reach the uploader only while this lives; it dies on the worker in the destructor.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace diag
}  // namespace kelto

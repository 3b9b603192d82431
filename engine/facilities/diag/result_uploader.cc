/*
 * Packs files into a zip and posts it to a server, one upload at a time. Work enters through
 * UploadFiles, moves to the worker, is packed into a temporary zip, read back as bytes and queued
 * until the repeating timer picks it up. The id is marked as sent before its request starts;
 * OnResponse then leaves that mark in place or replaces it with one that lapses almost at once.
 * Set-up and release are both run synchronously on the worker, because the timer and the request
 * are tied to it.
 */
#include "engine/facilities/diag/result_uploader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "engine/facilities/impl/ap/deployment_settings.h"
#include "engine/utils/files/file_path.h"
#include "engine/utils/log/log_service.h"
#include "engine/utils/log/trace.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/net/http_client.h"
#include "engine/utils/net/io_engine.h"
#include "engine/utils/storage/storage.h"
#include "engine/utils/thread/base_worker.h"
#include "engine/utils/tools/zip.h"

namespace kelto {
namespace diag {
namespace {

constexpr int kStatusOk = 200;
// What a request that never started reports to its own response path.
constexpr int kStatusNotSent = 0;

std::string EntryName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  // Either separator counts, so "/var/log/a.log" gives "a.log"; a bare name is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::unique_ptr<ResultUploader> ResultUploader::Create(std::shared_ptr<utils::Storage> storage) {
  return std::unique_ptr<ResultUploader>(new ResultUploader(std::move(storage)));
}

ResultUploader::ResultUploader(std::shared_ptr<utils::Storage> storage)
    : worker_(utils::minor_worker(kWorkerName, false)), storage_(std::move(storage)) {
  // Without a worker the object stays inert: there is no timer, and UploadFiles and
  // AppendUploadItem return early.
  if (!worker_) return;
  const uint32_t tick_ms = DeploymentSettings::Get().diag_upload_tick_ms;
  worker_->sync_call(KL_FROM_HERE, [this, tick_ms] {
    sent_ids_ = std::make_unique<rtc::SdkCache<std::string>>(kSentSection, storage_);
    timer_ = worker_->createTimer([this] { OnUploadTimer(); }, tick_ms, true);
    if (timer_) timer_->schedule(tick_ms);
    return 0;
  });
}

ResultUploader::~ResultUploader() {
  if (!worker_) return;
  bool released = false;
  worker_->sync_call(KL_FROM_HERE, [this, &released] {
    ReleaseOnWorker();
    released = true;
    return 0;
  });
  // A worker the pool already retired runs nothing: the timer must still go before the worker frees its loop.
  if (!released) ReleaseOnWorker();
  worker_.reset();
}

void ResultUploader::ReleaseOnWorker() {
  // The timer goes first so that no tick finds released members. alive_ goes before the request so
  // that a response arriving during the release is ignored.
  if (timer_) timer_->cancel();
  timer_.reset();
  alive_.reset();
  request_.reset();
  client_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
  }
  sent_ids_.reset();
  storage_.reset();
}

bool ResultUploader::ValidTarget(const UploadTarget& target) {
  return !target.uri.host.empty() && !target.uri.path.empty() && target.uri.port != 0 && !target.file_name.empty() &&
         !target.file_field.empty();
}

bool ResultUploader::FileExists(const std::string& path) { return utils::FilePath::IsFileExist(path); }

bool ResultUploader::ValidRequestId(const std::string& request_id) {
  if (request_id.empty() || request_id.size() > kMaxRequestIdLength) return false;
  for (char c : request_id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void ResultUploader::UploadFiles(const std::string& request_id, const UploadTarget& target,
                                 const std::set<std::string>& files) {
  if (files.empty()) {
    commons::log(commons::kLogError, "[diag] UploadFiles no files");
    return;
  }
  // The id becomes part of a path that is deleted and rewritten: nothing outside the log directory may be named.
  if (!ValidRequestId(request_id)) {
    commons::log(commons::kLogError, "[diag] UploadFiles invalid request id dropped");
    return;
  }
  if (!worker_) return;
  worker_->invoke(KL_FROM_HERE, [this, request_id, target, files] { ZipAndQueue(request_id, target, files); });
}

void ResultUploader::ZipAndQueue(const std::string& request_id, const UploadTarget& target,
                                 const std::set<std::string>& files) {
  const std::string directory = commons::get_log_path();
  const std::string name = "keltolog_" + request_id + ".zip";
  const std::string zip_path = directory.empty() ? name : directory + "/" + name;
  // A zip left under the same id is removed first, so the new one holds only the files of this
  // call.
  std::remove(zip_path.c_str());
  for (const std::string& path : files) {
    if (!FileExists(path)) continue;
    commons::zip::add_to_zip_from_file(zip_path, EntryName(path), path);
    if (target.remove_after_zip) std::remove(path.c_str());
  }
  // The whole zip is read into memory here, so the file can go right afterwards. An empty or
  // oversized zip is deleted inside AppendFile, and the check below then reports it as missing.
  AppendFile(request_id, target, zip_path);
  if (!FileExists(zip_path)) {
    commons::log(commons::kLogError, "[diag] UploadFiles no zip generated");
    return;
  }
  std::remove(zip_path.c_str());
}

void ResultUploader::AppendFile(const std::string& request_id, const UploadTarget& target,
                                const std::string& zip_path) {
  std::ifstream in(zip_path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) return;
  const std::streamoff size = in.tellg();
  // The first test also catches the -1 of a failed tellg, so the cast never sees a negative size.
  // A zip of 10485759 bytes passes; one of 10485760 is deleted.
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxZipBytes) {
    in.close();
    std::remove(zip_path.c_str());
    return;
  }
  in.seekg(0);
  std::string content(static_cast<size_t>(size), '\0');
  in.read(&content[0], size);
  AppendUploadItem(request_id, target, content);
}

void ResultUploader::AppendUploadItem(const std::string& request_id, const UploadTarget& target,
                                      const std::string& content) {
  if (!worker_) return;
  // The lambda holds copies, since the caller's arguments may be gone by the time the worker runs
  // it.
  worker_->invoke(KL_FROM_HERE, [this, request_id, target, content] {
    if (!ValidRequestId(request_id)) {
      commons::log(commons::kLogError, "[diag] AppendUploadItem invalid request id dropped");
      return;
    }
    if (!ValidTarget(target) || content.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(UploadQueueItem{request_id, target, content});
  });
}

void ResultUploader::OnUploadTimer() {
  utils::KL_Trace_Object trace(utils::kTraceTimers, __FUNCTION__);
  // client_ and request_ have room for a single request, so a tick during an upload must not
  // replace them.
  if (uploading_.load()) return;
  UploadQueueItem item;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return;
    item = std::move(queue_.front());
    queue_.pop_front();
    std::string mark;
    // A duplicate has already left the queue and is dropped here; the item behind it waits for the
    // next tick.
    if (sent_ids_->Get(item.request_id, mark)) return;
    // Marked before sending. A second item with this id further back is dropped if this upload
    // succeeds, and can still go out if it fails, because OnResponse then cuts the mark short.
    sent_ids_->Set(item.request_id, kSentMarkValue, kSentMarkLifetimeMs);
  }
  uploading_.store(true);
  const commons::HttpUri& uri = item.target.uri;
  client_ = utils::HttpClient::Create(uri.host, uri.port, uri.https, "", 0);
  std::weak_ptr<int> alive = alive_;
  const std::string request_id = item.request_id;
  // The callback holds a weak reference because a strong one would keep alive_ valid past the
  // release. The id is copied since item ends with this call.
  request_ = client_->CreateRequest(
      [this, alive, request_id](const utils::HttpResponse& response) {
        if (alive.lock()) OnResponse(request_id, response.status);
      },
      worker_);
  // A request that cannot start never answers; it fails here so the queue keeps moving.
  if (!request_) {
    // OnResponse locks mutex_ itself, so it may be called only after the block above has released
    // it.
    OnResponse(request_id, kStatusNotSent);
    return;
  }
  const DeploymentSettings& settings = DeploymentSettings::Get();
  utils::HttpLimits limits;
  limits.connect_timeout_ms = settings.diag_upload_connect_timeout_ms;
  limits.low_speed_bytes_per_s = settings.diag_upload_low_speed_bytes_per_s;
  limits.low_speed_time_s = settings.diag_upload_low_speed_time_s;
  limits.total_timeout_ms = settings.diag_upload_timeout_ms;
  limits.max_body_bytes = settings.diag_upload_max_response_bytes;
  request_->SetLimits(limits);
  for (const auto& header : item.target.headers) request_->AddHeader(header.first, header.second);
  for (const auto& form : item.target.forms) request_->AddBodyContent(form.first, form.second);
  request_->AddBodyFile(item.target.file_field, item.target.file_name, item.content);
  // A failed Send must also pass through OnResponse: uploading_ left set would make every later
  // tick return early.
  if (!request_->Send(uri.path, item.target.method, "")) OnResponse(request_id, kStatusNotSent);
}

void ResultUploader::OnResponse(const std::string& request_id, int status) {
  commons::log(commons::kLogInfo, "[diag] http response %d", status);
  uploading_.store(false);
  if (status != kStatusOk) {
    commons::log(commons::kLogError, "[diag] upload failed, clear item cache");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Same value, new expiry: a mark renewed at tick 5000 ends at 5001 instead of seven days on,
      // so the caller may hand over the id again. The failed item itself is not requeued.
      sent_ids_->Set(request_id, kSentMarkValue, kFailedMarkLifetimeMs);
    }
    TouchRetryTime(request_id, false);
    return;
  }
  TouchRetryTime(request_id, true);
}

void ResultUploader::TouchRetryTime(std::string request_id, bool success) {
  if (!storage_) return;
  if (success) {
    storage_->Delete(kFailedSection, request_id);
    return;
  }
  uint32_t count = 1;
  unsigned long long expiry = 0;
  // The expiry loaded with the count is saved back unchanged, so later failures do not prolong the
  // record. Without a record the count starts at 1 and the lifetime runs from now.
  if (storage_->Load(kFailedSection, request_id, &count, sizeof(count), &expiry) == sizeof(count)) {
    ++count;
  } else {
    expiry = commons::tick_ms() + kFailureRecordLifetimeMs;
  }
  storage_->Save(kFailedSection, request_id, &count, sizeof(count), expiry);
}

}  // namespace diag
}  // namespace kelto

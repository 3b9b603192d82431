#include "platform/url_session.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/trust_store.h"

namespace plat {

int urlErrorCodeForCurlCode(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kURLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return kURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return kURLErrorTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return kURLErrorNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return kURLErrorTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
      return kURLErrorBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return kURLErrorCannotDecodeRawData;
    case CURLE_READ_ERROR:
    case CURLE_FILE_COULDNT_READ_FILE:
      return kURLErrorFileDoesNotExist;
    case CURLE_FILESIZE_EXCEEDED:
      return kURLErrorDataLengthExceedsMaximum;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CERTPROBLEM:
      return kURLErrorClientCertificateRequired;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return kURLErrorSecureConnectionFailed;
    case CURLE_WRITE_ERROR:
      return kURLErrorCannotWriteToFile;
    default:
      return kURLErrorUnknown;
  }
}

struct URLSessionTask::State {
  URLRequest request;
  URLSession::Completion completion;
  bool download = false;
  size_t maxResponseBytes = 0;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE] = {0};
  std::string body;
  bool tooLarge = false;
  std::FILE* file = nullptr;
  std::string filePath;
  bool writeFailed = false;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};  // handed to the session's thread
  bool finished = false;  // touched on the session thread only

  // One byte counter and its observer. The latest count is kept whether observed or not: the
  // task runs from the moment it is made, so an observer may come after the counter moved, even
  // after the end, and then hears the latest count once, from the session's thread as any other.
  struct Counter {
    Progress observer;
    int64_t expected = 0;
    int64_t now = -1;    // none yet
    int64_t heard = -1;  // the count the current observer last heard

    void update(int64_t total, int64_t count) {
      if (count == now) return;
      expected = total;
      now = count;
    }
    bool due() const { return observer && now >= 0 && heard != now; }
    void observe(Progress progress) {
      observer = std::move(progress);
      heard = -1;
    }
  };
  // Observers are called on the session's thread only, never under this mutex, so they may add or
  // remove observers of the same task, block, or wait for the thread that added them.
  std::mutex observerMutex;  // guards the counters and the fields below
  std::condition_variable observerIdle;
  Counter sent;
  Counter received;
  bool calling = false;        // an observer runs now
  uint64_t calls = 0;          // observer calls ever started
  bool catchUpQueued = false;  // the session's thread is asked to pay late observers their count
  bool completed = false;      // the completion returned (or there is none to run)
};

using TaskState = URLSessionTask::State;

struct URLSession::Engine {
  CURLM* multi = nullptr;
  uint16_t proxyPort = 0;
  // Handles of finished transfers run on callers' threads, with their connections; the last one
  // returned is taken first, so a caller's next request finds its connection still open.
  std::mutex idleMutex;
  std::vector<CURL*> idle;
  std::mutex mutex;
  std::vector<std::shared_ptr<TaskState>> incoming;
  std::vector<std::shared_ptr<TaskState>> catchUps;  // tasks whose late observers wait for their count
  bool stopping = false;
  std::map<CURL*, std::shared_ptr<TaskState>> active;
  std::thread thread;

  ~Engine() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }
  void wake() { curl_multi_wakeup(multi); }
  bool onThread() const { return thread.get_id() == std::this_thread::get_id(); }
  void catchUp(const std::shared_ptr<TaskState>& task);
  void start(const std::shared_ptr<TaskState>& task);
  void run();
  void begin(const std::shared_ptr<TaskState>& task);
  void finish(const std::shared_ptr<TaskState>& task, CURLcode code);
};

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  TaskState* task = static_cast<TaskState*>(user);
  size_t n = size * count;
  if (task->download) {
    if (std::fwrite(data, 1, n, task->file) != n) {
      task->writeFailed = true;
      return 0;
    }
    return n;
  }
  if (task->body.size() + n > task->maxResponseBytes) {
    task->tooLarge = true;
    return 0;  // aborts the transfer
  }
  task->body.append(data, n);
  return n;
}

// One round of calls to the observers that have not heard their counter's latest count, with the
// mutex released for each call; on the session's thread only. Each counter's observer is called at
// most once: one added meanwhile to a counter not called yet is heard in this round, one added to a
// counter already called waits for the round its adding queued, so observers that keep adding
// observers leave the thread to other tasks between rounds. `owed`: the task was queued for a late
// observer. `last`: the task ends, and its observers go in the same hold of the mutex that ends the
// round.
void deliverDue(TaskState& task, bool owed = false, bool last = false) {
  std::unique_lock<std::mutex> lock(task.observerMutex);
  if (owed) task.catchUpQueued = false;
  TaskState::Counter* const counters[] = {&task.sent, &task.received};
  bool called[] = {false, false};
  for (;;) {
    TaskState::Counter* counter = nullptr;
    for (size_t i = 0; i < 2 && counter == nullptr; ++i) {
      if (!called[i] && counters[i]->due()) {
        called[i] = true;
        counter = counters[i];
      }
    }
    if (counter == nullptr) break;
    counter->heard = counter->now;
    URLSessionTask::Progress observer = counter->observer;
    const int64_t expected = counter->expected;
    const int64_t now = counter->now;
    task.calling = true;
    ++task.calls;
    lock.unlock();
    observer(expected, now);
    observer = nullptr;  // what the call holds goes with it, before a remover is told it ended
    lock.lock();
    task.calling = false;
    task.observerIdle.notify_all();
  }
  if (last) {
    task.sent.observer = nullptr;
    task.received.observer = nullptr;
  }
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  TaskState* task = static_cast<TaskState*>(user);
  if (task->cancelled.load()) return 1;
  {
    std::lock_guard<std::mutex> lock(task->observerMutex);
    task->sent.update(ultotal, ulnow);
    task->received.update(dltotal, dlnow);
  }
  deliverDue(*task);
  return 0;
}

bool hasHeader(const URLRequest& request, const char* name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [name](const std::pair<std::string, std::string>& h) { return strcasecmp(h.first.c_str(), name) == 0; });
}

}  // namespace

void URLSessionTask::observeSent(Progress progress) { observe(true, std::move(progress)); }

void URLSessionTask::observeReceived(Progress progress) { observe(false, std::move(progress)); }

void URLSessionTask::observe(bool sent, Progress progress) {
  bool queue = false;
  {
    std::lock_guard<std::mutex> lock(state_->observerMutex);
    State::Counter& counter = sent ? state_->sent : state_->received;
    counter.observe(std::move(progress));
    // A counter that already moved owes the new observer its count; the session's thread pays it.
    if (counter.due() && !state_->catchUpQueued) queue = state_->catchUpQueued = true;
  }
  if (queue) session_->engine_->catchUp(state_);
}

void URLSessionTask::removeObservers() {
  std::unique_lock<std::mutex> lock(state_->observerMutex);
  // A count still owed to these observers is dropped with them: the session's thread may be busy
  // with other tasks' work for any time, which is not to be waited for.
  state_->sent.observer = nullptr;
  state_->received.observer = nullptr;
  // Off the session's thread, only a call of this task's observer already in progress ends first;
  // on it (from an observer or a completion) no call of this task is in progress but the caller.
  if (state_->calling && !session_->engine_->onThread()) {
    const uint64_t call = state_->calls;
    state_->observerIdle.wait(lock, [this, call] { return !state_->calling || state_->calls != call; });
  }
}

void URLSessionTask::resume() { session_->engine_->start(state_); }

void URLSessionTask::cancel() {
  state_->cancelled.store(true);
  // A suspended task goes to the session's thread too, which ends it with its completion.
  session_->engine_->start(state_);
}

URLSessionTask::URLSessionTask(std::shared_ptr<URLSession> session, std::shared_ptr<State> state)
    : session_(std::move(session)), state_(std::move(state)) {}

std::shared_ptr<URLSession> URLSession::create(const URLSessionConfiguration& configuration) {
  return std::shared_ptr<URLSession>(new URLSession(configuration));
}

URLSession::URLSession(const URLSessionConfiguration& configuration)
    : configuration_(configuration), engine_(std::make_shared<Engine>()) {
  initCurlOnce();
  engine_->multi = curl_multi_init();
  engine_->proxyPort = configuration.proxyPort;
  std::shared_ptr<Engine> engine = engine_;
  engine_->thread = std::thread([engine] { engine->run(); });
}

URLSession::~URLSession() {
  {
    // Woken under the lock: the thread frees the multi handle only after it saw the stop under this lock too.
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->stopping = true;
    engine_->wake();
  }
  // The last holder may be a completion on the session's own thread; that thread then ends by itself.
  if (engine_->thread.get_id() == std::this_thread::get_id()) {
    engine_->thread.detach();
  } else {
    engine_->thread.join();
  }
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(URLRequest request, Completion completion, Start start) {
  return makeTask(std::move(request), std::move(completion), false, start);
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(URLRequest request, Completion completion, Start start) {
  return makeTask(std::move(request), std::move(completion), true, start);
}

std::shared_ptr<URLSessionTask> URLSession::makeTask(URLRequest request, Completion completion, bool download,
                                                     Start start) {
  auto state = std::make_shared<TaskState>();
  state->request = std::move(request);
  state->completion = std::move(completion);
  state->download = download;
  state->maxResponseBytes = configuration_.maxResponseBytes;
  if (state->request.timeoutSeconds <= 0) state->request.timeoutSeconds = configuration_.requestTimeoutSeconds;
  if (start == Start::Now) engine_->start(state);
  return std::make_shared<URLSessionTask>(shared_from_this(), state);
}

namespace {
std::atomic<bool> gFinishTransfersOnStart{false};
constexpr std::chrono::seconds kFinishOnStartSlack{10};
}  // namespace

void URLSession::setFinishTransfersOnStart(bool on) { gFinishTransfersOnStart.store(on); }

// Hands the task to the session's thread once, and wakes the thread. A caller holds the session,
// so its multi handle is still there to wake.
void URLSession::Engine::start(const std::shared_ptr<TaskState>& task) {
  if (!task->started.exchange(true)) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) {
        task->cancelled.store(true);
        return;
      }
      incoming.push_back(task);
    }
    wake();
    if (gFinishTransfersOnStart.load() && !onThread()) {
      const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::duration<double>(task->request.timeoutSeconds)) +
                         kFinishOnStartSlack;
      std::unique_lock<std::mutex> lock(task->observerMutex);
      task->observerIdle.wait_for(lock, bound, [&task] { return task->completed; });
    }
    return;
  }
  wake();
}

namespace {
bool configure(TaskState& task, CURL* easy, uint16_t proxyPort);
void errorOf(TaskState& task, CURLcode code, URLResult& result);
constexpr size_t kIdleHandles = 4;
}  // namespace

URLResult URLSession::perform(URLRequest request) {
  TaskState task;
  task.request = std::move(request);
  task.maxResponseBytes = configuration_.maxResponseBytes;
  if (task.request.timeoutSeconds <= 0) task.request.timeoutSeconds = configuration_.requestTimeoutSeconds;
  URLResult result;
  CURL* easy = nullptr;
  {
    std::lock_guard<std::mutex> lock(engine_->idleMutex);
    if (!engine_->idle.empty()) {
      easy = engine_->idle.back();
      engine_->idle.pop_back();
    }
  }
  if (easy == nullptr) easy = curl_easy_init();
  if (easy == nullptr) {
    errorOf(task, CURLE_OUT_OF_MEMORY, result);
    return result;
  }
  task.easy = easy;
  configure(task, easy, engine_->proxyPort);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  errorOf(task, code, result);
  // The reset drops every pointer into this task and keeps the open connections.
  curl_easy_reset(easy);
  curl_slist_free_all(task.headers);
  task.headers = nullptr;
  {
    std::lock_guard<std::mutex> lock(engine_->idleMutex);
    if (engine_->idle.size() < kIdleHandles) {
      engine_->idle.push_back(easy);
      easy = nullptr;
    }
  }
  if (easy != nullptr) curl_easy_cleanup(easy);
  return result;
}

void URLSession::Engine::begin(const std::shared_ptr<TaskState>& task) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    finish(task, CURLE_OUT_OF_MEMORY);
    return;
  }
  task->easy = easy;
  if (!configure(*task, easy, proxyPort)) {
    finish(task, CURLE_WRITE_ERROR);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, task.get());
  active[easy] = task;
  curl_multi_add_handle(multi, easy);
}

namespace {

bool configure(TaskState& taskState, CURL* easy, uint16_t proxyPort) {
  TaskState* task = &taskState;
  const URLRequest& request = task->request;
  if (task->download) {
    std::string tmpl = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/qxdownload.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    task->file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (task->file == nullptr) {
      if (fd >= 0) close(fd);
      task->writeFailed = true;
      return false;
    }
    task->filePath = name.data();
  }

  for (const auto& h : request.headers) task->headers = curl_slist_append(task->headers, (h.first + ":" + h.second).c_str());
  // Nothing the caller did not ask for: no form content type, no 100-continue round trip.
  if (!hasHeader(request, "Content-Type")) task->headers = curl_slist_append(task->headers, "Content-Type:");
  task->headers = curl_slist_append(task->headers, "Expect:");

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!request.body.empty() || method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task->headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, task);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, task);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, task->errorText);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = TrustStore::caFile();
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  const std::string proxy = proxyPort != 0 ? "http://127.0.0.1:" + std::to_string(proxyPort) : std::string();
  // An empty proxy also keeps proxies named in the environment out.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  return true;
}

// How the transfer ended, for its completion; on success the body moves out of the task.
void errorOf(TaskState& task, CURLcode code, URLResult& result) {
  if (task.cancelled.load()) {
    result.error = URLError{kURLErrorCancelled, "cancelled"};
  } else if (task.tooLarge) {
    result.error = URLError{kURLErrorBadServerResponse, "response too large"};
  } else if (code != CURLE_OK) {
    std::string text = task.errorText[0] != '\0' ? task.errorText : curl_easy_strerror(code);
    result.error = URLError{urlErrorCodeForCurlCode(code), text};
  }
  if (!result.error) {
    result.body = std::move(task.body);
    result.filePath = task.filePath;
  }
}

}  // namespace

void URLSession::Engine::finish(const std::shared_ptr<TaskState>& task, CURLcode code) {
  if (task->finished) return;
  task->finished = true;
  URLResult result;
  if (task->easy != nullptr) {
    curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &result.status);
    curl_multi_remove_handle(multi, task->easy);
    active.erase(task->easy);
    curl_easy_cleanup(task->easy);
    task->easy = nullptr;
  }
  curl_slist_free_all(task->headers);
  task->headers = nullptr;
  if (task->file != nullptr) {
    if (std::fclose(task->file) != 0 && code == CURLE_OK) {
      task->writeFailed = true;
      code = CURLE_WRITE_ERROR;
    }
    task->file = nullptr;
  }
  errorOf(*task, code, result);
  // Every observer added by now has heard the latest count before the completion runs.
  deliverDue(*task, false, true);
  if (task->completion) task->completion(result);
  task->completion = nullptr;
  {
    std::lock_guard<std::mutex> lock(task->observerMutex);
    task->completed = true;
  }
  task->observerIdle.notify_all();
  if (!task->filePath.empty()) unlink(task->filePath.c_str());
}

void URLSession::Engine::catchUp(const std::shared_ptr<TaskState>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    catchUps.push_back(task);
  }
  wake();
}

void URLSession::Engine::run() {
  for (;;) {
    std::vector<std::shared_ptr<TaskState>> fresh;
    std::vector<std::shared_ptr<TaskState>> owed;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mutex);
      fresh.swap(incoming);
      owed.swap(catchUps);
      stop = stopping;
    }
    // A stopping session has no task objects left, so no observer is owed a count.
    if (!stop) {
      for (const auto& task : owed) deliverDue(*task, true);
    }
    for (const auto& task : fresh) {
      if (task->cancelled.load()) {
        finish(task, CURLE_ABORTED_BY_CALLBACK);
      } else {
        begin(task);
      }
    }
    std::vector<std::shared_ptr<TaskState>> ended;
    for (const auto& entry : active) {
      if (stop || entry.second->cancelled.load()) ended.push_back(entry.second);
    }
    for (const auto& task : ended) {
      task->cancelled.store(true);
      finish(task, CURLE_ABORTED_BY_CALLBACK);
    }
    if (stop) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      std::shared_ptr<TaskState> task = it->second;
      finish(task, msg->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  std::lock_guard<std::mutex> lock(mutex);
  curl_multi_cleanup(multi);
  multi = nullptr;
}

}  // namespace plat

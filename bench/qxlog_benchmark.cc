// Core log costs: what a caller pays to finish a line or to skip an inactive debug line, and
// how many masked lines per second the writer gets to disk, beside an asynchronous spdlog
// logger writing the same lines to a rotating file.

#define SPDLOG_HEADER_ONLY
#define FMT_HEADER_ONLY
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "src/utils/qxlog.h"

namespace {

using quorvix::QXLog;

constexpr int64_t kBatch = 1000;

// One temporary log directory for the whole run.
const std::string& benchDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/qxlog_benchmark.XXXXXX";
    return std::string(mkdtemp(pattern) ? pattern : "/tmp");
  }();
  return dir;
}

// Counts lines the log has handed to its callbacks, to know when the writer has caught up.
class LineCounter : public quorvix::QXLogCallbackInterface {
 public:
  void onLogLine(const std::string&) override { count.fetch_add(1, std::memory_order_relaxed); }
  void waitFor(int64_t n) {
    while (count.load(std::memory_order_relaxed) < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::atomic<int64_t> count{0};
};

class SdkLog {
 public:
  SdkLog() : log_(QXLog::getInstance(0)) {
    std::filesystem::create_directories(benchDir() + "/qx");
    log_.setLogPath(benchDir() + "/qx");
    log_.setLogLevel(QXLog::QXLogLevelDebug);
    log_.addLogCallback(&counter_);
    // Lets the path change and this marker through the writer before measuring.
    log_.addTaskToSave("benchmark start");
    counter_.waitFor(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    base_ = counter_.count.load();
  }
  ~SdkLog() { log_.removeLogCallback(&counter_); }
  QXLog& log() { return log_; }
  // Blocks until the writer has taken every line posted so far.
  void drain(int64_t posted) { counter_.waitFor(base_ + posted); }

 private:
  QXLog& log_;
  LineCounter counter_;
  int64_t base_ = 0;
};

// A line of `size` bytes that the guid rule masks (guid, device_uuid and resource values).
std::string maskedLine(size_t size) {
  std::string line =
      "send provision {\"guid\":\"orgname#appname_user1@quorvix.io/ios_a1b2c3d4e5f6\","
      "\"device_uuid\":\"9F8E7D6C-5B4A-3210-FEDC-BA9876543210\",\"resource\":\"ios_a1b2c3d4e5f6\","
      "\"payload\":\"";
  while (line.size() + 2 < size) line.push_back('x');
  line += "\"}";
  return line;
}

void BM_LogstreamFinishLine(benchmark::State& state) {
  SdkLog sdk;
  int64_t posted = 0;
  for (auto _ : state) {
    sdk.log().getLogStream() << "connect to host " << posted << " result: " << 0;
    if (++posted % 4096 == 0) {
      // Keep the writer's backlog bounded; its work is not the caller's cost.
      state.PauseTiming();
      sdk.drain(posted);
      state.ResumeTiming();
    }
  }
  sdk.drain(posted);
}
BENCHMARK(BM_LogstreamFinishLine);

void BM_InactiveDebugLine(benchmark::State& state) {
  QXLog& log = QXLog::getInstance(0);
  log.setLogLevel(QXLog::QXLogLevelWarning);
  int64_t i = 0;
  for (auto _ : state) log.getDebugLogStream() << "receive loop turn " << ++i << " bytes " << 1234;
  log.setLogLevel(QXLog::QXLogLevelDebug);
}
BENCHMARK(BM_InactiveDebugLine);

// Lines posted to the log and written by its writer thread, masking included.
void BM_QXLogWriterThroughput(benchmark::State& state) {
  SdkLog sdk;
  const std::string line = QXLog::linePrefix(QXLog::now()) + maskedLine(static_cast<size_t>(state.range(0)));
  int64_t posted = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) sdk.log().addTaskToSave(line);
    posted += kBatch;
    sdk.drain(posted);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_QXLogWriterThroughput)->Arg(200)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's own work per line (mask, write, flush, rotate), run on the benchmark thread.
void BM_QXLogSaveLogDirect(benchmark::State& state) {
  SdkLog sdk;
  const std::string line = QXLog::linePrefix(QXLog::now()) + maskedLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) sdk.log().saveLog(line);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_QXLogSaveLogDirect)->Arg(200)->Arg(2048);

// A line of about `size` bytes with one masked identifier in every 100 bytes.
std::string denselyMaskedLine(size_t size) {
  const std::string chunk =
      "\"uuid\":\"0123456789abcdef\",\"pad\":\"" + std::string(63, 'x') + "\",";  // 100 bytes
  std::string line = "{";
  while (line.size() + chunk.size() < size) line += chunk;
  line += "}";
  return line;
}

// Masking alone; its time per byte stays flat from 1 KiB to 1 MiB lines.
void BM_MaskingMessage(benchmark::State& state) {
  const std::string line = denselyMaskedLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(QXLog::maskingMessage(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskingMessage)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Reference: one copy of the same line, the least any masking pass costs.
void BM_MaskingReferenceCopy(benchmark::State& state) {
  const std::string line = denselyMaskedLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(std::string(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskingReferenceCopy)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Same lines through an asynchronous logger with a 2 MiB x 3 rotating file, flushed per line
// like the core log.
void BM_SpdlogAsyncThroughput(benchmark::State& state) {
  spdlog::init_thread_pool(8192, 1);
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(benchDir() + "/spdlog/quorvix.log", 2097152, 3);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern("[%Y/%m/%d %H:%M:%S:%e]: %v");
  logger->flush_on(spdlog::level::trace);
  const std::string line = maskedLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) logger->info(line);
    while (spdlog::thread_pool()->queue_size() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(line.size() + 27));
  logger.reset();
  spdlog::shutdown();
}
BENCHMARK(BM_SpdlogAsyncThroughput)->Arg(200)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(benchDir());
  return 0;
}

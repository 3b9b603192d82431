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

// The SDK log, writing into the run's directory at debug level.
QXLog& sdkLog() {
  static QXLog& log = [] () -> QXLog& {
    QXLog& l = QXLog::getInstance(0);
    std::filesystem::create_directories(benchDir() + "/qx");
    l.setLogPath(benchDir() + "/qx");
    l.setLogLevel(QXLog::QXLogLevelDebug);
    l.drain(std::chrono::seconds(10));
    return l;
  }();
  return log;
}

// Blocks until the writer has written every line posted so far.
void drain(QXLog& log) { log.drain(std::chrono::minutes(1)); }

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
  QXLog& log = sdkLog();
  int64_t posted = 0;
  for (auto _ : state) {
    log.getLogStream() << "connect to host " << posted << " result: " << 0;
    if (++posted % 4096 == 0) {
      // Keep the writer's backlog small; its work is not the caller's cost.
      state.PauseTiming();
      drain(log);
      state.ResumeTiming();
    }
  }
  drain(log);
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

// Lines of range(0) bytes posted by each benchmark thread and written to disk by the writer, masking
// included; every batch of lines is on disk before the next starts.
void BM_QXLogWriterThroughput(benchmark::State& state) {
  QXLog& log = sdkLog();
  const std::string line = QXLog::linePrefix(QXLog::now()) + maskedLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) log.addTaskToSave(line);
    drain(log);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_QXLogWriterThroughput)->Arg(200)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QXLogWriterThroughput)->Arg(200)->Threads(4)->Threads(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's own work per line (mask, write, flush, rotate), run on the benchmark thread.
void BM_QXLogSaveLogDirect(benchmark::State& state) {
  QXLog& log = sdkLog();
  const std::string line = QXLog::linePrefix(QXLog::now()) + maskedLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) log.saveLog(line);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_QXLogSaveLogDirect)->Arg(200)->Arg(2048);

// The reference: an asynchronous logger with a 2 MiB x 3 rotating file, flushed after every line like
// the core log's lines were; one logger for the whole run.
spdlog::async_logger& spdlogLogger() {
  static std::shared_ptr<spdlog::async_logger> logger = [] {
    spdlog::init_thread_pool(8192, 1);
    auto sink =
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(benchDir() + "/spdlog/quorvix.log", 2097152, 3);
    auto l = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
    l->set_pattern("[%Y/%m/%d %H:%M:%S:%e]: %v");
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

void BM_SpdlogAsyncThroughput(benchmark::State& state) {
  spdlog::async_logger& logger = spdlogLogger();
  const std::string line = maskedLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) logger.info(line);
    while (spdlog::thread_pool()->queue_size() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(line.size() + 27));
}
BENCHMARK(BM_SpdlogAsyncThroughput)->Arg(200)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpdlogAsyncThroughput)->Arg(200)->Threads(4)->Threads(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  spdlog::shutdown();
  std::filesystem::remove_all(benchDir());
  return 0;
}

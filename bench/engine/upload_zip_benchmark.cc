// Zipping 10 MiB of log text at level 9 through the diagnostics uploader (zip file in the log directory, read back
// into its queue item) against minizip called directly on the same bytes. Each run happens in a fresh child process,
// so the peak resident set of one does not hide the other's; the children report their time, the parent reads
// their peak RSS from wait4.
#include <benchmark/benchmark.h>
#include <minizip/zip.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "engine/facilities/diag/result_uploader.h"
#include "engine/utils/mgnt/thread_manager.h"
#include "engine/utils/thread/base_worker.h"
#include "testing/engine/recording_log.h"

namespace {

constexpr size_t kSourceBytes = 10 * 1024 * 1024;

// Log-like lines: a few hundred distinct words and growing numbers, about as compressible as the engine's logs.
const std::string& SourcePath() {
  static const std::string path = [] {
    const std::string file = kelto::testing::make_temp_directory() + "/kelto_zeb_sdk.log";
    std::mt19937 random(11);
    std::string text;
    text.reserve(kSourceBytes + 256);
    for (uint64_t line = 0; text.size() < kSourceBytes; ++line) {
      text += std::to_string(1700000000000 + line * 37) + " [diag] worker " + std::to_string(random() % 64);
      for (int word = 0; word < 8; ++word) text += " w" + std::to_string(random() % 300);
      text += "\n";
    }
    text.resize(kSourceBytes);
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }();
  return path;
}

struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Runs `work` in a child that starts from this single-threaded parent; the child returns the seconds it measured.
Run InChild(const std::function<double()>& work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return Run{};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const double seconds = work();
    const ssize_t written = write(pipe_fds[1], &seconds, sizeof(seconds));
    _exit(written == sizeof(seconds) ? 0 : 1);
  }
  close(pipe_fds[1]);
  Run run;
  if (read(pipe_fds[0], &run.seconds, sizeof(run.seconds)) != sizeof(run.seconds)) run.seconds = 0;
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ZipThroughUploader() {
  kelto::utils::InitializeUtils();
  kelto::testing::ScopedRecordingLog log;
  std::unique_ptr<kelto::diag::ResultUploader> uploader = kelto::diag::ResultUploader::Create(nullptr);
  // Port 0 keeps the item from the network: it is dropped as soon as it reaches the queue.
  kelto::diag::UploadTarget target;
  target.uri = kelto::commons::HttpUri{"127.0.0.1", "/upload", 0, false};
  target.file_field = "log";
  target.file_name = "log.zip";
  const auto start = std::chrono::steady_clock::now();
  uploader->UploadFiles("BENCH", target, {SourcePath()});
  uploader->worker()->wait_for_all(KL_FROM_HERE);
  return SecondsSince(start);
}

double ZipWithMinizip() {
  const std::string archive = kelto::testing::make_temp_directory() + "/direct.zip";
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(SourcePath(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zipFile file = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  zip_fileinfo info{};
  zipOpenNewFileInZip64(file, "kelto_zeb_sdk.log", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0);
  zipWriteInFileInZip(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  zipCloseFileInZip(file);
  zipClose(file, nullptr);
  std::ifstream zipped(archive, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(zipped)), std::istreambuf_iterator<char>());
  benchmark::DoNotOptimize(content.data());
  const double seconds = SecondsSince(start);
  std::remove(archive.c_str());
  return seconds;
}

void Measure(benchmark::State& state, double (*work)()) {
  SourcePath();
  long peak = 0;
  for (auto _ : state) {
    const Run run = InChild(work);
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_rss_kib);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSourceBytes));
}

void BM_ZipWithMinizipDirectly(benchmark::State& state) { Measure(state, ZipWithMinizip); }
BENCHMARK(BM_ZipWithMinizipDirectly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ZipThroughUploader(benchmark::State& state) { Measure(state, ZipThroughUploader); }
BENCHMARK(BM_ZipThroughUploader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// The engine's threads at process exit: a child process exits while they are busy, and every one of them must have
// stopped before static destruction (the child checks that after the engine's exit hook, under the sanitizers). A
// client's exit with work in flight must leave no call into an object already destroyed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/qxrest_test_support.h"

extern char** environ;

namespace quorvix {
namespace {

struct Outcome {
  int status = -1;
  std::string stderr_text;
};

// A child (sanitized, on a busy machine) ends within a minute or two; one still running after this is hung.
constexpr auto kChildLimit = std::chrono::seconds(180);
constexpr auto kDescendantLimit = std::chrono::seconds(10);
// Many runs make a rare fault at exit likely to show. A sanitized child takes seconds of processor time, so on a busy
// machine a test starts no new run past this budget once each of its cases ran twice.
constexpr auto kRunBudget = std::chrono::seconds(200);
constexpr int kMinRuns = 2;

// The child's threads by name, with the kernel call each waits in, for a hung child's failure message.
std::string ThreadsOf(pid_t pid) {
  std::string out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string name, wchan;
    std::getline(std::ifstream(tasks + "/" + entry->d_name + "/comm"), name);
    std::getline(std::ifstream(tasks + "/" + entry->d_name + "/wchan"), wchan);
    out += "  " + std::string(entry->d_name) + " " + name + " in " + wchan + "\n";
  }
  closedir(dir);
  return out;
}

// Runs the exit child in a process group of its own and collects its standard error. A child that has not ended
// within kChildLimit, or whose descendants still hold its standard error then, is killed with the whole group; the
// outcome then says so after what it printed.
Outcome RunChild(const std::string& mode, const std::string& directory = "") {
  std::vector<std::string> args = {QX_EXIT_CHILD, mode};
  if (!directory.empty()) args.push_back(directory);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  int err[2];
  Outcome outcome;
  if (pipe2(err, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned != 0) {
    close(err[0]);
    return outcome;
  }
  auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  bool open = true;
  bool reaped = false;
  int status = 0;
  while (open || !reaped) {
    if (!reaped && waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      // What is still writing now is a descendant, which gets a short while.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + kDescendantLimit);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!open) {
      // The pipe is done and the child is ending: wait for its exit itself, within what is left.
      const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (exited < 0) break;
      pollfd ended{exited, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(left.count()));
      close(exited);
      continue;
    }
    pollfd readable{err[0], POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(err[0], buffer, sizeof(buffer));
    if (n > 0) {
      outcome.stderr_text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
  }
  close(err[0]);
  if (open || !reaped) {
    outcome.stderr_text += reaped ? "\n[the exit child ended, but a descendant held its stderr past the limit; killed]"
                                  : "\n[the exit child did not end within the limit; killed. Its threads:\n" +
                                        ThreadsOf(pid) + "]";
    kill(-pid, SIGKILL);
    if (!reaped) waitpid(pid, &status, 0);
    outcome.status = -1;
    return outcome;
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(EngineExitTest, AProcessExitingWhileEngineThreadsAreBusyStopsThemAllFirst) {
  struct Case {
    const char* mode;
    int runs;
  } cases[] = {{"ap", 20}, {"transfer", 5}};
  const auto budget_end = std::chrono::steady_clock::now() + kRunBudget;
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs && (run < kMinRuns || std::chrono::steady_clock::now() < budget_end); ++run) {
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(run));
      Outcome outcome = RunChild(c.mode);
      EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
      EXPECT_EQ(outcome.stderr_text.find("ERROR: "), std::string::npos) << outcome.stderr_text;
      EXPECT_EQ(outcome.stderr_text.find("runtime error"), std::string::npos) << outcome.stderr_text;
      if (HasFailure()) return;
    }
  }
}

// The push demo's exit: main returns while the arrival reports of a page of pushed notifications are still going out
// on the client's threads; nothing they reach may be gone, the data report and its report service among them. Or
// while the client's callback thread is still creating the notifications of a large page, asking the crypto library
// for random identifiers: the client's threads stop before the library's exit clean-up and every other static goes.
TEST(EngineExitTest, AClientExitingWithNotificationReportsPendingCallsNothingAlreadyDestroyed) {
  struct Case {
    const char* mode;
    int runs;
  } cases[] = {{"notifications", 3}, {"creating", 20}};
  const auto budget_end = std::chrono::steady_clock::now() + kRunBudget;
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs && (run < kMinRuns || std::chrono::steady_clock::now() < budget_end); ++run) {
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(run));
      testsupport::TempDir work;
      Outcome outcome = RunChild(c.mode, work.path());
      EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
      EXPECT_EQ(outcome.stderr_text.find("ERROR: "), std::string::npos) << outcome.stderr_text;
      EXPECT_EQ(outcome.stderr_text.find("runtime error"), std::string::npos) << outcome.stderr_text;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quorvix

// The engine's threads at process exit: a child process exits while they are busy, and every one of them must have
// stopped before static destruction (the child checks that after the engine's exit hook, under the sanitizers). A
// client's exit with work in flight must leave no call into an object already destroyed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/core/qxrest_test_support.h"

extern char** environ;

namespace quorvix {
namespace {

struct Outcome {
  int status = -1;
  std::string stderr_text;
};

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
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned != 0) {
    close(err[0]);
    return outcome;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof(buffer))) > 0) outcome.stderr_text.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(EngineExitTest, AProcessExitingWhileEngineThreadsAreBusyStopsThemAllFirst) {
  struct Case {
    const char* mode;
    int runs;
  } cases[] = {{"ap", 20}, {"transfer", 5}};
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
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
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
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

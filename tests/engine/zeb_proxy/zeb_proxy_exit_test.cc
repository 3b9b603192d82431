// The proxy service at process exit: a child process calls std::exit(0) while a download and a CONNECT tunnel are
// relayed through the loopback edge, or with the service idle after a short download, without stopping the service
// first. No callback of the stopping major worker may reach a connection already freed, and a line the transports
// log while static destructors run (the loopback edge's tail-loss probes towards the silent client) reaches nothing
// already destroyed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/engine/zeb_proxy/zeb_proxy_test_support.h"

extern char** environ;

namespace kelto {
namespace zeb {
namespace {

struct ChildOutcome {
  int status = -1;
  std::string stderr_text;
};

ChildOutcome RunExitChild(const char* mode) {
  ChildOutcome outcome;
  // The child's data and log files, removed once it has ended.
  ScopedCacheHome home("zeb_exit");
  char path[] = KELTO_PROXY_EXIT_CHILD;
  std::string argument = mode;
  char* argv[] = {path, &argument[0], nullptr};
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned == 0) {
    // A child that hangs is killed after a generous bound, and shows as killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    char buffer[4096];
    for (;;) {
      pollfd readable{err[0], POLLIN, 0};
      if (poll(&readable, 1, 1000) == 0) {
        if (std::chrono::steady_clock::now() < deadline) continue;
        kill(pid, SIGKILL);
        break;
      }
      const ssize_t n = read(err[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      outcome.stderr_text.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(err[0]);
  return outcome;
}

// A child that ended cleanly: exit status 0 and no sanitizer report.
void ExpectClean(const ChildOutcome& outcome) {
  EXPECT_EQ(0, outcome.status) << outcome.stderr_text;
  EXPECT_EQ(std::string::npos, outcome.stderr_text.find("ERROR: ")) << outcome.stderr_text;
  EXPECT_EQ(std::string::npos, outcome.stderr_text.find("runtime error")) << outcome.stderr_text;
}

TEST(ZebProxyExitTest, AnExitWhileTheServiceRelaysOrIdlesCallsNothingFreedOrDestroyed) {
  // The freed connection showed in about half the relaying runs; five runs catch it nearly always. The destroyed log
  // service showed in every run of either kind. On a loaded machine each run can take half a minute, so no new run
  // starts after 200 s once each kind has run twice.
  struct Case {
    const char* mode;
    int runs;
  } cases[] = {{"relay", 5}, {"idle", 5}};
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      if (run >= 2 && std::chrono::steady_clock::now() > budget_end) break;
      SCOPED_TRACE(std::string(c.mode) + " run " + std::to_string(run));
      ExpectClean(RunExitChild(c.mode));
      if (HasFailure()) return;
    }
  }
}

// The service stopped while the major worker stops with its loop held (see the child's held mode): the stop answers
// that it did not run, frees nothing that loop still serves once let go, and no observer call comes after it. The
// freed listeners and connections showed in nine of ten runs, and so did a late observer call; three runs catch
// either nearly always.
TEST(ZebProxyExitTest, AStopWhileTheMajorWorkerStopsFreesNothingItsLoopStillServes) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("held run " + std::to_string(run));
    ExpectClean(RunExitChild("held"));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zeb
}  // namespace kelto

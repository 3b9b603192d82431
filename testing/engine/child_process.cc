/*
 * Spawns the program with its standard error tied to a pipe, collects that pipe until end of file
 * or the bound, then reaps the child and folds its wait status into one number. A failed pipe or
 * spawn leaves the outcome at its default status.
 */
#include "testing/engine/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelto {
namespace testing {

bool ChildOutcome::clean() const {
  return status == 0 && stderr_text.find("ERROR: ") == std::string::npos &&
         stderr_text.find("runtime error") == std::string::npos;
}

std::string ChildOutcome::describe() const { return "exit status " + std::to_string(status) + "\n" + stderr_text; }

ChildOutcome RunChild(const std::string& path, const std::string& argument, std::chrono::seconds bound) {
  ChildOutcome outcome;
  std::string program = path;
  std::string first = argument;
  char* argv[] = {&program[0], &first[0], nullptr};
  int err[2];
  // Close-on-exec keeps both pipe ends out of the child; the duplicate made on its standard error
  // lacks the flag and stays open.
  if (pipe2(err, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read below would never see end of file.
  close(err[1]);
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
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
    // A child ended by SIGKILL, signal 9, yields 128 + 9 = 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(err[0]);
  return outcome;
}

}  // namespace testing
}  // namespace kelto

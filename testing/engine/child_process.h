#pragma once
// Runs a program built beside the tests as a child process, for tests of what a process does while it exits: the
// child's standard error is kept, its standard output dropped, and a child still running after the bound is killed.

#include <chrono>
#include <string>

namespace kelto {
namespace testing {

struct ChildOutcome {
  // The exit status; 128 + the signal when a signal ended the child; -1 when it could not be started.
  int status = -1;
  std::string stderr_text;

  // Exit status 0 and no sanitizer report on standard error.
  bool clean() const;
  // The status and standard error, for a failure message.
  std::string describe() const;
};

// Runs `path` with one argument and waits for it to end.
ChildOutcome RunChild(const std::string& path, const std::string& argument,
                      std::chrono::seconds bound = std::chrono::seconds(240));

}  // namespace testing
}  // namespace kelto

// Runs the demo program as a user would and checks what it prints.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

struct DemoRun {
  int exitCode = -1;
  std::string out;
};

// The demo bounds its own waits (service lifetime, login wait, --wait-seconds). It runs in
// `directory` when one is given.
DemoRun runDemo(const std::string& arguments, const std::string& directory = "") {
  DemoRun run;
  const std::string command = (directory.empty() ? "" : "cd '" + directory + "' && ") + std::string(QX_PUSH_DEMO_PATH) +
                              " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(PushDemoTest, WithoutArgumentsLogsInReceivesTheCommandAndLogsOut) {
  const DemoRun run = runDemo("");
  ASSERT_EQ(0, run.exitCode) << run.out;
  const std::vector<std::string> expected = {
      "\\[service\\] loopback push service started",
      "\\[service\\]   server list:  http://127\\.0\\.0\\.1:[0-9]+/quorvix/server\\.json",
      "\\[service\\]   message sync: 127\\.0\\.0\\.1:[0-9]+",
      "\\[service\\]   REST:         http://127\\.0\\.0\\.1:[0-9]+",
      "\\[service\\]   access point: 127\\.0\\.0\\.1:[0-9]+ \\(tls\\)",
      "\\[demo\\] creating the client for app key demo#app",
      "\\[demo\\] logging in as alice with a password, servers from http://127\\.0\\.0\\.1:[0-9]+/quorvix/server\\.json",
      "\\[demo\\] logged in as alice in [0-9]+ ms",
      "\\[demo\\] waiting up to 10 s for a qx_custom_notification command message",
      "\\[demo\\] command message from admin: qx_custom_notification",
      "\\[demo\\]   notification: \\{\"title\":\"Welcome\",\"content\":\"Your first push from the loopback service\"\\}",
      "\\[demo\\]   report:       \\{\"task_id\":\"loopback-5001\"\\}",
      "\\[demo\\] ping answered in [0-9]+ ms",
      "\\[demo\\] logged out",
      "\\[road\\] server configuration: access point 127\\.0\\.0\\.1:[0-9]+, body uri 31 -> 32",
      "\\[service\\] stopped after 1 login\\(s\\) and 1 push\\(es\\)",
      "\\[demo\\] done",
  };
  const std::vector<std::string> got = lines(run.out);
  ASSERT_EQ(expected.size(), got.size()) << run.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << "line " << i << ": " << got[i];
  }
}

TEST(PushDemoTest, LeavesNothingInTheDirectoryItRunsIn) {
  char pattern[] = "/tmp/qx_demo_cwd_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string directory = pattern;
  const DemoRun run = runDemo("", directory);
  EXPECT_EQ(0, run.exitCode) << run.out;
  std::vector<std::string> left;
  if (DIR* d = opendir(directory.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") left.push_back(name);
    }
    closedir(d);
  }
  EXPECT_EQ(std::vector<std::string>{}, left);
  for (const std::string& name : left) std::remove((directory + "/" + name).c_str());
  rmdir(directory.c_str());
}

TEST(PushDemoTest, HelpAndBadArguments) {
  const DemoRun help = runDemo("--help");
  EXPECT_EQ(0, help.exitCode);
  for (const char* option : {"--app-key", "--user", "--password", "--server-list-url", "--chat-host", "--chat-port",
                             "--rest-url", "--help"}) {
    EXPECT_NE(std::string::npos, help.out.find(option)) << option;
  }
  struct Case {
    const char* arguments;
    const char* message;
  };
  for (const Case& c : {Case{"--app-key nohash", "the app key must be ORG#APP"},
                        Case{"--chat-host 127.0.0.1", "--chat-host, --chat-port and --rest-url go together"},
                        Case{"--chat-port 0", "bad or incomplete option: --chat-port"},
                        Case{"--user", "bad or incomplete option: --user"},
                        Case{"--frobnicate", "bad or incomplete option: --frobnicate"}}) {
    const DemoRun run = runDemo(c.arguments);
    EXPECT_EQ(2, run.exitCode) << c.arguments;
    EXPECT_NE(std::string::npos, run.out.find(c.message)) << c.arguments << "\n" << run.out;
  }
}

TEST(PushDemoTest, UnreachableServiceFailsTheLoginWithItsCode) {
  // Port 1 on loopback refuses every connection.
  const DemoRun run = runDemo("--chat-host 127.0.0.1 --chat-port 1 --rest-url http://127.0.0.1:1 --user bob");
  EXPECT_EQ(1, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("[demo] login failed: 300")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("[demo] failed")) << run.out;
}

}  // namespace

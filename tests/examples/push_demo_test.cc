// Runs the demo program as a user would and checks what it prints.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "testing/push_test_service.h"
#include "testing/test_certs.h"

namespace {

// Runs the demo program as a child process through the shell and judges it only by its exit code
// and its merged output. runDemo fills a DemoRun, the small parsers cut its text into lines, and
// expectFullRun compares the tagged lines one by one with an ordered list of patterns. Other tests
// look for single messages instead, some after starting a PushTestService in the test process and
// passing its address on the command line. The tests expect exit code 0 for success, 1 for a
// failed login and 2 for refused arguments.
struct DemoRun {
  // Stays -1 when the pipe cannot be opened, a value no normal exit can give, since exit statuses
  // run from 0 to 255.
  int exitCode = -1;
  std::string out;
};

// The demo bounds its own waits (service lifetime, login wait, --wait-seconds). It runs in
// `directory` when one is given.
DemoRun runDemo(const std::string& arguments, const std::string& directory = "") {
  DemoRun run;
  // The arguments go in unquoted, so the shell splits them into words. The directory stands in
  // single quotes and must not contain one itself. With a directory given, a relative demo path
  // would be resolved after the cd, and && keeps the demo from running elsewhere when the cd
  // fails. Standard error is merged so that error messages can be found in the same text.
  const std::string command = (directory.empty() ? "" : "cd '" + directory + "' && ") + std::string(QX_PUSH_DEMO_PATH) +
                              " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  // Called only after reading to the end of the output: the demo never blocks on a full pipe, and
  // pclose then waits for the exit status.
  const int status = pclose(pipe);
  // WEXITSTATUS has a meaning only after a normal exit; any other end is reported as -1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Splits at newlines and drops them. Empty lines in between are kept, but a final newline adds
// none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The demo's own lines ([service], [demo], [road]) in order; the proxy writer's lines in between are left out.
std::vector<std::string> demoLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    // rfind with position 0 can match only at the start of the line, so a tag further along in a
    // line does not count.
    if (line.rfind("[service]", 0) == 0 || line.rfind("[demo]", 0) == 0 || line.rfind("[road]", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

// The work directory the demo announced, or empty when it announced none.
std::string workDirectory(const std::string& out) {
  // The space after the six characters belongs to the match, so a longer name is not cut short and
  // taken for the directory.
  static const std::regex announced("\\[demo\\] work directory (/tmp/push_demo_[A-Za-z0-9]{6}) ");
  std::smatch found;
  return std::regex_search(out, found, announced) ? found[1].str() : std::string();
}

// The demo announced its work directory and it is gone.
void expectWorkDirectoryRemoved(const DemoRun& run) {
  const std::string directory = workDirectory(run.out);
  // Leaves this function only, before an empty path could reach the checks and the removal below;
  // the calling test goes on.
  ASSERT_FALSE(directory.empty()) << run.out;
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(directory, error)) << directory;
  // Clears up after a demo that left its directory, once the check has recorded the failure. The
  // error_code form does not throw, and the result does not matter here.
  std::filesystem::remove_all(directory, error);
}

// The demo's whole output against the in-process service, over plain TCP and HTTP or TLS and HTTPS, through the
// edge or (direct) without it. Every REST request of the run goes the same road: the token, the security settings,
// the two push reports and the push settings.
void expectFullRun(const DemoRun& run, const std::string& scheme, bool direct = false) {
  ASSERT_EQ(0, run.exitCode) << run.out;
  // These pieces are regular expressions, so literal dots are escaped; ports differ between runs
  // and are matched as any number.
  const std::string rest = scheme + "://127\\.0\\.0\\.1:[0-9]+";
  const std::string edge = "edge 127\\.0\\.0\\.1:[0-9]+";
  // Without --direct the two kinds of traffic take different chains: message sync uses 101 through
  // the transparent proxy, REST uses 102 through the HTTP proxy.
  const std::string chatRoad = direct ? "direct" : "transparent proxy 127\\.0\\.0\\.1:[0-9]+ -> " + edge + ", chain 101";
  const std::string restRoad = direct ? "direct" : "HTTP proxy 127\\.0\\.0\\.1:[0-9]+ -> " + edge + ", chain 102";
  std::vector<std::string> expected = {
      "\\[service\\] loopback push service started",
      "\\[service\\]   server list:  " + rest + "/quorvix/server\\.json",
      "\\[service\\]   message sync: 127\\.0\\.0\\.1:[0-9]+",
      "\\[service\\]   REST:         " + rest,
      "\\[service\\]   access point: 127\\.0\\.0\\.1:[0-9]+ \\(kut, tls\\)",
  };
  // The edge line comes right after the five service lines, so it has to be added before the rest.
  // With the 22 lines that follow, a run has 28 lines through the edge and 27 without it.
  if (!direct) {
    expected.push_back(
        "\\[service\\]   edge:         127\\.0\\.0\\.1:[0-9]+ \\(kut\\), chain 101 -> 127\\.0\\.0\\.1:[0-9]+, "
        "chain 102 -> 127\\.0\\.0\\.1:[0-9]+");
  }
  const std::vector<std::string> rest_of_run = {
      "\\[demo\\] work directory /tmp/push_demo_[A-Za-z0-9]{6} \\(removed at the end\\)",
      "\\[demo\\] creating the client for app key demo#app",
      "\\[demo\\] logging in as alice with a password, servers from " + rest + "/quorvix/server\\.json",
      "\\[demo\\] logged in as alice in [0-9]+ ms",
      "\\[demo\\] waiting up to 10 s for a qx_custom_notification command message",
      "\\[demo\\] notification shown: \"Welcome\" / \"Your first push from the loopback service\"",
      "\\[service\\] push report: \\{\"report\":\\{\"task_id\":\"loopback-5001\"\\},\"action\":\"arrive\"\\}",
      "\\[demo\\] tapping the notification",
      "\\[service\\] push report: \\{\"report\":\\{\"task_id\":\"loopback-5001\"\\},\"action\":\"click\"\\}",
      "\\[demo\\] ping answered in [0-9]+ ms",
      "\\[demo\\] push settings: display style 1, no-disturb 0",
      "\\[demo\\] logged out",
      "\\[road\\] server configuration: access point 127\\.0\\.0\\.1:[0-9]+, body uri 31 -> 32",
      "\\[road\\] message sync 127\\.0\\.0\\.1:[0-9]+: " + chatRoad,
      "\\[road\\] REST POST /demo/app/token: " + restRoad,
      "\\[road\\] REST GET /demo/app/security: " + restRoad,
      "\\[road\\] REST POST /demo/app/push/report: " + restRoad,
      "\\[road\\] REST POST /demo/app/push/report: " + restRoad,
      "\\[road\\] REST GET /demo/app/users/alice: " + restRoad,
      "\\[service\\] stopped after 1 login\\(s\\) and 1 push\\(es\\)",
      direct ? "\\[service\\] edge relayed 0 connection\\(s\\); [1-9][0-9]* reached the service directly"
             : "\\[service\\] edge relayed [1-9][0-9]* connection\\(s\\); 0 reached the service directly",
      "\\[demo\\] done",
  };
  expected.insert(expected.end(), rest_of_run.begin(), rest_of_run.end());
  const std::vector<std::string> got = demoLines(run.out);
  // Equal sizes keep got[i] in range below. A missing or extra line would also shift all later
  // pairs, so the whole output is printed instead.
  ASSERT_EQ(expected.size(), got.size()) << run.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    // regex_match must cover the whole line, so unexpected text at either end fails too.
    EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << "line " << i << ": " << got[i];
  }
  expectWorkDirectoryRemoved(run);
}

TEST(PushDemoTest, WithoutArgumentsShowsThePushedNotificationAndItsReportsReachTheService) {
  expectFullRun(runDemo(""), "http");
}

// Only the URL scheme changes in the expected output; the access point line reads tls with and
// without this option.
TEST(PushDemoTest, WithTlsTheServiceSpeaksTlsAndHttpsUnderACaTheDemoTrusts) { expectFullRun(runDemo("--tls"), "https"); }

// The last counts turn round here: the edge must have relayed 0 connections and at least one must
// have reached the service directly.
TEST(PushDemoTest, DirectRunsWithoutTheEdgeAndEveryRoadIsDirect) { expectFullRun(runDemo("--direct"), "http", true); }

// A service of the user's own, out of process for the demo, carries no edge: its list leaves acceleration off.
TEST(PushDemoTest, ARefusedServerListFallsBackToTheGivenTcpResolver) {
  quorvix::test::PushTestService::Options options;
  options.edge = false;
  quorvix::test::PushTestService service(options);
  ASSERT_TRUE(service.start());
  service.serveUserSettings("alice");
  // Port 1 on loopback refuses every connection.
  const DemoRun run = runDemo("--server-list-url http://127.0.0.1:1/quorvix/server.json --tcp-resolver 127.0.0.1:" +
                              std::to_string(service.tcpResolverPort()));
  EXPECT_EQ(0, run.exitCode) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\\[demo\\] logged in as alice in [0-9]+ ms"))) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("[demo] notification shown: \"Welcome\"")) << run.out;
  // Shows that the login reached this service through the resolver, as the list URL could not have
  // led there.
  EXPECT_EQ(1, service.logins());
}

// The two runs differ only in the CA file, so the different outcomes come from the certificate
// check.
TEST(PushDemoTest, AGivenCaFileIsWhatTlsTrusts) {
  quorvix::test::PushTestService::Options options;
  options.tls = true;
  options.edge = false;
  quorvix::test::PushTestService service(options);
  ASSERT_TRUE(service.start());
  service.serveUserSettings("alice");
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/qx_demo_ca_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // demo reads it.
  std::ofstream(dir + "/service.pem") << service.caCertPem();
  std::ofstream(dir + "/other.pem") << quorvix::test::sharedTestCertificates().caCertPem;
  const std::string list = " --tls --server-list-url " + service.serverListUrl();
  const DemoRun trusted = runDemo("--ca-file " + dir + "/service.pem" + list);
  EXPECT_EQ(0, trusted.exitCode) << trusted.out;
  EXPECT_NE(std::string::npos, trusted.out.find("[demo] notification shown: \"Welcome\"")) << trusted.out;
  const DemoRun untrusted = runDemo("--ca-file " + dir + "/other.pem" + list);
  EXPECT_EQ(1, untrusted.exitCode) << untrusted.out;
  EXPECT_NE(std::string::npos, untrusted.out.find("[demo] login failed: ")) << untrusted.out;
  // rmdir removes only an empty directory, so both files go first.
  std::remove((dir + "/service.pem").c_str());
  std::remove((dir + "/other.pem").c_str());
  rmdir(dir.c_str());
}

TEST(PushDemoTest, LeavesNothingInTheDirectoryItRunsIn) {
  char pattern[] = "/tmp/qx_demo_cwd_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string directory = pattern;
  // The new, empty directory is the demo's working directory, so a file it creates by a relative
  // name shows up here.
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
  // The check above does not end the test, so leftovers are still deleted and rmdir can succeed.
  for (const std::string& name : left) std::remove((directory + "/" + name).c_str());
  rmdir(directory.c_str());
}

TEST(PushDemoTest, HelpAndBadArguments) {
  const DemoRun help = runDemo("--help");
  EXPECT_EQ(0, help.exitCode);
  for (const char* option : {"--app-key", "--user", "--password", "--server-list-url", "--chat-host", "--chat-port",
                             "--rest-url", "--ca-file", "--tcp-resolver", "--tls", "--direct", "--help"}) {
    EXPECT_NE(std::string::npos, help.out.find(option)) << option;
  }
  struct Case {
    const char* arguments;
    const char* message;
  };
  // The cases cover malformed values, a missing value, an incomplete group, an unknown option and
  // unreadable files; "/" exists but is a directory. For the resolver, the port is missing, 0 or
  // above 65535 (70000), or the host is empty.
  for (const Case& c : {Case{"--app-key nohash", "the app key must be ORG#APP"},
                        Case{"--chat-host 127.0.0.1", "--chat-host, --chat-port and --rest-url go together"},
                        Case{"--chat-port 0", "bad or incomplete option: --chat-port"},
                        Case{"--user", "bad or incomplete option: --user"},
                        Case{"--frobnicate", "bad or incomplete option: --frobnicate"},
                        Case{"--ca-file /nonexistent/ca.pem", "cannot read the CA file /nonexistent/ca.pem"},
                        Case{"--ca-file /", "cannot read the CA file /"},
                        Case{"--tcp-resolver 127.0.0.1", "--tcp-resolver takes HOST:PORT"},
                        Case{"--tcp-resolver 127.0.0.1:0", "--tcp-resolver takes HOST:PORT"},
                        Case{"--tcp-resolver :2020", "--tcp-resolver takes HOST:PORT"},
                        Case{"--tcp-resolver 127.0.0.1:70000", "--tcp-resolver takes HOST:PORT"}}) {
    const DemoRun run = runDemo(c.arguments);
    // Code 2 sets refused arguments apart from a login that was tried and failed, which gives 1.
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
  expectWorkDirectoryRemoved(run);
}

// A failed login leaves nothing of the client behind: not its configuration, its server list or its key store.
TEST(PushDemoTest, AFailedLoginLeavesNoWorkDirectory) {
  quorvix::test::PushTestService::Options options;
  options.edge = false;
  quorvix::test::PushTestService service(options);
  ASSERT_TRUE(service.start());
  struct Case {
    std::string arguments;
    std::string failure;
  };
  // The service's list names its servers, but the token request finds nothing at this app key's path.
  const std::vector<Case> cases = {
      {"--app-key other#app --server-list-url " + service.serverListUrl(), "[demo] login failed: "},
      {"--server-list-url http://127.0.0.1:1/quorvix/server.json", "[demo] login failed: "},
  };
  for (const Case& c : cases) {
    const DemoRun run = runDemo(c.arguments);
    EXPECT_EQ(1, run.exitCode) << c.arguments << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.failure)) << c.arguments << "\n" << run.out;
    // A fatal failure in here ends only the helper, so the remaining case still runs.
    expectWorkDirectoryRemoved(run);
  }
}

}  // namespace

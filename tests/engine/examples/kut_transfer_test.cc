// Runs the kut transfer demo as a user would and checks what it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <iterator>
#include <regex>
#include <string>

namespace {

#ifdef KELTO_KUT_TRANSFER_PATH

// Real exit codes run from 0 to 255, so -1 can't be mistaken for one; it stays when the pipe can't
// be opened.
struct DemoRun {
  int exit_code = -1;
  std::string out;
};

// Runs the demo through the shell, which splits the arguments at spaces, and folds stderr into the
// same text, so usage and error messages land in `out` too. The output is read to its end before
// pclose waits for the process; otherwise a demo with much to print could block on a full pipe.
DemoRun RunDemo(const std::string& arguments) {
  DemoRun run;
  FILE* pipe = popen((std::string(KELTO_KUT_TRANSFER_PATH) + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  // Only a normal exit yields a code; any other end is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(KutTransferDemoTest, ACodedReliableTransferAtFivePercentLossComesBackIntactWithRecoveries) {
  DemoRun run = RunDemo("--bytes 262144 --loss 5 --stream-type 6 --delay-ms 5 --seed 3");
  ASSERT_EQ(0, run.exit_code) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("[transfer] echoed 262144 of 262144 bytes")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("[transfer] sha256 matches\n")) << run.out;
  std::smatch match;
  // An intact echo alone could come from retransmission, so the count must also show that at least
  // one loss was repaired by the coding.
  ASSERT_TRUE(std::regex_search(run.out, match, std::regex("FEC recoveries: ([0-9]+)"))) << run.out;
  EXPECT_GT(std::stoul(match[1]), 0u) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("goodput: [0-9]+\\.[0-9]{2} Mbit/s"))) << run.out;
  // The resident memory before connecting and at its peak, and their difference.
  ASSERT_TRUE(std::regex_search(
      run.out, match,
      std::regex("resident memory: idle ([0-9]+\\.[0-9]) MiB, peak ([0-9]+\\.[0-9]) MiB, peak above idle "
                 "([0-9]+\\.[0-9]) MiB\n")))
      << run.out;
  // All three figures are rounded to one decimal on their own, so the printed difference can be
  // 0.1 off. Idle 10.04 prints as 10.0 and peak 20.06 as 20.1, while their difference 10.02 prints
  // as 10.0, not 10.1. The extra 0.01 absorbs floating-point error.
  const double idle = std::stod(match[1]), peak = std::stod(match[2]), above = std::stod(match[3]);
  EXPECT_GT(idle, 0) << run.out;
  EXPECT_GE(peak, idle) << run.out;
  EXPECT_NEAR(peak - idle, above, 0.11) << run.out;
}

// The demo sets what the link lost beside what the connections declared lost, and says what buffers it got.
TEST(KutTransferDemoTest, ItPrintsTheRelaysAndTheSocketsDropsBesideTheDeclaredLosses) {
  struct Case {
    const char* arguments;
    const char* asked;
  };
  // Without the option the demo asks for 4194304 bytes. Asking for 0 must still report non-zero
  // granted sizes, which is why the patterns below start them with [1-9].
  for (const Case& c : {Case{"--bytes 262144", "4194304"}, Case{"--bytes 262144 --socket-buffer 0", "0"}}) {
    DemoRun run = RunDemo(c.arguments);
    ASSERT_EQ(0, run.exit_code) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("[transfer] sha256 matches\n")) << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex(std::string("\\[transfer\\] socket buffers: asked ") + c.asked +
                            " bytes, granted receive [1-9][0-9]*, send [1-9][0-9]*\n")))
        << run.out;
    // A clean relay drops nothing itself.
    EXPECT_NE(std::string::npos,
              run.out.find("[transfer] relay dropped datagrams: 0 up, 0 down; with stream data: 0 up, 0 down\n"))
        << run.out;
    // Any count passes here, zero included; only the shape of the line is fixed.
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\\[transfer\\] socket queues dropped datagrams: [0-9]+ on receive, [0-9]+ on send\n")))
        << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out,
        std::regex("\\[transfer\\] losses: [0-9]+ data datagrams dropped, [0-9]+ stream frames declared lost\n")))
        << run.out;
  }
  DemoRun lossy = RunDemo("--bytes 262144 --loss 10 --seed 5");
  ASSERT_EQ(0, lossy.exit_code) << lossy.out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(lossy.out, match, std::regex("relay dropped datagrams: ([0-9]+) up, ([0-9]+) down")))
      << lossy.out;
  // The two directions are added because either one alone may happen to lose nothing.
  EXPECT_GT(std::stoul(match[1]) + std::stoul(match[2]), 0u) << lossy.out;
}

// Encrypted by default; both ways the echo comes back intact.
TEST(KutTransferDemoTest, ItRunsEncryptedByDefaultAndInTheClearOnRequest) {
  struct Case {
    const char* arguments;
    const char* mode;
  };
  for (const Case& c :
       {Case{"--bytes 131072", ", encrypted\n"}, Case{"--bytes 131072 --encrypt 0", ", not encrypted\n"}}) {
    DemoRun run = RunDemo(c.arguments);
    ASSERT_EQ(0, run.exit_code) << run.out;
    // Neither case passes a seed, so this also fixes the default seed at 1. The text runs from the
    // seed to the mode, so ", encrypted" can't match inside ", not encrypted".
    EXPECT_NE(std::string::npos, run.out.find(std::string("seed 1") + c.mode)) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("[transfer] sha256 matches\n")) << run.out;
  }
}

// At zero loss and delay the transfer runs through the relay and then straight to the server, each with its own
// figures and its own ratio to the one TCP reference; with loss, or when asked for one road, only that road runs.
TEST(KutTransferDemoTest, AtZeroLossItRunsBothRoadsElseTheOneAskedFor) {
  struct Case {
    const char* arguments;
    bool relay;
    bool direct;
  };
  // Matches one whole cpu line, process and loop thread figures together, so that counting the
  // matches below counts the roads that ran.
  const std::regex cpu(
      "cpu: [0-9]+\\.[0-9]{2} core-s, [0-9]+\\.[0-9] core-s per GB echoed \\(process\\); loop thread \\(both ends\\) "
      "[0-9]+\\.[0-9]{2} core-s, [0-9]+\\.[0-9] core-s per GB\n");
  // Loss or delay, each on its own, is enough to leave only the relay road. At zero loss and delay
  // the --direct option picks one road in place of both.
  for (const Case& c : {Case{"--bytes 262144", true, true}, Case{"--bytes 262144 --loss 2", true, false},
                        Case{"--bytes 262144 --delay-ms 2", true, false}, Case{"--bytes 262144 --direct 1", false, true},
                        Case{"--bytes 262144 --direct 0", true, false}}) {
    DemoRun run = RunDemo(c.arguments);
    ASSERT_EQ(0, run.exit_code) << run.out;
    for (const char* prefix : {"[transfer]", "[direct]"}) {
      // Each prefix is checked for absence as well as presence, so a road that should not run may
      // not print any of these lines.
      const bool expected = std::string(prefix) == "[transfer]" ? c.relay : c.direct;
      const std::string p(prefix);
      EXPECT_EQ(expected, run.out.find(p + " echoed 262144 of 262144 bytes") != std::string::npos)
          << c.arguments << "\n" << run.out;
      EXPECT_EQ(expected, run.out.find(p + " sha256 matches\n") != std::string::npos) << c.arguments;
      EXPECT_EQ(expected, run.out.find(p + " kut/TCP ") != std::string::npos) << c.arguments;
      EXPECT_EQ(expected, run.out.find(p + " cpu: ") != std::string::npos) << c.arguments;
    }
    // The distance to the end iterator is the number of matches: two when both roads ran,
    // otherwise one.
    EXPECT_EQ(c.relay && c.direct ? 2 : 1,
              std::distance(std::sregex_iterator(run.out.begin(), run.out.end(), cpu), std::sregex_iterator()))
        << c.arguments << "\n" << run.out;
    // The TCP reference is printed under [transfer] even when only the direct road runs. That is
    // why the loop above looks for particular lines and not for the bare prefix.
    EXPECT_NE(std::string::npos, run.out.find("[transfer] plain TCP echo of the same bytes: ")) << run.out;
  }
}

// Covers a missing value, a refused stream type, a percentage above 100, text in place of a
// number, an unknown option, a negative size, and switches that are neither 0 nor 1. Exit code 2
// keeps these refusals apart from the -1 that RunDemo gives when the demo did not run.
TEST(KutTransferDemoTest, BadOptionsAreRefusedWithUsage) {
  for (const char* arguments : {"--loss", "--stream-type 3", "--loss 101", "--bytes x", "--colour blue",
                                "--socket-buffer -1", "--encrypt 2", "--direct 2"}) {
    DemoRun run = RunDemo(arguments);
    EXPECT_EQ(2, run.exit_code) << arguments << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find("usage: kut_transfer")) << arguments;
  }
}

#endif

}  // namespace

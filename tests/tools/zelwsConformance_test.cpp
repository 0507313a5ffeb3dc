// Conformance: zelws --autobahn against the team's fuzzing server
// (tests/conformance/fuzzingserver.py) on loopback. No case may be FAILED.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zelwsRun.h"

namespace zel::test {
namespace {

const std::string kPython = "/usr/bin/python3";

std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct THarness {
  pid_t Pid = -1;
  int Port = 0;
  std::string Log, Report;
};

// Starts the fuzzing server on an ephemeral port of 127.0.0.1.
THarness StartHarness(const std::string& aName, const std::vector<std::string>& aExtra = {}) {
  THarness h;
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/conformance";
  ::mkdir(dir.c_str(), 0755);
  const std::string portFile = dir + "/" + aName + ".port";
  h.Log = dir + "/" + aName + ".log";
  h.Report = dir + "/" + aName + ".json";
  ::unlink(portFile.c_str());
  ::unlink(h.Report.c_str());
  std::vector<std::string> args = {kPython,
                                   std::string(ZEL_SOURCE_DIR) + "/tests/conformance/fuzzingserver.py",
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--port-file",
                                   portFile,
                                   "--report",
                                   h.Report,
                                   "--exit-after-report",
                                   "--timeout",
                                   "600"};
  args.insert(args.end(), aExtra.begin(), aExtra.end());
  h.Pid = StartBackground(args, h.Log);
  WaitUntil([&] {
    const std::string text = ReadFile(portFile);
    if (!text.empty()) h.Port = std::stoi(text);
    return h.Port != 0;
  });
  if (h.Port == 0) {
    StopBackground(h.Pid, 0);
    throw std::runtime_error("the fuzzing server did not start; log:\n" + ReadFile(h.Log));
  }
  return h;
}

// The FAILED lines of the server's summary.
std::string FailedLines(const std::string& aLog) {
  std::string out;
  for (const std::string& l : Lines(aLog))
    if (l.rfind("FAILED ", 0) == 0 || l.rfind("report for", 0) == 0) out += l + "\n";
  return out;
}

TEST(ZelwsConformance, NoCaseOfGroups1To7_9_10Fails) {
  THarness h = StartHarness("zelws");
  const std::string url = "ws://127.0.0.1:" + std::to_string(h.Port);
  const TRunResult r = RunProcess({ZelwsPath(), "--autobahn", "zelws", url}, "", 240000);
  const int harness = StopBackground(h.Pid, 10000);
  const std::string log = ReadFile(h.Log);
  EXPECT_FALSE(r.TimedOut) << "zelws --autobahn did not finish in time; server log:\n" << log;
  EXPECT_EQ(r.Status, 0) << "stderr: " << r.Err;
  EXPECT_TRUE(r.Err.empty()) << r.Err;
  ASSERT_NE(ReadFile(h.Report), "") << "no report written; server log:\n" << log;
  EXPECT_NE(log.find("report for zelws:"), std::string::npos) << log;
  EXPECT_EQ(harness, 0) << "cases FAILED:\n" << FailedLines(log);
  std::cout << FailedLines(log) << "zelws run: " << r.Seconds << " s\n";
}

// Groups 12 and 13: permessage-deflate with every answer the suite gives,
// five kinds of data, messages of 16 B to 128 KiB, whole and fragmented
// (zelws --compress offers the extension).
TEST(ZelwsConformance, NoCaseOfCompressionGroups12And13Fails) {
  THarness h = StartHarness("zelws-deflate", {"--compression"});
  const std::string url = "ws://127.0.0.1:" + std::to_string(h.Port);
  const TRunResult r = RunProcess({ZelwsPath(), "--compress", "--autobahn", "zelws", url}, "", 400000);
  const int harness = StopBackground(h.Pid, 10000);
  const std::string log = ReadFile(h.Log);
  EXPECT_FALSE(r.TimedOut) << "zelws --autobahn did not finish in time; server log:\n" << log;
  EXPECT_EQ(r.Status, 0) << "stderr: " << r.Err;
  EXPECT_TRUE(r.Err.empty()) << r.Err;
  EXPECT_NE(log.find("report for zelws: 216 cases"), std::string::npos) << log;
  EXPECT_EQ(harness, 0) << "cases FAILED:\n" << FailedLines(log);
  std::cout << FailedLines(log) << "zelws compression run: " << r.Seconds << " s\n";
}

// The server must be able to fail a client: a client that echoes
// everything and checks nothing (tests/conformance/naive_client.py) gets
// the protocol-error cases FAILED.
TEST(ZelwsConformance, TheServerFailsANonConformingClient) {
  THarness h = StartHarness("naive", {"--scale", "64", "--fail-timeout", "0.3", "--cases",
                                      "1.1.1,2.5,2.10,3.1,4.1.1,5.1,5.9,5.19,6.3.1,6.12.1,6.22.1,7.3.2,7.5.1,"
                                      "7.9.1,9.1.1"});
  const TRunResult r =
      RunProcess({kPython, std::string(ZEL_SOURCE_DIR) + "/tests/conformance/naive_client.py",
                  "ws://127.0.0.1:" + std::to_string(h.Port), "naive"},
                 "", 240000);
  const int harness = StopBackground(h.Pid, 10000);
  const std::string log = ReadFile(h.Log);
  ASSERT_FALSE(r.TimedOut) << log;
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(harness, 1) << log;
  const std::string failed = FailedLines(log);
  // A protocol error of each kind the client must notice, and the echo
  // cases it passes.
  for (const char* id :
       {"FAILED 2.5:", "FAILED 3.1:", "FAILED 4.1.1:", "FAILED 5.1:", "FAILED 5.9:", "FAILED 6.3.1:",
        "FAILED 6.12.1:", "FAILED 7.3.2:", "FAILED 7.5.1:", "FAILED 7.9.1:"})
    EXPECT_NE(failed.find(id), std::string::npos) << id << " not FAILED:\n" << failed;
  for (const char* id : {"FAILED 1.1.1:", "FAILED 2.10:", "FAILED 5.19:", "FAILED 6.22.1:", "FAILED 9.1.1:"})
    EXPECT_EQ(failed.find(id), std::string::npos) << id << " FAILED:\n" << failed;
}

}  // namespace
}  // namespace zel::test

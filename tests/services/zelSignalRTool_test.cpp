// The zelsignalr command against the local hub server: what it prints, its
// error line and its exit status. The program is the build's
// tools/zelsignalr (built with the tools).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/zelPeers.h"

namespace zel {
namespace {

struct TRun {
  int Status = -1;
  std::string Output;  // standard output and standard error
};

std::string Tool() { return ZEL_BINARY_DIR "/tools/zelsignalr"; }

std::string HubURL(const std::string& aHub) {
  return "http://127.0.0.1:" + std::to_string(zelPeerPort("SIGNALR_PORT")) + aHub;
}

// Reads aPipe up to its end, or up to a line equal to aUntil when given.
std::string ReadLines(FILE* aPipe, const std::string& aUntil = {}) {
  std::string out;
  std::array<char, 1024> buffer{};
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), aPipe)) {
    out += buffer.data();
    if (!aUntil.empty() && std::string(buffer.data()).rfind(aUntil, 0) == 0) break;
  }
  return out;
}

// Runs a shell command line.
TRun RunCommand(const std::string& aCommand) {
  TRun r;
  FILE* pipe = popen((aCommand + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  r.Output = ReadLines(pipe);
  const int status = pclose(pipe);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TRun RunTool(const std::string& aArguments) { return RunCommand("'" + Tool() + "' " + aArguments); }

TEST(SignalRTool, PrintsResultsItemsAndErrors) {
  const std::string hub = HubURL("/hub");
  const struct {
    std::string Arguments;
    int Status;
    std::string Output;
  } cases[] = {
      {hub + " invoke Add 2 3", 0, "5\n"},
      {hub + " invoke Add -2 -3", 0, "-5\n"},  // negative numbers after the method are arguments
      {hub + " invoke Echo '{\"a\": [1, \"x\"]}'", 0, "{\"a\":[1,\"x\"]}\n"},
      {hub + " invoke Echo '\"say \\\"hi\\\"\"'", 0, "\"say \\\"hi\\\"\"\n"},
      {hub + " invoke Fail '\"It did not work\"'", 1, "zelsignalr: It did not work\n"},
      {hub + " stream Counter 3 0", 0, "0\n1\n2\n"},
      {hub + " stream Counter 100000 2 -n 2", 0, "0\n1\n"},
      {hub + " --skip-negotiation invoke Add 1 1", 0, "2\n"},
      {"--ping 1 " + hub + " invoke Add 1 2", 0, "3\n"},
      {hub + " invoke Add hello", 2,
       "zelsignalr: argument 1 is not a JSON value: hello (text needs its quotes: '\"text\"')\n"},
      {HubURL("/badhandshake") + " invoke Add 1 2", 1, "zelsignalr: Handshake refused by the test hub.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments);
    const TRun r = RunTool(c.Arguments);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Output, c.Output);
  }
}

TEST(SignalRTool, TokenStepWithThePasswordFromTheEnvironment) {
  const std::string hub = HubURL("/authhub");
  TRun r = RunCommand("ZELSIGNALR_PASSWORD=wrong '" + Tool() + "' --user zel " + hub + " invoke WhoAmI");
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Output, "zelsignalr: {\"error\":\"Invalid user name or password.\"}\n");
  // A password is never taken from the command line.
  r = RunTool("--user zel --password zelpass " + hub + " invoke WhoAmI");
  EXPECT_EQ(r.Status, 2);
  r = RunCommand("ZELSIGNALR_PASSWORD=zelpass '" + Tool() + "' --user zel " + hub + " invoke WhoAmI");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, "\"zel\"\n");
}

TEST(SignalRTool, ListenPrintsEachCallOfItsMethodsAsOneLine) {
  const std::string hub = HubURL("/chat");
  FILE* listener = popen(("'" + Tool() + "' -v " + hub + " listen News Other -C 2 2>&1").c_str(), "r");
  ASSERT_NE(listener, nullptr);
  // Connected once the hub accepted the handshake: what is broadcast now reaches it.
  const std::string connected = ReadLines(listener, "* connected");
  ASSERT_NE(connected.find("* connected"), std::string::npos) << connected;
  EXPECT_EQ(RunTool(hub + " invoke Broadcast '\"Ignored\"' 0").Status, 0);
  EXPECT_EQ(RunTool(hub + " invoke Broadcast '\"News\"' '{\"n\":1}'").Status, 0);
  EXPECT_EQ(RunTool(hub + " invoke Broadcast '\"Other\"' '\"x\"'").Status, 0);
  const std::string rest = ReadLines(listener);
  const int status = pclose(listener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rest;
  EXPECT_EQ(rest,
            "{\"type\":1,\"target\":\"News\",\"arguments\":[{\"n\":1}]}\n"
            "{\"type\":1,\"target\":\"Other\",\"arguments\":[\"x\"]}\n");
}

}  // namespace
}  // namespace zel

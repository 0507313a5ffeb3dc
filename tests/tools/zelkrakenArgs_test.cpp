// zelkraken's command line: shared options, the words passed on to the
// subcommand, the key file and the REST call arguments.
#include "zelkraken/zelkrakenArgs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zel/base/zelStrings.h"

namespace zel::zelkraken {
namespace {

// Shared options are taken out wherever they stand, before or after the subcommand, and every
// other word goes to line.Args in its original order. In the last case "--demo" follows the
// subcommand's words and is still taken, leaving {"SendOrder", "orderType=lmt"}.
TEST(ZelkrakenArgs, SharedOptionsAndTheSubcommandsWords) {
  struct Case {
    std::vector<std::string> Args;
    std::string Command;
    std::vector<std::string> Rest;
  };
  const Case cases[] = {
      {{"rest", "spot", "Time"}, "rest", {"spot", "Time"}},
      {{"-v", "rest", "--rest-url", "https://127.0.0.1:9/", "spot", "Balance", "--key-file", "k"},
       "rest",
       {"spot", "Balance"}},
      // Options the shared reader does not know go to the subcommand as written.
      {{"book", "XBT/USD", "--depth", "10", "--reqid=7", "-n", "3"},
       "book",
       {"XBT/USD", "--depth", "10", "--reqid=7", "-n", "3"}},
      {{"futures-rest", "SendOrder", "orderType=lmt", "--demo"},
       "futures-rest",
       {"SendOrder", "orderType=lmt"}},
  };
  for (const Case& c : cases) {
    TCommandLine line;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.Args, line, error)) << error;
    EXPECT_EQ(line.Command, c.Command);
    EXPECT_EQ(line.Args, c.Rest);
  }
  // Every shared option in one line, in both the "--name value" and the "--name=value" forms; the
  // trailing "x" only stands in the subcommand's place.
  TCommandLine line;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--cacert", "ca.pem", "-k", "--futures-rest-url=https://localhost:1",
                                "--demo", "--ws-url", "wss://127.0.0.1:2", "--key-file", "keys", "-v", "x"},
                               line, error))
      << error;
  EXPECT_EQ(line.Options.Connection.CACert, "ca.pem");
  EXPECT_TRUE(line.Options.Connection.Insecure);
  EXPECT_TRUE(line.Options.Connection.Verbose);
  EXPECT_EQ(line.Options.FuturesRestURL, "https://localhost:1");
  EXPECT_EQ(line.Options.WsURL, "wss://127.0.0.1:2");
  EXPECT_TRUE(line.Options.Demo);
  EXPECT_EQ(line.Options.KeyFile, "keys");
}

// Key and secret are refused on the command line whatever their form. URLs are refused for a wrong
// scheme, a '?' or a space, or an empty host. The last two cases have an empty ErrorPart, which
// find always matches, so they only require a failure with some message: an option missing its
// value at the end, and a flag given a value.
TEST(ZelkrakenArgs, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> Args;
    const char* ErrorPart;
  };
  const Case cases[] = {
      {{"--key", "abc", "rest", "Balance"}, "visible to other users"},
      {{"--secret=abc", "rest", "Balance"}, "visible to other users"},
      {{"--rest-url", "ftp://host", "rest", "Time"}, "does not start with"},
      {{"--rest-url", "https://host?x=1", "rest", "Time"}, "character"},
      {{"--rest-url", "https://", "rest", "Time"}, "no host"},
      {{"--futures-rest-url", "https://a b", "rest", "Time"}, "character"},
      {{"rest", "Time", "--rest-url"}, ""},
      {{"--demo=yes", "rest", "Time"}, ""},
  };
  for (const Case& c : cases) {
    TCommandLine line;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.Args, line, error)) << c.Args[0];
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << error;
  }
}

// Each argument is split at its first '=', so "description=a=b" gives the value "a=b". Repeated
// names stay, in order, and an empty value is allowed. A word without '=', an empty name and an
// option-like word are refused.
TEST(ZelkrakenArgs, CallArguments) {
  std::vector<std::pair<std::string, std::string>> items;
  std::string error;
  ASSERT_TRUE(ParseCallArgs({"pair=XBTUSD", "pair=XBT/EUR", "description=a=b", "since="}, items, error));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pair", "XBTUSD"}, {"pair", "XBT/EUR"}, {"description", "a=b"}, {"since", ""}};
  EXPECT_EQ(items, expected);
  for (const char* bad : {"pair", "=x", "--depth=3"}) EXPECT_FALSE(ParseCallArgs({bad}, items, error)) << bad;
}

// Each test gets its own temporary directory, named with a fresh GUID. The two environment
// variables are cleared before and after, so values exported in the shell cannot change a result
// and a test's setenv does not reach the next test.
class ZelkrakenKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() / ("zelkraken-keys-" + NewGUIDText());
    std::filesystem::create_directories(FDir);
    ::unsetenv("ZEL_KRAKEN_KEY");
    ::unsetenv("ZEL_KRAKEN_SECRET");
  }
  void TearDown() override {
    std::filesystem::remove_all(FDir);
    ::unsetenv("ZEL_KRAKEN_KEY");
    ::unsetenv("ZEL_KRAKEN_SECRET");
  }
  // chmod sets the exact mode after the file is written, so the permission bits a case needs do
  // not depend on the umask.
  std::string Write(const std::string& aName, const std::string& aText, mode_t aMode) {
    const std::string path = (FDir / aName).string();
    std::ofstream(path) << aText;
    ::chmod(path.c_str(), aMode);
    return path;
  }
  std::filesystem::path FDir;
};

// Three key-file layouts are accepted: key then secret on two lines; the same with a '#' line,
// blank lines and CRLF endings; and key= and secret= lines in any order. With no KeyFile set, the
// environment variables give the credentials.
TEST_F(ZelkrakenKeys, FromTheFileOrTheEnvironment) {
  struct Case {
    const char* Text;
    const char* Key;
    const char* Secret;
  };
  const Case cases[] = {
      {"the-key\nc2VjcmV0\n", "the-key", "c2VjcmV0"},
      {"# mine\r\n\r\nthe-key\r\nc2VjcmV0\r\n", "the-key", "c2VjcmV0"},
      {"secret=c2VjcmV0\nkey=the-key\n", "the-key", "c2VjcmV0"},
  };
  for (const Case& c : cases) {
    TKrakenOptions options;
    options.KeyFile = Write("keys", c.Text, 0600);
    TCredentials credentials;
    std::string error;
    ASSERT_TRUE(LoadCredentials(options, credentials, error)) << error;
    EXPECT_EQ(credentials.Key, c.Key);
    EXPECT_EQ(credentials.Secret, c.Secret);
  }
  ::setenv("ZEL_KRAKEN_KEY", "env-key", 1);
  ::setenv("ZEL_KRAKEN_SECRET", "ZW52", 1);
  TCredentials credentials;
  std::string error;
  ASSERT_TRUE(LoadCredentials(TKrakenOptions{}, credentials, error));
  EXPECT_EQ(credentials.Key, "env-key");
  EXPECT_EQ(credentials.Secret, "ZW52");
}

// Refused files: one readable by group and others (0644), one with a single line, and a missing
// path. The error text never contains the secret, whatever the cause.
TEST_F(ZelkrakenKeys, UnusableFilesAreRefusedWithoutShowingTheirContent) {
  struct Case {
    std::string Path;
    const char* ErrorPart;
  };
  const Case cases[] = {
      {Write("open", "the-key\nc2VjcmV0\n", 0644), "readable by others"},
      {Write("half", "the-key\n", 0600), "no key and secret"},
      {(FDir / "missing").string(), "cannot read"},
  };
  for (const Case& c : cases) {
    TKrakenOptions options;
    options.KeyFile = c.Path;
    TCredentials credentials;
    std::string error;
    EXPECT_FALSE(LoadCredentials(options, credentials, error)) << c.Path;
    EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << error;
    EXPECT_EQ(error.find("c2VjcmV0"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace zel::zelkraken

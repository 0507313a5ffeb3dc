// The zelws command line, parsed without running anything. The parser is the
// tool's library zelws_args, which this test program links.
#include <gtest/gtest.h>

#include "zelws/zelwsArgs.h"

namespace zel::zelws {
namespace {

TEST(ZelwsArgs, EveryOptionReachesItsField) {
  const TParseResult r = ParseArguments({"-H",
                                         "X-A: 1",
                                         "--header=X-B: two",
                                         "--subprotocol",
                                         "chat.v1",
                                         "--origin",
                                         "http://example.test",
                                         "--proxy",
                                         "socks5://us%40er:p%3Ass@127.0.0.1:1080",
                                         "--cacert",
                                         "/tmp/ca.pem",
                                         "-k",
                                         "--compress",
                                         "--ping",
                                         "5",
                                         "--binary",
                                         "--chunk",
                                         "4096",
                                         "--raw",
                                         "-6",
                                         "-n",
                                         "3",
                                         "-q",
                                         "--max-size",
                                         "1048576",
                                         "-v",
                                         "wss://127.0.0.1:8443/path?x=1"});
  ASSERT_EQ(r.Error, "");
  const TOptions& o = r.Options;
  EXPECT_EQ(o.URL, "wss://127.0.0.1:8443/path?x=1");
  EXPECT_EQ(o.Headers, (std::vector<std::string>{"X-A: 1", "X-B: two"}));
  EXPECT_EQ(o.Subprotocol, "chat.v1");
  EXPECT_EQ(o.Origin, "http://example.test");
  EXPECT_TRUE(o.Proxy.Enabled);
  EXPECT_EQ(o.Proxy.Scheme, "socks5");
  EXPECT_EQ(o.Proxy.Host, "127.0.0.1");
  EXPECT_EQ(o.Proxy.Port, 1080);
  EXPECT_EQ(o.Proxy.Username, "us@er");
  EXPECT_EQ(o.Proxy.Password, "p:ss");
  EXPECT_EQ(o.CACert, "/tmp/ca.pem");
  EXPECT_TRUE(o.Insecure && o.Compress && o.Binary && o.Raw && o.Quiet && o.Verbose);
  EXPECT_EQ(o.PingSeconds, 5);
  EXPECT_EQ(o.Count, 3u);
  EXPECT_EQ(o.MaxSize, 1048576u);
  EXPECT_EQ(o.Chunk, 4096u);
  EXPECT_EQ(o.Family, tools::TAddressFamily::IPv6);
  EXPECT_EQ(o.AutobahnAgent, "");
}

TEST(ZelwsArgs, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {},                                         // no URL
      {"http://127.0.0.1/"},                      // not a WebSocket URL
      {"ws://a/", "ws://b/"},                     // two URLs
      {"--bogus", "ws://a/"},                     // unknown option
      {"-H", "no colon", "ws://a/"},              // not a header line
      {"-H", "X: a\r\nInjected: 1", "ws://a/"},   // header injection
      {"--origin", "o\nX: 1", "ws://a/"},         // origin injection
      {"--subprotocol", "p\r\nX: 1", "ws://a/"},  // subprotocol injection
      {"-n", "-1", "ws://a/"},                    // bad number
      {"--ping", "x", "ws://a/"},                 // bad number
      {"--max-size", "ws://a/"},                  // value missing (URL taken, then none)
      {"ws://a/", "--autobahn"},                  // value missing
      {"--binary=1", "ws://a/"},                  // a flag takes no value
      {"--chunk", "10", "ws://a/"},               // --chunk without --binary
      {"--binary", "--chunk", "0", "ws://a/"},    // an empty chunk
      {"ws://:80/"},                              // no host
  };
  for (const auto& args : bad) {
    const TParseResult r = ParseArguments(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_NE(r.Error, "") << line;
    EXPECT_EQ(r.Error.find('\n'), std::string::npos) << "one line: " << r.Error;
  }
  EXPECT_TRUE(ParseArguments({"--help"}).Options.Help);
  EXPECT_TRUE(ParseArguments({"--version"}).Options.Version);
  EXPECT_EQ(ParseArguments({"ws://[::1]:8080/"}).Error, "");
  EXPECT_EQ(ParseArguments({"--autobahn", "zelws", "ws://127.0.0.1:9001"}).Options.AutobahnAgent, "zelws");
  EXPECT_EQ(ParseArguments({"--", "ws://a/"}).Options.URL, "ws://a/");
}

}  // namespace
}  // namespace zel::zelws

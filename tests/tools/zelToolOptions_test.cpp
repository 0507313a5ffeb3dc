// The connection options every command shares, and what they do to a
// client's handshake.
#include <gtest/gtest.h>

#include "common/zelToolClient.h"
#include "common/zelToolOptions.h"

namespace zel::tools {
namespace {

TEST(ToolOptions, ProxyURLs) {
  struct {
    const char* URL;
    const char* Scheme;
    const char* Host;
    int Port;
    const char* User;
    const char* Pass;
  } ok[] = {
      {"http://127.0.0.1:3128", "http", "127.0.0.1", 3128, "", ""},
      {"HTTP://proxy.test", "http", "proxy.test", 8080, "", ""},
      {"socks4://127.0.0.1", "socks4", "127.0.0.1", 1080, "", ""},
      {"socks4a://id@127.0.0.1:1081/", "socks4a", "127.0.0.1", 1081, "id", ""},
      {"socks5://u:p@[::1]:1082", "socks5", "::1", 1082, "u", "p"},
  };
  for (const auto& c : ok) {
    TProxySetting p;
    EXPECT_EQ(ParseProxyURL(c.URL, p), "") << c.URL;
    EXPECT_EQ(p.Scheme, c.Scheme) << c.URL;
    EXPECT_EQ(p.Host, c.Host) << c.URL;
    EXPECT_EQ(p.Port, c.Port) << c.URL;
    EXPECT_EQ(p.Username, c.User) << c.URL;
    EXPECT_EQ(p.Password, c.Pass) << c.URL;
  }
  for (const char* bad : {"127.0.0.1:8080", "ftp://h:1", "http://:8080", "http://h:0", "http://h:65536",
                          "http://h:80x", "socks5://u%0d%0aX:p@h:1", "http://[::1"}) {
    TProxySetting p;
    EXPECT_NE(ParseProxyURL(bad, p), "") << bad;
    EXPECT_FALSE(p.Enabled) << bad;
  }
}

// A tool's own options and the shared ones mix in any order; the reader
// leaves the tool's own to the tool.
TEST(ToolOptions, SharedOptionsAreTakenAndTheRestLeft) {
  TArgReader a({"-4", "--own", "x", "--connect-timeout=3", "pos", "--", "-6"});
  TConnectionOptions o;
  std::vector<std::string> left;
  std::string error;
  while (a.Next()) {
    const TOptionMatch m = ReadConnectionOption(a, o, error);
    ASSERT_NE(m, TOptionMatch::Failed) << error;
    if (m == TOptionMatch::NotMine) left.push_back(a.Arg());
  }
  EXPECT_EQ(o.Family, TAddressFamily::IPv4);
  EXPECT_EQ(o.ConnectTimeoutMs, 3000);
  EXPECT_EQ(left, (std::vector<std::string>{"--own", "x", "pos", "-6"}));  // after "--": positional

  TArgReader bad({"--ping=soon"});
  ASSERT_TRUE(bad.Next());
  EXPECT_EQ(ReadConnectionOption(bad, o, error), TOptionMatch::Failed);
  EXPECT_EQ(error, "option --ping: bad number 'soon'");
}

// -H replaces the library's line of the same name (any case) instead of
// adding a second one; Origin goes out only when it was asked for; the
// version line stays last.
TEST(ToolOptions, HeadersReplaceTheLibrarysOwn) {
  const std::vector<std::string> library = {"GET / HTTP/1.1", "Host: 127.0.0.1:80", "Upgrade: websocket",
                                            "Origin: 127.0.0.1", "Sec-WebSocket-Version: 13"};
  TConnectionOptions o;
  o.Headers = {"host: example.test", "X-Extra: 1"};
  std::vector<std::string> lines = library;
  MergeHeaders(o, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"GET / HTTP/1.1", "Upgrade: websocket", "host: example.test",
                                             "X-Extra: 1", "Sec-WebSocket-Version: 13"}));
  o.Headers.clear();
  o.Origin = "http://example.test";
  lines = library;
  MergeHeaders(o, lines);
  EXPECT_EQ(lines, library);  // the library puts the given origin on its line
}

}  // namespace
}  // namespace zel::tools

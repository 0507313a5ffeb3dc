// Proxy handshake codecs on byte fixtures: requests byte for byte, and every
// reply fed whole, split at every offset and one byte at a time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zel/transport/zelProxy.h"

namespace zel {
namespace {

TBytes B(std::initializer_list<int> aBytes) {
  TBytes out;
  for (int b : aBytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
TBytes S(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }
TBytes Cat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds aReply in pieces of the given sizes (the last piece repeats) and
// returns the bytes the parser took in total. Stops once it is done.
std::size_t FeedInPieces(IzelProxyReplyParser& aParser, const TBytes& aReply, std::size_t aFirst,
                         std::size_t aRest) {
  std::size_t pos = 0, taken = 0;
  std::size_t piece = aFirst;
  while (pos < aReply.size() && !aParser.Done()) {
    std::size_t n = std::min(piece, aReply.size() - pos);
    std::size_t used = aParser.Feed(aReply.data() + pos, n);
    EXPECT_LE(used, n);
    taken += used;
    if (used < n) break;  // the rest is not the parser's
    pos += n;
    piece = aRest;
  }
  return taken;
}

struct TReplyCase {
  const char* Name;
  std::function<std::unique_ptr<IzelProxyReplyParser>()> Make;
  TBytes Reply;        // the reply, possibly followed by tunnel bytes
  std::size_t Length;  // bytes that belong to the reply; 0 = the parser must throw
  std::string Error;   // part of the error text when it throws, or empty
  std::function<void(const IzelProxyReplyParser&)> Check = nullptr;
};

void RunCases(const std::vector<TReplyCase>& aCases) {
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::pair<std::size_t, std::size_t>> splits{{c.Reply.size(), 1}, {1, 1}};
    // Every offset for short replies; a long one (the overlong line) at a
    // few, since its point is the size limit.
    const std::size_t step = c.Reply.size() <= 512 ? 1 : c.Reply.size() / 7;
    for (std::size_t i = 1; i < c.Reply.size(); i += step) splits.emplace_back(i, c.Reply.size());
    for (auto [first, rest] : splits) {
      SCOPED_TRACE("first piece " + std::to_string(first) + ", then " + std::to_string(rest));
      auto parser = c.Make();
      if (c.Length == 0) {
        try {
          FeedInPieces(*parser, c.Reply, first, rest);
          ADD_FAILURE() << "no error; done=" << parser->Done();
        } catch (const EzelProxyError& e) {
          EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
        }
        continue;
      }
      EXPECT_EQ(c.Length, FeedInPieces(*parser, c.Reply, first, rest));
      EXPECT_TRUE(parser->Done());
      if (c.Check) c.Check(*parser);
    }
    // A truncated reply is never done.
    if (c.Length > 0) {
      auto parser = c.Make();
      parser->Feed(c.Reply.data(), c.Length - 1);
      EXPECT_FALSE(parser->Done());
    }
  }
}

TEST(TzelProxyCodec, HTTPConnectRequest) {
  EXPECT_EQ("CONNECT example.org:443 HTTP/1.0\r\n\r\n",
            zelBuildHTTPConnectRequest("example.org", 443, false, "user", "pass"));
  EXPECT_EQ("CONNECT 127.0.0.1:18443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
            zelBuildHTTPConnectRequest("127.0.0.1", 18443, true, "user", "pass"));
  // Base64 padding of one and two bytes; an empty password still sends "user:".
  EXPECT_EQ("CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic YTpi\r\n\r\n",
            zelBuildHTTPConnectRequest("h", 1, true, "a", "b"));
  EXPECT_EQ("CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic YWI6\r\n\r\n",
            zelBuildHTTPConnectRequest("h", 1, true, "ab", ""));
  EXPECT_EQ("CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic YTo=\r\n\r\n",
            zelBuildHTTPConnectRequest("h", 1, true, "a", ""));
  EXPECT_EQ("CONNECT [::1]:443 HTTP/1.0\r\n\r\n", zelBuildHTTPConnectRequest("::1", 443, false, "", ""));
  EXPECT_EQ("CONNECT [::1]:443 HTTP/1.0\r\n\r\n", zelBuildHTTPConnectRequest("[::1]", 443, false, "", ""));
  // A host cannot smuggle request lines into the proxy request.
  for (const char* bad : {"", "evil\r\nX-Injected: 1", "a b", "a/b", "a\tb"})
    EXPECT_THROW(zelBuildHTTPConnectRequest(bad, 443, false, "", ""), EzelProxyError) << bad;
  EXPECT_THROW(zelBuildHTTPConnectRequest(std::string(256, 'a'), 443, false, "", ""), EzelProxyError);
}

auto HTTP() {
  return [] { return std::make_unique<TzelHTTPConnectReplyParser>(); };
}
std::function<void(const IzelProxyReplyParser&)> HTTPIs(int aCode, std::string aLine, bool aClose) {
  return [=](const IzelProxyReplyParser& p) {
    const auto& r = static_cast<const TzelHTTPConnectReplyParser&>(p).Reply();
    EXPECT_EQ(aCode, r.StatusCode);
    EXPECT_EQ(aLine, r.StatusLine);
    EXPECT_EQ(aClose, r.CloseConnection);
  };
}

TEST(TzelProxyCodec, HTTPConnectReplies) {
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string tiny407 =
      "HTTP/1.0 407 Proxy Authentication Required\r\nServer: tinyproxy/1.11.1\r\nContent-Type: text/html\r\n"
      "Proxy-Authenticate: Basic realm=\"Tinyproxy\"\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde";
  RunCases({
      {"200 over HTTP/1.1 keeps the connection; tunnel bytes stay", HTTP(), S(ok + "\x16\x03"), ok.size(), "",
       HTTPIs(200, "HTTP/1.1 200 Connection established", false)},
      {"200 over HTTP/1.0 with LF-only lines", HTTP(), S("HTTP/1.0 200 OK\nVia: x\n\nTUNNEL"), 24, "",
       HTTPIs(200, "HTTP/1.0 200 OK", true)},
      {"HTTP/1.0 with keep-alive stays open", HTTP(),
       S("HTTP/1.0 407 Auth\r\nProxy-Connection: Keep-Alive\r\n\r\n"), 51, "",
       HTTPIs(407, "HTTP/1.0 407 Auth", false)},
      {"407 body skipped by Content-Length, Connection: close", HTTP(), S(tiny407 + "X"), tiny407.size(), "",
       HTTPIs(407, "HTTP/1.0 407 Proxy Authentication Required", true)},
      {"HTTP/1.1 with Proxy-Connection: CLOSE", HTTP(),
       S("HTTP/1.1 403 Filtered\r\nProxy-Connection: CLOSE\r\n\r\n"), 50, "",
       HTTPIs(403, "HTTP/1.1 403 Filtered", true)},
      {"status line without a reason", HTTP(), S("HTTP/1.1 200\r\n\r\n"), 16, "",
       HTTPIs(200, "HTTP/1.1 200", false)},
      {"garbage is not a status line", HTTP(), S("SSH-2.0-OpenSSH_9.2\r\n\r\n"), 0,
       "Invalid HTTP proxy reply"},
      {"a non-numeric code is not a status line", HTTP(), S("HTTP/1.1 OK! fine\r\n\r\n"), 0,
       "Invalid HTTP proxy reply"},
      {"an empty status line is not a reply", HTTP(), S("\r\n\r\n"), 0, "Invalid HTTP proxy reply"},
      {"HTTP/2 is not an HTTP/1.x status line", HTTP(), S("HTTP/2 200 OK\r\n\r\n"), 0,
       "Invalid HTTP proxy reply: \"HTTP/2 200 OK\""},
      {"a code below 100 is not a status", HTTP(), S("HTTP/1.1 099 x\r\n\r\n"), 0,
       "Invalid HTTP proxy reply"},
      {"lines that are not header fields are passed over; values are trimmed", HTTP(),
       S("HTTP/1.1 407 x\r\nnot a field\r\nContent-Length:\t3 \r\n\r\nabcTUNNEL"), 54, "",
       HTTPIs(407, "HTTP/1.1 407 x", false)},
      {"negative Content-Length", HTTP(), S("HTTP/1.1 407 x\r\nContent-Length: -1\r\n\r\n"), 0,
       "Invalid Content-Length"},
      {"overlong line", HTTP(), S("HTTP/1.1 200 " + std::string(9000, 'a')), 0, "longer than 8192"},
  });
}

TEST(TzelProxyCodec, Socks4Requests) {
  EXPECT_EQ(B({4, 1, 0x48, 0x23, 127, 0, 0, 1, 'b', 'o', 'b', 0}),
            zelBuildSocks4Request({127, 0, 0, 1}, 18467, "bob"));
  EXPECT_EQ(B({4, 1, 0, 80, 10, 1, 2, 3, 0}), zelBuildSocks4Request({10, 1, 2, 3}, 80, ""));
  EXPECT_EQ(Cat(B({4, 1, 0x01, 0xBB, 0, 0, 0, 1, 'u', 0}), S(std::string("localhost") + '\0')),
            zelBuildSocks4ARequest("localhost", 443, "u"));
  EXPECT_THROW(zelBuildSocks4Request({1, 2, 3, 4}, 1, std::string("a\0b", 3)), EzelProxyError);
  EXPECT_THROW(zelBuildSocks4ARequest("bad host", 1, ""), EzelProxyError);
}

TEST(TzelProxyCodec, Socks4Replies) {
  auto make = [] { return std::make_unique<TzelSocks4ReplyParser>(); };
  RunCases({
      {"granted; the tunnel's bytes stay", make, B({0, 90, 0, 0, 0, 0, 0, 0, 0x16}), 8, ""},
      {"rejected", make, B({0, 91, 0, 0, 0, 0, 0, 0}), 0, "request rejected or failed"},
      {"no identd", make, B({0, 92, 0, 0, 0, 0, 0, 0}), 0, "identd"},
      {"identd mismatch", make, B({0, 93, 0, 0, 0, 0, 0, 0}), 0, "different user id"},
      {"unknown code", make, B({0, 17, 0, 0, 0, 0, 0, 0}), 0, "unknown reply code 17"},
      {"wrong version (an HTTP answer)", make, S("HTTP/1.1 400 Bad"), 0,
       "Invalid SOCKS4 reply: version 0x48"},
  });
}

TEST(TzelProxyCodec, Socks5Requests) {
  EXPECT_EQ(B({5, 1, 0}), zelBuildSocks5Greeting(false));
  EXPECT_EQ(B({5, 2, 0, 2}), zelBuildSocks5Greeting(true));
  EXPECT_EQ(B({1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'}), zelBuildSocks5Auth("user", "pass"));
  EXPECT_EQ(B({1, 1, 'u', 0}), zelBuildSocks5Auth("u", ""));
  EXPECT_THROW(zelBuildSocks5Auth("", "p"), EzelProxyError);
  EXPECT_THROW(zelBuildSocks5Auth(std::string(256, 'u'), "p"), EzelProxyError);
  EXPECT_THROW(zelBuildSocks5Auth("u", std::string(256, 'p')), EzelProxyError);

  EXPECT_EQ(B({5, 1, 0, 1, 127, 0, 0, 1, 0x48, 0x23}), zelBuildSocks5Connect("127.0.0.1", 18467));
  EXPECT_EQ(B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
            zelBuildSocks5Connect("::1", 80));
  EXPECT_EQ(B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
            zelBuildSocks5Connect("[::1]", 80));
  EXPECT_EQ(Cat(B({5, 1, 0, 3, 9}), Cat(S("localhost"), B({0x01, 0xBB}))),
            zelBuildSocks5Connect("localhost", 443));
  EXPECT_THROW(zelBuildSocks5Connect(std::string(256, 'h'), 1), EzelProxyError);
}

TEST(TzelProxyCodec, Socks5Replies) {
  auto method = [] { return std::make_unique<TzelSocks5ShortReplyParser>(false); };
  auto status = [] { return std::make_unique<TzelSocks5ShortReplyParser>(true); };
  auto reply = [] { return std::make_unique<TzelSocks5ReplyParser>(); };
  auto value = [](int v) {
    return [v](const IzelProxyReplyParser& p) {
      EXPECT_EQ(v, static_cast<const TzelSocks5ShortReplyParser&>(p).Value());
    };
  };
  auto bound = [](std::string host, int port) {
    return [=](const IzelProxyReplyParser& p) {
      const auto& r = static_cast<const TzelSocks5ReplyParser&>(p);
      EXPECT_EQ(host, r.BoundHost());
      EXPECT_EQ(port, r.BoundPort());
    };
  };
  RunCases({
      {"method: no auth", method, B({5, 0, 9}), 2, "", value(0)},
      {"method: user/pass", method, B({5, 2}), 2, "", value(2)},
      {"method: none acceptable (decided by the driver)", method, B({5, 0xFF}), 2, "", value(0xFF)},
      {"method: SOCKS4 server answering", method, B({0, 91}), 0, "version 0x00 (expected 0x05)"},
      {"auth status: success, version 1", status, B({1, 0}), 2, "", value(0)},
      {"auth status: failure, version 5 tolerated", status, B({5, 1}), 2, "", value(1)},
      {"reply: IPv4 bound address", reply, B({5, 0, 0, 1, 10, 0, 0, 7, 0x1F, 0x90, 0x16}), 10, "",
       bound("10.0.0.7", 8080)},
      {"reply: IPv6 bound address", reply,
       B({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), 22, "",
       bound("2001:db8::1", 80)},
      {"reply: domain bound address", reply, Cat(B({5, 0, 0, 3, 4}), Cat(S("host"), B({0, 1, 0xAA}))), 11, "",
       bound("host", 1)},
      {"reply: general failure", reply, B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), 0, "general SOCKS server failure"},
      {"reply: not allowed", reply, B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), 0,
       "connection not allowed by ruleset"},
      {"reply: network unreachable", reply, B({5, 3, 0, 1}), 0, "network unreachable"},
      {"reply: host unreachable", reply, B({5, 4, 0, 1}), 0, "host unreachable"},
      {"reply: refused", reply, B({5, 5, 0, 1}), 0, "connection refused"},
      {"reply: TTL expired", reply, B({5, 6, 0, 1}), 0, "TTL expired"},
      {"reply: command not supported", reply, B({5, 7, 0, 1}), 0, "command not supported"},
      {"reply: address type not supported", reply, B({5, 8, 0, 1}), 0, "address type not supported"},
      {"reply: unknown code", reply, B({5, 0x42, 0, 1}), 0, "unknown reply code 0x42"},
      {"reply: bad version", reply, B({4, 0, 0, 1}), 0, "version 0x04 (expected 0x05)"},
      {"reply: bad address type", reply, B({5, 0, 0, 2, 0, 0}), 0, "address type 0x02"},
      {"reply: empty domain", reply, B({5, 0, 0, 3, 0, 0, 0}), 0, "empty bound host name"},
  });
}

}  // namespace
}  // namespace zel

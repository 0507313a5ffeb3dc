// Opening handshake: the request's golden text, header injection refused,
// the reply read in any pieces, and every acceptance rule with its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zel/core/zelWSErrors.h"
#include "zel/core/zelWSHandshake.h"

namespace zel {
namespace {

// Fills each buffer with 1, 2, 3 and onward. The count carries over from one call to the next, so
// every key drawn from a fresh instance is the same.
class TzelCountingRandom : public IzelRandomSource {
 public:
  void Fill(std::uint8_t* aData, std::size_t aSize) override {
    for (std::size_t i = 0; i < aSize; ++i) aData[i] = FNext++;
  }

 private:
  // As a uint8_t this wraps to 0 after 255. Sixteen bytes per key stay far below that.
  std::uint8_t FNext = 1;
};

TEST(TzelWSHandshake, KeyAndAcceptValue) {
  // RFC 6455 1.3 example.
  EXPECT_EQ(GetAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  TzelCountingRandom fixed;
  // GenerateKey draws its bytes from the source it is given. The first key of a fresh counting
  // source therefore comes from bytes 1 through 16, and its text is fixed.
  const std::string key = GenerateKey(fixed);
  EXPECT_EQ(key, "AQIDBAUGBwgJCgsMDQ4PEA==");
  TzelSecureRandom random;
  const std::string a = GenerateKey(random), b = GenerateKey(random);
  // Sixteen bytes in Base64 take six groups of four characters, 24 in all. The last group holds
  // one byte, hence the "==" padding.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b) << "a fresh key for every handshake";
  // Twenty-eight characters with a single trailing '=' is what Base64 makes of a 20-byte value.
  EXPECT_EQ(GetAcceptKey(a).size(), 28u);
  EXPECT_EQ(GetAcceptKey(a).back(), '=');
}

TEST(TzelWSHandshake, RequestGoldenText) {
  // Every optional setting is filled in, so the golden text fixes the order of all lines. The
  // request line comes first and Sec-WebSocket-Version comes last, just before the empty line.
  TzelWSHandshakeSettings s;
  s.Host = "example.com";
  s.Port = 8080;
  // Parameters gets a leading "/" and otherwise goes into the request line unchanged.
  s.Parameters = "chat?room=1";
  s.Protocol = "mqtt,wamp";
  s.Authentication.Enabled = true;
  s.Authentication.User = "user";
  s.Authentication.Password = "pass";
  s.Authentication.BasicEnabled = true;
  // With both Basic and token enabled, both Authorization lines are sent, Basic first. The Basic
  // value is the Base64 of "user:pass".
  s.Authentication.TokenEnabled = true;
  s.Authentication.AuthToken = "tok";
  s.ExtensionLines = {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"};
  s.ExtraLines = {"X-Client: zel"};
  // No Origin was set, so Origin falls back to the bare host. Host itself carries the non-default
  // port 8080.
  EXPECT_EQ(SerializeRequest(BuildRequestLines(s, "AQIDBAUGBwgJCgsMDQ4PEA==")),
            "GET /chat?room=1 HTTP/1.1\r\n"
            "Host: example.com:8080\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"
            "Origin: example.com\r\n"
            "Sec-WebSocket-Protocol: mqtt,wamp\r\n"
            "Authorization: Basic dXNlcjpwYXNz\r\n"
            "Authorization: Bearer tok\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
            "X-Client: zel\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");

  // Minimal settings give exactly seven lines. The Host line drops port 443, and an Origin that is
  // set goes out as given.
  TzelWSHandshakeSettings m;
  m.Host = "h";
  m.Port = 443;
  m.Origin = "https://app.example";
  EXPECT_EQ(BuildRequestLines(m, "k"),
            (std::vector<std::string>{"GET / HTTP/1.1", "Host: h", "Upgrade: websocket",
                                      "Connection: Upgrade", "Sec-WebSocket-Key: k",
                                      "Origin: https://app.example", "Sec-WebSocket-Version: 13"}));
  // Port 80 is left out of Host as well.
  m.Port = 80;
  EXPECT_EQ(BuildRequestLines(m, "k")[1], "Host: h");
  m.Host = "::1";
  m.Port = 9001;
  EXPECT_EQ(BuildRequestLines(m, "k")[1], "Host: [::1]:9001") << "IPv6 literal in brackets";
  // BasicEnabled alone adds nothing. The Enabled switch must also be on for any Authorization
  // line.
  m.Authentication.Enabled = false;
  m.Authentication.BasicEnabled = true;
  EXPECT_EQ(BuildRequestLines(m, "k").size(), 7u) << "no Authorization line while authentication is off";
}

TEST(TzelWSHandshake, NoHeaderCanBeForged) {
  const std::string bad = "x\r\nX-Evil: 1";
  // Each row names the field as it must appear in the exception text and gives a setter that
  // places the bad value there.
  struct {
    const char* Where;
    void (*Set)(TzelWSHandshakeSettings&, const std::string&);
  } rows[] = {
      {"Parameters", [](TzelWSHandshakeSettings& s, const std::string& v) { s.Parameters = v; }},
      {"Origin", [](TzelWSHandshakeSettings& s, const std::string& v) { s.Origin = v; }},
      {"Sec-WebSocket-Protocol", [](TzelWSHandshakeSettings& s, const std::string& v) { s.Protocol = v; }},
      {"Host", [](TzelWSHandshakeSettings& s, const std::string& v) { s.Host = v; }},
      {"a custom header line",
       [](TzelWSHandshakeSettings& s, const std::string& v) { s.ExtraLines = {"X-A: " + v}; }},
      {"Authorization",
       [](TzelWSHandshakeSettings& s, const std::string& v) {
         // A token only reaches a header when both switches are on. Without them the bad value
         // would never be checked.
         s.Authentication.Enabled = s.Authentication.TokenEnabled = true;
         s.Authentication.AuthToken = v;
       }},
  };
  for (const auto& r : rows) {
    // CR LF together, a lone LF and a lone CR are each refused on their own.
    for (const std::string& value : {bad, std::string("a\nb"), std::string("a\rb")}) {
      TzelWSHandshakeSettings s;
      // Host is set so that only the field under test carries a line break. The Host row
      // overwrites it.
      s.Host = "h";
      r.Set(s, value);
      try {
        BuildRequestLines(s, "k");
        ADD_FAILURE() << r.Where << " accepted a line break";
      } catch (const EzelWSException& e) {
        EXPECT_EQ(e.Error(), TzelWSError::hsHeaderInjection);
        EXPECT_EQ(std::string(e.what()), std::string("Invalid handshake header: CR or LF in ") + r.Where);
      }
    }
  }
  // Lines edited by the application are checked when serialised.
  std::vector<std::string> lines = {"GET / HTTP/1.1", "X-Custom: a\r\nX-Evil: 1"};
  // SerializeRequest checks every line again, because the application may edit the lines after
  // BuildRequestLines. The text names the offending line by its 1-based position.
  try {
    SerializeRequest(lines);
    ADD_FAILURE() << "edited line with CR LF was serialised";
  } catch (const EzelWSException& e) {
    EXPECT_STREQ(e.what(), "Invalid handshake header: CR or LF in line 2");
  }
}

// This is the sample key from the first test. Every reply below carries its accept value.
const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Joins the lines with CR LF and adds the empty line that ends the header block.
std::string Reply(const std::vector<std::string>& aLines) {
  std::string r;
  for (const auto& l : aLines) r += l + "\r\n";
  return r + "\r\n";
}

// Feeds a reply (whole), checks it and returns the error text or "ok:<protocol>".
std::string Verdict(const std::string& aReply, const std::string& aRequested = "") {
  TzelWSHandShakeClient h;
  const std::size_t used = h.Feed(reinterpret_cast<const std::uint8_t*>(aReply.data()), aReply.size());
  // No row expects "incomplete". A reply that is not read whole therefore shows up as a mismatch
  // rather than as an acceptance verdict.
  if (!h.Complete() || used != aReply.size()) return "incomplete";
  try {
    // Check returns the subprotocol the server chose, or an empty string when there is none.
    return "ok:" + h.Check(kKey, aRequested);
  } catch (const EzelWSException& e) {
    return e.what();
  }
}

// The rows fix these rules. The status line must be the first line, must start with HTTP/1., and
// must carry exactly the three-digit code 101. Upgrade and Connection are checked only when
// present, and values are trimmed of spaces and tabs. A chosen subprotocol must match one of the
// comma-separated requested names, case ignored.
TEST(TzelWSHandshake, ReplyChecks) {
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const std::string status = "HTTP/1.1 101 Switching Protocols";
  struct {
    const char* Name;
    std::vector<std::string> Lines;
    std::string Requested;
    std::string Expected;
  } rows[] = {
      {"good reply", {status, "Upgrade: websocket", "Connection: Upgrade", accept}, "", "ok:"},
      {"lower case names and values",
       {"http/1.1 101 switching protocols", "upgrade: WebSocket", "connection: keep-alive, upgrade",
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
       "",
       "ok:"},
      {"absent Upgrade and Connection are not checked", {status, accept}, "", "ok:"},
      {"404",
       {"HTTP/1.1 404 Not Found", accept},
       "",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not Found]"},
      {"redirect is not followed",
       {"HTTP/1.1 302 Found", "Location: /x", accept},
       "",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 302 Found]"},
      {"101 only in the reason phrase",
       {"HTTP/1.1 200 OK 101", accept},
       "",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK 101]"},
      {"no status line: the first line is taken for it",
       {"Upgrade: websocket", accept},
       "",
       "Error Decoding Header: Switching Protocols [Upgrade: websocket]"},
      {"a status line after a header is no status line",
       {"Upgrade: websocket", status, accept},
       "",
       "Error Decoding Header: Switching Protocols [Upgrade: websocket]"},
      {"not HTTP/1.x",
       {"HTTP/2 101 Switching Protocols", accept},
       "",
       "Error Decoding Header: Switching Protocols [HTTP/2 101 Switching Protocols]"},
      {"a four-digit code",
       {"HTTP/1.1 1010", accept},
       "",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 1010]"},
      {"no reason phrase", {"HTTP/1.1 101", accept}, "", "ok:"},
      {"Upgrade not websocket", {status, "Upgrade: h2c", accept}, "", "Error Decoding Header: Upgrade"},
      {"Connection without Upgrade",
       {status, "Connection: close", accept},
       "",
       "Error Decoding Header: Upgrade"},
      {"Upgrade without a space is checked too", {status, "Upgrade:h2c", accept}, "", "Error Decoding Header: Upgrade"},
      {"missing accept", {status, "Upgrade: websocket"}, "", "Handshake Error: Invalid Accept Key"},
      {"wrong accept",
       {status, "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOO="},
       "",
       "Handshake Error: Invalid Accept Key"},
      {"values without a space after the colon, or with tabs around them",
       {status, "Upgrade:websocket", "Connection:\tUpgrade", "Sec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\t ",
        "Sec-WebSocket-Protocol:wamp "},
       "wamp",
       "ok:wamp"},
      {"second of two subprotocols",
       {status, accept, "Sec-WebSocket-Protocol: wamp"},
       "mqtt,wamp",
       "ok:wamp"},
      {"subprotocol in another case",
       {status, accept, "Sec-WebSocket-Protocol: WAMP"},
       "mqtt,wamp",
       "ok:WAMP"},
      {"space after the comma stays in the name",
       {status, accept, "Sec-WebSocket-Protocol: wamp"},
       "mqtt, wamp",
       "Protocol not supported wamp."},
      {"subprotocol not requested",
       {status, accept, "Sec-WebSocket-Protocol: chat"},
       "",
       "Protocol not supported chat."},
      {"server names none of the requested", {status, accept}, "mqtt", "Protocol not supported ."},
  };
  // The row's name is printed with any mismatch.
  for (const auto& r : rows) EXPECT_EQ(Verdict(Reply(r.Lines), r.Requested), r.Expected) << r.Name;
}

// The reply may arrive in any pieces; the bytes after the empty line are
// frame bytes and stay with the caller.
TEST(TzelWSHandshake, ReplyInPiecesLeavesFrameBytes) {
  // Four header lines are followed by frame bytes. Feed must stop at the empty line and leave
  // those frame bytes to the caller.
  const std::string reply = Reply(
      {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Sec-WebSocket-Extensions: permessage-deflate"});
  const std::string frames = "\x81\x02hi";
  const std::string input = reply + frames;
  const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
  // Splits the input at every position. A cut of 0 feeds an empty first piece, and a cut of
  // input.size() feeds everything at once.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    TzelWSHandShakeClient h;
    std::size_t used = h.Feed(p, cut);
    // When the header ends within the first piece, Feed returns the reply's length and leaves the
    // frame bytes. Otherwise it takes the whole piece.
    if (!h.Complete()) {
      EXPECT_EQ(used, cut);
      used += h.Feed(p + cut, input.size() - cut);
    }
    ASSERT_TRUE(h.Complete()) << cut;
    EXPECT_EQ(used, reply.size()) << cut;
    ASSERT_EQ(h.Lines().size(), 4u);
    std::string offered;
    // The hook receives the value of the Sec-WebSocket-Extensions line.
    EXPECT_EQ(h.Check(kKey, "", [&](const std::string& e) { offered = e; }), "");
    EXPECT_EQ(offered, "permessage-deflate");
  }
  // Bare LF line ends are read as well.
  TzelWSHandShakeClient lf;
  const std::string bare = "HTTP/1.1 101 OK\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n\nX";
  // Plain LF line ends are accepted. Only the trailing "X" after the empty line is left unread.
  EXPECT_EQ(lf.Feed(reinterpret_cast<const std::uint8_t*>(bare.data()), bare.size()), bare.size() - 1);
  EXPECT_EQ(lf.Check(kKey, ""), "");
}

// The junk has no line end at all. Feeding 100 pieces of 4096 bytes must throw before the loop
// ends rather than buffer all of it.
TEST(TzelWSHandshake, EndlessHeaderFails) {
  TzelWSHandShakeClient h;
  const std::string junk(4096, 'x');
  try {
    for (int i = 0; i < 100; ++i) h.Feed(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size());
    FAIL() << "400 KiB of header were buffered";
  } catch (const EzelWSException& e) {
    EXPECT_EQ(e.Error(), TzelWSError::hsHeaderTooLarge);
  }
}

// The header block may use all of kMaxHeaderSize, its last empty line
// included, and not one byte more.
TEST(TzelWSHandshake, HeaderBlockUpToTheLimitIsRead) {
  const std::string start =
      "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string end = "\r\n\r\n";
  const std::string pad = "X-Pad: ";
  // The pad is sized so the block comes to exactly the limit. The 4-byte end closes the pad line
  // and then adds the empty line.
  const std::string fits =
      start + pad +
      std::string(TzelWSHandShakeClient::kMaxHeaderSize - start.size() - pad.size() - end.size(), 'p') + end;
  ASSERT_EQ(fits.size(), TzelWSHandShakeClient::kMaxHeaderSize);
  TzelWSHandShakeClient h;
  EXPECT_EQ(h.Feed(reinterpret_cast<const std::uint8_t*>(fits.data()), fits.size()), fits.size());
  ASSERT_TRUE(h.Complete());
  EXPECT_EQ(h.Check(kKey, ""), "");

  // One byte is inserted before the pad line, so the block is exactly one byte over the limit.
  const std::string over = start + "X" + fits.substr(start.size());
  TzelWSHandShakeClient o;
  try {
    o.Feed(reinterpret_cast<const std::uint8_t*>(over.data()), over.size());
    FAIL() << "a header block one byte too large was read";
  } catch (const EzelWSException& e) {
    EXPECT_EQ(e.Error(), TzelWSError::hsHeaderTooLarge);
  }
}

// An exception thrown by the extensions hook leaves Check unchanged, so the application can refuse
// an extension it does not know.
TEST(TzelWSHandshake, ExtensionsHookMayRefuse) {
  TzelWSHandShakeClient h;
  const std::string reply =
      Reply({"HTTP/1.1 101 Switching Protocols",
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Sec-WebSocket-Extensions: x-unknown"});
  h.Feed(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  EXPECT_THROW(h.Check(kKey, "", [](const std::string&) { throw EzelWSException(TzelWSError::hsUpgrade); }),
               EzelWSException);
}

}  // namespace
}  // namespace zel

/*
 * Checks UTF-8 handling in three ways. IsValidUTF8 is run over a table of single sequences. The
 * incremental validator is fed each input in two pieces at every offset. A WebSocket client with
 * validation turned off receives raw text frames from a loopback server thread, and the test
 * compares what its OnMessage is handed. TTextSender starts serving as soon as it is constructed,
 * and its destructor joins that thread. The test therefore ends only once the server has finished
 * its exchange or each of its polls has run out at the deadline.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/zelFrameBytes.h"
#include "support/zelLoopback.h"
#include "support/zelMainThreadTest.h"
#include "zel/core/zelUTF8.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel {
namespace {

// Passes the string's size along with its data, so embedded NUL bytes (as in the "NUL and DEL"
// row) are checked rather than ending the input.
bool Valid(const std::string& s) {
  return TzelUTF8Validator::IsValidUTF8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Well-formed byte sequences at the edges of every row of the Unicode table,
// and the sequences just outside them.
TEST(TzelUTF8Validator, WellFormedTable) {
  // Name is printed when a row fails, Bytes is the whole input, and Ok is the expected verdict of
  // the one-shot check.
  struct {
    const char* Name;
    std::string Bytes;
    bool Ok;
  } rows[] = {
      {"empty", "", true},
      {"ASCII, long enough for the word path", "The quick brown fox jumps over the lazy dog 0123456789",
       true},
      {"NUL and DEL", std::string("\x00\x7F", 2), true},
      {"2-byte min U+0080", "\xC2\x80", true},
      {"2-byte max U+07FF", "\xDF\xBF", true},
      {"overlong C0", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"E0 min U+0800", "\xE0\xA0\x80", true},
      {"E0 overlong", "\xE0\x9F\xBF", false},
      {"ED last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"ED surrogate U+D800", "\xED\xA0\x80", false},
      {"ED surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"U+FFFE non-character is well-formed", "\xEF\xBF\xBE", true},
      {"U+FEFF", "\xEF\xBB\xBF", true},
      {"F0 min U+10000", "\xF0\x90\x80\x80", true},
      {"F0 overlong", "\xF0\x8F\xBF\xBF", false},
      {"F4 max U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"F4 above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      {"stray continuation", "a\x80", false},
      {"cut 2-byte", "\xC2", false},
      {"cut 4-byte", "\xF0\x9F\x98", false},
      {"lone F4 at the end", "abc\xF4", false},
      {"ASCII then bad byte after 16", "0123456789abcdef0123\xFE", false},
  };
  // Each row is checked on its own, so one failing row does not hide the others.
  for (const auto& r : rows) EXPECT_EQ(Valid(r.Bytes), r.Ok) << r.Name;
}

// Fed in two pieces at every offset, the validator agrees with the whole
// check, and fails no later than at the bad byte.
TEST(TzelUTF8Validator, IncrementalEqualsWhole) {
  // The inputs are valid mixed-width text, an encoded surrogate placed after 17 ASCII bytes, and a
  // 4-byte sequence that is cut off after its third byte.
  const std::string inputs[] = {"h\xC3\xA9llo w\xE2\x82\xACrld \xF0\x9F\x98\x80 and plain ASCII text here",
                                "abcdefghijklmnopq\xED\xA0\x80xyz", "\xF0\x9F\x98"};
  for (const auto& s : inputs) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const bool whole = TzelUTF8Validator::IsValidUTF8(p, s.size());
    // cut runs from 0 to size inclusive, so an empty first piece and an empty second piece are
    // both covered.
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      TzelUTF8Validator v;
      // The second Feed is skipped once the first fails. Complete() is needed as well, because
      // "\xF0\x9F\x98" passes both Feed calls yet is not a finished sequence, just as the whole
      // check rejects it.
      const bool ok = v.Feed(p, cut) && v.Feed(p + cut, s.size() - cut);
      EXPECT_EQ(ok && v.Complete(), whole) << "cut at " << cut;
    }
  }
  // 0xC0 can never start a valid sequence, so Feed fails on that byte, and later ASCII is refused
  // because the failed state persists.
  TzelUTF8Validator v;
  const std::string bad = "ok\xC0";
  EXPECT_FALSE(v.Feed(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  EXPECT_TRUE(v.Failed());
  EXPECT_FALSE(v.Feed(reinterpret_cast<const std::uint8_t*>("a"), 1)) << "stays failed";
}

// A one-connection WebSocket server on loopback: it answers the upgrade and
// sends one unmasked text frame per payload; the first bytes the client
// sends then (its close frame) are answered with a close frame, and the
// server waits for the client to hang up. Each wait ends at a deadline.
class TTextSender {
 public:
  // zelLoopbackListen fills FPort before the thread starts, so URL() is usable as soon as the
  // constructor returns.
  explicit TTextSender(std::vector<std::string> aPayloads) : FPayloads(std::move(aPayloads)) {
    FListen = zelLoopbackListen(FPort);
    FThread = std::thread([this] { Serve(); });
  }
  // Joins before closing the listening socket, so Serve never polls a closed descriptor. Serve
  // closes the accepted socket itself.
  ~TTextSender() {
    FThread.join();
    ::close(FListen);
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(FPort) + "/"; }

 private:
  static constexpr int kDeadlineMs = 10000;

  // Waits up to kDeadlineMs for input. It returns false on a time-out or a poll error, which
  // bounds every recv in Serve.
  static bool Readable(int aFd) {
    pollfd p{aFd, POLLIN, 0};
    return ::poll(&p, 1, kDeadlineMs) == 1;
  }

  // Serves a single connection in a fixed order: accept, read the upgrade request, reply with 101
  // plus every frame, answer the client's first later bytes with a close frame, then drain until
  // the client hangs up.
  void Serve() {
    if (!Readable(FListen)) return;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the request headers. It stops early on a time-out, an
    // error or the peer closing, and then works with whatever arrived.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = Readable(fd) ? ::recv(fd, buf, sizeof buf, 0) : 0;
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The key is the text between the header name and the next CRLF. When the header is missing,
    // the key is empty.
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(name);
    const std::string key =
        at == std::string::npos
            ? ""
            : request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    // The 101 reply and all payload frames go out in a single send, so the client receives the
    // messages in the order of FPayloads.
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        GetAcceptKey(key) + "\r\n\r\n";
    for (const std::string& payload : FPayloads) {
      // The first byte 0x81 marks a final, unmasked text frame under the WebSocket framing
      // standard, and zelFrameBytes builds the frame from it and the payload.
      const auto frame = zelFrameBytes(0x81, payload);
      out.append(frame.begin(), frame.end());
    }
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    // Any bytes read here count as the client's close frame and are not parsed. The reply is a
    // close frame with status 1000, and the loop below drains input until the client closes or the
    // deadline passes.
    if (Readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      (void)::send(fd, "\x88\x02\x03\xE8", 4, MSG_NOSIGNAL);  // close, 1000
      while (Readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }

  // Sent in this order as one text frame each.
  std::vector<std::string> FPayloads;
  // Opened by the constructor and closed by the destructor after the join.
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::thread FThread;
};

// The fixture supplies kMainWait and a WaitFor that pumps the main thread while it waits.
class DeliveredText : public TzelMainThreadTest {};

// Without ValidateUTF8 the connection hands ill-formed text to OnMessage
// with U+FFFD for each maximal subpart, and valid text unchanged.
TEST_F(DeliveredText, IllFormedBytesBecomeOneReplacementPerMaximalSubpart) {
  // U+FFFD encoded in UTF-8. Each maximal ill-formed subpart becomes one copy. For example,
  // "\xF0\x9F\x98z" is one valid-looking prefix cut short by 'z', giving R + "z", while ED A0 80
  // gives three copies, because A0 cannot follow ED, so every byte stands alone.
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* Name;
    std::string Sent, Delivered;
  } cases[] = {
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"truncated 3-byte sequence at the end", "a\xE2\x82", "a" + R},
      {"truncated 4-byte sequence before ASCII", "\xF0\x9F\x98z", R + "z"},
      {"overlong NUL", "\xC0\x80", R + R},
      {"F5 lead byte", "\xF5\x80\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lone continuation bytes", "\x80\xBF", R + R},
      {"valid multi-byte text", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"valid text around a bad byte", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + R + "\xC3\xA9"},
  };
  // All cases share one connection, so texts[i] lines up with cases[i] only because the frames
  // arrive in order.
  std::vector<std::string> payloads;
  for (const auto& c : cases) payloads.push_back(c.Sent);
  TTextSender server(payloads);

  TzelWebSocketClient client;
  // With validation off, ill-formed text is delivered with replacements instead of failing the
  // connection.
  client.Options.ValidateUTF8 = false;
  std::mutex lock;
  std::vector<std::string> texts;
  std::atomic<bool> disconnected{false};
  // texts is guarded by lock because the WaitFor predicate below reads it while messages are still
  // arriving.
  client.OnMessage = [&](TzelWSConnection*, std::string_view aText) {
    std::lock_guard<std::mutex> g(lock);
    texts.emplace_back(aText);
  };
  client.OnDisconnect = [&](TzelWSConnection*, int) { disconnected = true; };
  // Any exception reported by the client fails the test.
  client.OnException = [&](TzelWSConnection*, const std::exception& e) { ADD_FAILURE() << e.what(); };
  client.SetURL(server.URL());
  ASSERT_TRUE(client.Connect(kMainWait));
  // Waits until one message has arrived for every case before comparing them.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return texts.size() == std::size(cases);
  }));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(texts[i], cases[i].Delivered) << cases[i].Name;
  // Sends the client's close, which TTextSender answers. OnDisconnect then sets the flag that the
  // next wait checks.
  EXPECT_TRUE(client.Disconnect(kMainWait));
  EXPECT_TRUE(WaitFor([&] { return disconnected.load(); }));
}

}  // namespace
}  // namespace zel

// The STOMP frame codec and the heart-beat rules: byte fixtures in, frames,
// events and texts out.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zel/protocols/zelSTOMP.h"
#include "zel/protocols/zelSTOMPHeartBeat.h"

using namespace std::string_literals;

namespace zel {
namespace {

// A frame object that has read a CONNECTED naming aVersion (empty: none yet).
void Negotiate(TzelSTOMP& aStomp, std::string_view aVersion) {
  // An empty version reads nothing, so the frame object stays in its state before CONNECTED, where
  // headers are not escaped.
  if (aVersion.empty()) return;
  // The s literal keeps the NUL that ends the frame; the ASSERT returns only from this helper, so
  // the calling test goes on after a failed read.
  ASSERT_TRUE(aStomp.Read("CONNECTED\nversion:"s + std::string(aVersion) + "\n\n\0"s));
}

// Each case builds one frame on a fresh frame object, after an optional CONNECTED, and compares
// every written byte, including the NUL and the EOL after it.
TEST(STOMPWriter, EveryCommand) {
  struct TCase {
    const char* Rule;
    const char* Negotiated;  // version of the CONNECTED read first ("": none)
    // Build may change the object's options before it writes, so a case can set versions,
    // credentials or heart-beat.
    std::string (*Build)(TzelSTOMP&);
    std::string Expected;
  };
  const TCase cases[] = {
      {"CONNECT with the defaults offers every version, host / and heart-beat 0,0", "",
       [](TzelSTOMP& s) { return s.Connect("/"); },
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\nheart-beat:0,0\n\n\0\n"s},
      {"CONNECT with 1.0 only carries neither accept-version nor host nor heart-beat", "",
       [](TzelSTOMP& s) {
         // The triple's positions are 1.2, 1.0, 1.1, as the cases here and in the RabbitMQ tests
         // show: {false, true, false} offers 1.0 alone.
         s.Version = {false, true, false};
         return s.Connect("/");
       },
       "CONNECT\n\n\0\n"s},
      {"CONNECT: credentials first, heart-beat outgoing then incoming, custom lines last", "",
       [](TzelSTOMP& s) {
         // The second field is written as passcode and the third as login, and login comes out
         // first.
         s.Authentication = {true, "pa:ss", "guest"};
         // The wire header puts the third field (1000, outgoing) before the second (2000,
         // incoming), giving heart-beat:1000,2000.
         s.HeartBeat = {true, 2000, 1000};
         s.Version = {true, false, true};
         // Custom lines follow every generated header in the order given.
         return s.Connect("vh", {"client-id:x"});
       },
       "CONNECT\nlogin:guest\npasscode:pa:ss\naccept-version:1.1,1.2\nhost:vh\nheart-beat:1000,2000\n"
       "client-id:x\n\n\0\n"s},
      {"CONNECT without heart-beat", "",
       [](TzelSTOMP& s) {
         // With Enabled false only the heart-beat line goes; accept-version and host stay.
         s.HeartBeat.Enabled = false;
         return s.Connect("/");
       },
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\n\n\0\n"s},
      {"SEND with an empty body has no content-length", "1.2",
       [](TzelSTOMP& s) { return s.Send("/queue/a", ""); }, "SEND\ndestination:/queue/a\n\n\0\n"s},
      {"SEND counts UTF-8 octets: e-acute is 2", "1.2",
       [](TzelSTOMP& s) { return s.Send("/queue/a", "\xC3\xA9", "text/plain", "tx1", {"persistent:true"}); },
       "SEND\ndestination:/queue/a\ncontent-type:text/"
       "plain\ncontent-length:2\ntransaction:tx1\npersistent:true\n"
       "\n\xC3\xA9\0\n"s},
      {"SUBSCRIBE ack client", "1.2", [](TzelSTOMP& s) { return s.Subscribe("7", "/topic/t", ackMultiple); },
       "SUBSCRIBE\nid:7\ndestination:/topic/t\nack:client\n\n\0\n"s},
      {"SUBSCRIBE ack client-individual and custom lines", "1.2",
       [](TzelSTOMP& s) { return s.Subscribe("7", "/topic/t", ackIndividual, {"durable:true"}); },
       "SUBSCRIBE\nid:7\ndestination:/topic/t\nack:client-individual\ndurable:true\n\n\0\n"s},
      {"SUBSCRIBE ack auto", "1.2", [](TzelSTOMP& s) { return s.Subscribe("7", "/topic/t", ackAuto); },
       "SUBSCRIBE\nid:7\ndestination:/topic/t\nack:auto\n\n\0\n"s},
      {"UNSUBSCRIBE", "1.2", [](TzelSTOMP& s) { return s.UnSubscribe("7", {"durable:false"}); },
       "UNSUBSCRIBE\nid:7\ndurable:false\n\n\0\n"s},
      {"ACK in 1.2 names the ack id", "1.2", [](TzelSTOMP& s) { return s.ACK("a-1", "tx", "sub"); },
       "ACK\nid:a-1\ntransaction:tx\n\n\0\n"s},
      {"ACK before CONNECTED uses id", "", [](TzelSTOMP& s) { return s.ACK("a-1"); }, "ACK\nid:a-1\n\n\0\n"s},
      {"ACK in 1.1 names message-id and subscription", "1.1",
       [](TzelSTOMP& s) { return s.ACK("m-1", "", "sub"); },
       "ACK\nmessage-id:m-1\nsubscription:sub\n\n\0\n"s},
      {"ACK in 1.0 names message-id only", "1.0", [](TzelSTOMP& s) { return s.ACK("m-1", "", "sub"); },
       "ACK\nmessage-id:m-1\n\n\0\n"s},
      {"NACK", "1.2", [](TzelSTOMP& s) { return s.NACK("a-1"); }, "NACK\nid:a-1\n\n\0\n"s},
      {"NACK with 1.0 only offered is empty", "",
       [](TzelSTOMP& s) {
         // With only 1.0 offered, NACK writes nothing at all rather than a frame.
         s.Version = {false, true, false};
         return s.NACK("a-1");
       },
       ""},
      {"BEGIN", "1.2", [](TzelSTOMP& s) { return s.BeginTransaction("t1"); },
       "BEGIN\ntransaction:t1\n\n\0\n"s},
      {"COMMIT", "1.2", [](TzelSTOMP& s) { return s.CommitTransaction("t1"); },
       "COMMIT\ntransaction:t1\n\n\0\n"s},
      {"ABORT", "1.2", [](TzelSTOMP& s) { return s.AbortTransaction("t1"); },
       "ABORT\ntransaction:t1\n\n\0\n"s},
      {"DISCONNECT without receipt", "1.2", [](TzelSTOMP& s) { return s.Disconnect(false); },
       "DISCONNECT\n\n\0\n"s},
      {"heart-beat", "", [](TzelSTOMP&) { return TzelSTOMP::Ping(); }, "\n"},
  };
  // A new object per case keeps the options and the negotiated version of one case out of the
  // next.
  for (const TCase& c : cases) {
    TzelSTOMP s;
    Negotiate(s, c.Negotiated);
    EXPECT_EQ(c.Build(s), c.Expected) << c.Rule;
  }
}

// Fifty graceful disconnects each take a receipt id from 1 to 9998, and each frame carries the id
// that Receipt() reports afterwards.
TEST(STOMPWriter, GracefulDisconnectKeepsItsReceipt) {
  TzelSTOMP s;
  for (int i = 0; i < 50; ++i) {
    const std::string frame = s.Disconnect(true);
    EXPECT_GE(s.Receipt(), 1);
    EXPECT_LE(s.Receipt(), 9998);
    EXPECT_EQ(frame, "DISCONNECT\nreceipt:" + std::to_string(s.Receipt()) + "\n\n\0\n"s);
  }
}

// Names and values are escaped as the negotiated version says; CONNECT never.
TEST(STOMPWriter, HeaderEscaping) {
  struct TCase {
    const char* Rule;
    const char* Negotiated;
    std::string Value;
    // An empty Written marks a value the version cannot carry, so the write must throw.
    std::string Written;  // "" : refused
  };
  const TCase cases[] = {
      {"1.2 escapes colon, LF, CR and backslash", "1.2", "a:b\nc\rd\\e", "a\\cb\\nc\\rd\\\\e"},
      {"1.1 leaves CR alone", "1.1", "a:b\nc\rd\\e", "a\\cb\\nc\rd\\\\e"},
      {"1.0 writes a colon as it is", "1.0", "a:b", "a:b"},
      {"1.0 cannot carry a line break", "1.0", "a\nx:injected", ""},
      {"nor a CR", "1.0", "a\r", ""},
      {"before CONNECTED nothing is escaped, so a line break is refused", "", "a\nb", ""},
      {"no version can carry a NUL", "1.2", "a\0b"s, ""},
  };
  for (const TCase& c : cases) {
    TzelSTOMP s;
    Negotiate(s, c.Negotiated);
    if (c.Written.empty()) {
      // A refused value must throw both as a custom header value and as a subscription id.
      EXPECT_THROW(s.Send("/queue/a", "", "", "", {"x-v:" + c.Value}), EzelSTOMPError) << c.Rule;
      EXPECT_THROW(s.Subscribe(c.Value, "/queue/a", ackAuto), EzelSTOMPError) << c.Rule;
      continue;
    }
    // An accepted value must come out the same as a SEND header value and as a SUBSCRIBE
    // destination.
    EXPECT_EQ(s.Send("/queue/a", "", "", "", {"x-v:" + c.Value}),
              "SEND\ndestination:/queue/a\nx-v:" + c.Written + "\n\n\0\n"s)
        << c.Rule;
    EXPECT_EQ(s.Subscribe("1", c.Value, ackAuto),
              "SUBSCRIBE\nid:1\ndestination:" + c.Written + "\nack:auto\n\n\0\n"s)
        << c.Rule;
  }
  // CONNECT is never escaped: what cannot go out unescaped is refused.
  TzelSTOMP s;
  Negotiate(s, "1.2");
  // CONNECT is never escaped, so a colon in the passcode goes out raw even after 1.2 was
  // negotiated.
  s.Authentication = {true, "p:w", "u"};
  EXPECT_NE(s.Connect("/").find("\npasscode:p:w\n"), std::string::npos);
  // A line break in the passcode would start a forged host header, so CONNECT throws.
  s.Authentication = {true, "pw\nhost:evil", "u"};
  EXPECT_THROW(s.Connect("/"), EzelSTOMPError);
  // A name cannot hold an unescaped colon, and a custom line needs one.
  TzelSTOMP plain;
  // A custom line with no colon has no name/value split and is refused.
  EXPECT_THROW(plain.Connect("/", {"no colon"}), EzelSTOMPError);
  std::string out;
  // The writer fills out for the SEND command with no escaping; a header name with a colon cannot
  // be written.
  TzelSTOMPFrameWriter w(out, "SEND", sesNone);
  EXPECT_THROW(w.Header("a:b", "v"), EzelSTOMPError);
}

TEST(STOMPCodec, UnescapeRejectsUndefinedEscapes) {
  struct TCase {
    std::string Text;
    TzelSTOMPEscaping Escaping;
    std::string Decoded;  // "!" : refused
  };
  // "!" marks text that must throw. 1.1 has no \r escape but 1.2 does, \t is defined in neither, a
  // trailing backslash is incomplete, and sesNone leaves backslashes as they are.
  const TCase cases[] = {
      {"a\\cb\\nc\\\\d", ses11, "a:b\nc\\d"},
      {"\\r", ses12, "\r"},
      {"\\r", ses11, "!"},
      {"\\t", ses12, "!"},
      {"end\\", ses12, "!"},
      {"\\t stays in 1.0", sesNone, "\\t stays in 1.0"},
  };
  for (const TCase& c : cases) {
    std::string out;
    if (c.Decoded == "!") {
      EXPECT_THROW(zelSTOMPUnescape(out, c.Text, c.Escaping), EzelSTOMPError) << c.Text;
    } else {
      zelSTOMPUnescape(out, c.Text, c.Escaping);
      EXPECT_EQ(out, c.Decoded) << c.Text;
    }
  }
  // Round trip of every octet that needs escaping, in both versions.
  for (TzelSTOMPEscaping e : {ses11, ses12}) {
    // Only the 1.2 value holds a CR, since 1.1 cannot escape one; the literal backslash-n checks
    // that a backslash is escaped and not read back as a line feed.
    const std::string value = e == ses12 ? "\\:\n\r x\\n" : "\\:\n x\\n";
    std::string escaped, back;
    zelSTOMPEscape(escaped, value, e, false);
    // After escaping, no raw colon or LF may remain to break the header line.
    EXPECT_EQ(escaped.find_first_of(":\n"), std::string::npos);
    zelSTOMPUnescape(back, escaped, e);
    EXPECT_EQ(back, value);
  }
}

// Headers are plain pairs here so that whole frames compare with EXPECT_EQ and print on failure.
struct TExpectedFrame {
  std::string Command;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string RawHeaders;
};

// Drains one text through a reader until Next returns false; heart-beat EOLs between frames give
// no entry.
std::vector<TExpectedFrame> ReadAll(std::string_view aText, TzelSTOMPEscaping aEscaping) {
  std::vector<TExpectedFrame> out;
  TzelSTOMPReader reader(aText, aEscaping);
  TzelSTOMPFrame f;
  while (reader.Next(f)) {
    TExpectedFrame e{f.Command, {}, f.Body, f.RawHeaders};
    for (const auto& h : f.Headers) e.Headers.emplace_back(h.Name, h.Value);
    out.push_back(std::move(e));
  }
  return out;
}

void ExpectFrames(const std::vector<TExpectedFrame>& aGot, const std::vector<TExpectedFrame>& aWant,
                  const char* aRule) {
  // The count is asserted first, so the loop below never indexes past either vector.
  ASSERT_EQ(aGot.size(), aWant.size()) << aRule;
  for (std::size_t i = 0; i < aGot.size(); ++i) {
    EXPECT_EQ(aGot[i].Command, aWant[i].Command) << aRule << " #" << i;
    EXPECT_EQ(aGot[i].Headers, aWant[i].Headers) << aRule << " #" << i;
    EXPECT_EQ(aGot[i].Body, aWant[i].Body) << aRule << " #" << i;
    EXPECT_EQ(aGot[i].RawHeaders, aWant[i].RawHeaders) << aRule << " #" << i;
  }
}

TEST(STOMPReader, Frames) {
  struct TCase {
    const char* Rule;
    std::string Text;
    TzelSTOMPEscaping Escaping;
    std::vector<TExpectedFrame> Frames;
  };
  // Fixtures hold the wire text with NULs, built with the s literal so the NUL does not end the
  // string. RawHeaders is the command and header lines, each ending in LF, CRs dropped and escapes
  // kept. Repeated headers all stay in Headers, in wire order. A content-length of 2 reads two NUL
  // octets as the body, and a frame whose NUL follows straight after a header keeps only its
  // command.
  const TCase cases[] = {
      {"a body of two lines keeps its LF; the NUL and what follows it are not part of it",
       "MESSAGE\ndestination:/q\n\nline 1\nline 2\0\n"s,
       ses12,
       {{"MESSAGE", {{"destination", "/q"}}, "line 1\nline 2", "MESSAGE\ndestination:/q\n"}}},
      {"CR LF line ends: headers and body are read, the CRs dropped",
       "MESSAGE\r\ndestination:/q\r\nmessage-id:7\r\n\r\nbody\0\r\n"s,
       ses12,
       {{"MESSAGE",
         {{"destination", "/q"}, {"message-id", "7"}},
         "body",
         "MESSAGE\ndestination:/q\nmessage-id:7\n"}}},
      {"a value holding ':' is the whole rest of the line (1.0)",
       "MESSAGE\nselector:a:b:c\n\n\0"s,
       sesNone,
       {{"MESSAGE", {{"selector", "a:b:c"}}, "", "MESSAGE\nselector:a:b:c\n"}}},
      {"the first of repeated headers wins",
       "RECEIPT\nreceipt-id:1\nreceipt-id:2\n\n\0"s,
       ses12,
       {{"RECEIPT",
         {{"receipt-id", "1"}, {"receipt-id", "2"}},
         "",
         "RECEIPT\nreceipt-id:1\nreceipt-id:2\n"}}},
      {"content-length reads a body holding NULs",
       "MESSAGE\ncontent-length:5\n\na\0b\0c\0\n"s,
       ses12,
       {{"MESSAGE", {{"content-length", "5"}}, "a\0b\0c"s, "MESSAGE\ncontent-length:5\n"}}},
      {"a content-length that is not a number falls back to the NUL",
       "MESSAGE\ncontent-length:x\n\nab\0"s,
       ses12,
       {{"MESSAGE", {{"content-length", "x"}}, "ab", "MESSAGE\ncontent-length:x\n"}}},
      {"several frames and heart-beats in one text",
       "\n\r\nRECEIPT\nreceipt-id:1\n\n\0\n\nMESSAGE\ncontent-length:2\n\n\0\0\0\nERROR\n\nbad\0\n\n"s,
       ses12,
       {{"RECEIPT", {{"receipt-id", "1"}}, "", "RECEIPT\nreceipt-id:1\n"},
        {"MESSAGE", {{"content-length", "2"}}, "\0\0"s, "MESSAGE\ncontent-length:2\n"},
        {"ERROR", {}, "bad", "ERROR\n"}}},
      {"only heart-beats: no frame", "\n\n\r\n", ses12, {}},
      {"no empty line before the NUL: the command alone",
       "RECEIPT\nreceipt-id:1\0MESSAGE\n\nx\0"s,
       ses12,
       {{"RECEIPT", {}, "", ""}, {"MESSAGE", {}, "x", "MESSAGE\n"}}},
      {"no NUL: the body runs to the end", "MESSAGE\n\nopen", ses12, {{"MESSAGE", {}, "open", "MESSAGE\n"}}},
      {"1.2 unescapes names and values; RawHeaders keeps the wire text",
       "MESSAGE\nk\\cx:a\\nb\\r\\\\\n\n\0"s,
       ses12,
       {{"MESSAGE", {{"k:x", "a\nb\r\\"}}, "", "MESSAGE\nk\\cx:a\\nb\\r\\\\\n"}}},
      {"CONNECTED is never unescaped",
       "CONNECTED\nserver:a\\cb\n\n\0"s,
       ses12,
       {{"CONNECTED", {{"server", "a\\cb"}}, "", "CONNECTED\nserver:a\\cb\n"}}},
      {"a line without ':' is no header but stays in RawHeaders",
       "MESSAGE\njunk\na:1\n\n\0"s,
       ses12,
       {{"MESSAGE", {{"a", "1"}}, "", "MESSAGE\njunk\na:1\n"}}},
  };
  // Each case is read with its own escaping, so the same bytes may decode differently under
  // sesNone and ses12.
  for (const TCase& c : cases) ExpectFrames(ReadAll(c.Text, c.Escaping), c.Frames, c.Rule);
}

TEST(STOMPReader, MalformedFramesAreErrors) {
  struct TCase {
    std::string Text;
    TzelSTOMPError Error;
  };
  // A 23-digit content-length must report a short body rather than wrap to a small number, and a
  // body followed by anything but NUL is seNoNulAfterBody.
  const TCase cases[] = {
      {"MESSAGE\ncontent-length:9\n\nshort\0"s, TzelSTOMPError::seShortBody},
      {"MESSAGE\ncontent-length:99999999999999999999999\n\nx\0"s, TzelSTOMPError::seShortBody},
      {"MESSAGE\ncontent-length:2\n\nabc\0"s, TzelSTOMPError::seNoNulAfterBody},
      {"MESSAGE\ncontent-length:3\n\nabc"s, TzelSTOMPError::seNoNulAfterBody},
      {"MESSAGE\nk:a\\tb\n\n\0"s, TzelSTOMPError::seBadEscape},
  };
  for (const TCase& c : cases) {
    TzelSTOMPReader reader(c.Text, ses12);
    TzelSTOMPFrame f;
    try {
      // Next must throw on each fixture; getting past it means the malformed frame was accepted.
      reader.Next(f);
      ADD_FAILURE() << "read: " << c.Text;
    } catch (const EzelSTOMPError& e) {
      EXPECT_EQ(e.Error(), c.Error) << c.Text;
      // what() of the thrown error is the same text zelSTOMPErrorText gives for its code.
      EXPECT_STREQ(e.what(), zelSTOMPErrorText(c.Error));
    }
  }
}

TEST(STOMPFrameObject, ReadRaisesOneEventPerFrame) {
  TzelSTOMP s;
  std::vector<std::string> events;
  s.OnConnected = [&](TzelSTOMP&, std::string_view v, std::string_view srv, std::string_view ses,
                      std::string_view hb, std::string_view raw) {
    events.push_back("connected|" + std::string(v) + "|" + std::string(srv) + "|" + std::string(ses) + "|" +
                     std::string(hb) + "|" + std::string(raw));
  };
  s.OnMessage = [&](TzelSTOMP&, std::string_view text, std::string_view dest, std::string_view id,
                    std::string_view sub, std::string_view ack, std::string_view type, std::string_view) {
    events.push_back("message|" + std::string(text) + "|" + std::string(dest) + "|" + std::string(id) + "|" +
                     std::string(sub) + "|" + std::string(ack) + "|" + std::string(type));
  };
  s.OnError = [&](TzelSTOMP&, std::string_view text, std::string_view type, int length,
                  std::string_view receipt, std::string_view) {
    events.push_back("error|" + std::string(text) + "|" + std::string(type) + "|" + std::to_string(length) +
                     "|" + std::string(receipt));
  };
  s.OnReceipt = [&](TzelSTOMP&, std::string_view id, std::string_view raw) {
    events.push_back("receipt|" + std::string(id) + "|" + std::string(raw));
  };
  // One Read handles four frames in order. The CONNECTED at its start switches to 1.2 escaping
  // before the MESSAGE is read, so /queue/a\cb arrives as /queue/a:b. A content-length of "nope"
  // reaches OnError as length 0, and each raw text stops before the blank line.
  EXPECT_TRUE(s.Read(
      "CONNECTED\nversion:1.2\nserver:S\nsession:x\nheart-beat:0,10\n\n\0\n"
      "MESSAGE\ndestination:/queue/a\\cb\nmessage-id:m1\nsubscription:s1\nack:k1\ncontent-type:text/plain\n"
      "\nhi\0\n"
      "ERROR\ncontent-type:text/plain\ncontent-length:nope\nreceipt-id:r\n\nfailed\0\n"
      "RECEIPT\nreceipt-id:77\n\n\0\n"s));
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "connected|1.2|S|x|0,10|CONNECTED\nversion:1.2\nserver:S\nsession:x\nheart-beat:0,10\n",
                "message|hi|/queue/a:b|m1|s1|k1|text/plain", "error|failed|text/plain|0|r",
                "receipt|77|RECEIPT\nreceipt-id:77\n"}));
  EXPECT_EQ(s.NegotiatedVersion(), "1.2");
  EXPECT_EQ(s.Escaping(), ses12);
  EXPECT_EQ(s.LastFrame().Command, "RECEIPT");

  events.clear();
  // An unknown command makes Read return false and raises no event, but LastFrame still holds it.
  EXPECT_FALSE(s.Read("PING\n\n\0"s)) << "an unknown command";
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(s.LastFrame().Command, "PING");

  // A CONNECTED without version is a 1.0 broker: nothing escaped after it.
  TzelSTOMP old;
  // A CONNECTED with no version header counts as 1.0, so no escaping applies to later frames.
  EXPECT_TRUE(old.Read("CONNECTED\n\n\0"s));
  EXPECT_EQ(old.NegotiatedVersion(), "1.0");
  EXPECT_EQ(old.Escaping(), sesNone);
  // Clear drops the negotiated version and the last frame.
  old.Clear();
  EXPECT_EQ(old.NegotiatedVersion(), "");
  EXPECT_TRUE(old.LastFrame().Command.empty());
}

TEST(STOMPHeartBeat, Negotiation) {
  // Out and In are this side's send and receive intervals, and Server is the broker's heart-beat
  // header. In the fourth case the send interval is the larger of 1000 and the broker's 500, so
  // 1000, and the expected one is the larger of 2000 and 3000, so 3000. A zero on either side, or
  // an empty, non-numeric or negative header, gives {0, 0}; spaces around the numbers are allowed.
  struct TCase {
    std::int64_t Out, In;
    const char* Server;
    TzelSTOMPHeartBeatPlan Plan;
  };
  const TCase cases[] = {
      {0, 0, "10000,10000", {0, 0}},
      {1000, 0, "0,5000", {5000, 0}},
      {5000, 0, "0,1000", {5000, 0}},
      {1000, 2000, "3000,500", {1000, 3000}},
      {1000, 1000, "0,0", {0, 0}},
      {1000, 1000, "", {0, 0}},
      {1000, 1000, "x,y", {0, 0}},
      {1000, 1000, "-5,100", {0, 0}},
      {1000, 1000, " 200 , 300 ", {1000, 1000}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(zelSTOMPNegotiateHeartBeat(c.Out, c.In, c.Server), c.Plan)
        << c.Out << "," << c.In << " " << c.Server;
}

TEST(STOMPHeartBeat, MonitorSendsWhenIdleAndGivesUpOnASilentBroker) {
  TzelSTOMPHeartBeatMonitor m;
  // Before Start nothing is planned, so there is no interval to check at.
  EXPECT_EQ(m.CheckEvery(), 0);
  m.Start({1000, 4000}, 100'000);
  // For a plan of sending every 1000 ms and expecting every 4000 ms, the check interval is 250 ms.
  EXPECT_EQ(m.CheckEvery(), 250);
  // 999 ms after the start is still inside the 1000 ms send interval; at exactly 1000 ms a beat is
  // due.
  EXPECT_EQ(m.Check(100'999), sbNone);
  EXPECT_EQ(m.Check(101'000), sbSend);
  m.Sent(101'000);
  EXPECT_EQ(m.Check(101'500), sbNone) << "any frame sent resets the beat";
  m.Received(105'000);
  // The last frame came at 105000, so 113000 is exactly twice the 4000 ms interval and still
  // tolerated; a beat is due, since nothing has been sent since 101000. One millisecond later the
  // broker counts as lost.
  EXPECT_EQ(m.Check(113'000), sbSend) << "silent for twice its interval: not lost yet";
  EXPECT_EQ(m.Check(113'001), sbLost);
  // Restarting with a zero plan turns checking off, however much time passes.
  m.Start({0, 0}, 0);
  EXPECT_EQ(m.Check(1'000'000'000), sbNone) << "no heart-beat negotiated";
}

}  // namespace
}  // namespace zel

/*
 * Exercises permessage-deflate and deflate-frame support end to end. TzelWSDeflater and
 * TzelWSInflater are checked against the RFC 7692 example payloads and against bare zlib.
 * TzelWSExtensions is driven through offer lines, answer parsing and frame header bits.
 * TzelWSMessageInflater sits between a TzelWSMessageReader and a collecting sink, so compressed
 * wire bytes written by AppendCompressedMessage come out as plain records. Each extension set
 * needs SetMode and Enabled before DecodeExtensions, because an answer naming a disabled extension
 * is ignored; messages then go out through WriteStream and come back through ReadStream followed
 * by FinishReadStream.
 */
#include "zel/core/zelWSCompression.h"
#include "zel/core/zelWSCompressedMessages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace zel {
namespace {

// Builds a byte vector from integer literals; the cast keeps only the low 8 bits of each value, so
// callers pass 0..255.
TBytes B(std::initializer_list<int> aBytes) {
  TBytes b;
  for (int x : aBytes) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Copies the characters as raw bytes, with no terminating zero, so the size equals the string's
// length.
TBytes B(std::string_view s) { return TBytes(s.begin(), s.end()); }

// Reverse of the string_view overload of B, so inflated output can be compared directly with the
// expected text.
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Realistic feed text: ticker updates that repeat their keys and differ in
// their numbers.
std::string Ticker(int i) {
  // Only bid, ask and change vary: for i = 3 the bid is 42003.1, the ask 42004.2 and the change 3.
  // Consecutive messages therefore share nearly all bytes, and a compressor that keeps its window
  // finds long matches in them.
  return R"({"channel":"ticker","type":"update","data":[{"symbol":"BTC/USD","bid":)" +
         std::to_string(42000 + i) + R"(.1,"bid_qty":0.5,"ask":)" + std::to_string(42001 + i) +
         R"(.2,"ask_qty":1.25,"last":42000.5,"volume":1234.5678,"vwap":41950.2,"low":41000,"high":43000,"change":)" +
         std::to_string(i % 17) + "}]}";
}

// Inflates with bare zlib and a window of exactly aBits: proves that data we
// compressed never refers further back than the negotiated window.
std::string ZlibInflate(const TBytes& aPayload, int aBits, z_stream* aStream = nullptr) {
  // Used only when the caller passes no stream; it is set up and torn down here, so each such call
  // inflates with an empty window.
  z_stream own{};
  z_stream* s = aStream ? aStream : &own;
  if (!aStream) {
    // Negative window bits select raw deflate without a zlib header, which is the form the
    // payloads carry.
    EXPECT_EQ(inflateInit2(s, -aBits), Z_OK);
  }
  TBytes in = aPayload;
  // Restores the four-byte empty-block tail that the sender strips from each message, so the sync
  // flush ends on a byte boundary and all output is produced.
  in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
  // A 1 MiB output buffer, far above the largest message built here (about 300 ticker lines);
  // anything longer would be cut off.
  std::string out(1 << 20, '\0');
  s->next_in = in.data();
  s->avail_in = static_cast<uInt>(in.size());
  s->next_out = reinterpret_cast<Bytef*>(out.data());
  s->avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(s, Z_SYNC_FLUSH);
  // Z_BUF_ERROR only means that no further progress was possible, so it is tolerated; any other
  // code is a data error.
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
  // Shrinks the buffer to the bytes inflate actually wrote.
  out.resize(out.size() - s->avail_out);
  // A caller's stream is left open, so its window carries into the next message in the same way
  // context takeover does.
  if (!aStream) inflateEnd(s);
  return out;
}

// --- RFC 7692 7.2.3 byte examples -----------------------------------------

TEST(WSCompressionRFC, HelloCompressesToTheRfcBytesAndTakesOverContext) {
  // The last argument false keeps the window between messages, so the second Hello refers back to
  // the first and shrinks from 7 bytes to 5.
  TzelWSDeflater takeover(Z_BEST_SPEED, 15, 9, false);
  TBytes first, second;
  takeover.Compress(B("Hello").data(), 5, first);
  takeover.Compress(B("Hello").data(), 5, second);
  EXPECT_EQ(first, B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));  // 7.2.3.1
  EXPECT_EQ(second, B({0xf2, 0x00, 0x11, 0x00, 0x00}));             // 7.2.3.2

  // With reset true each message starts from an empty window, so both outputs equal the first
  // output of the context-keeping compressor.
  TzelWSDeflater reset(Z_BEST_SPEED, 15, 9, true);
  TBytes a, b;
  reset.Compress(B("Hello").data(), 5, a);
  reset.Compress(B("Hello").data(), 5, b);
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, first);
}

TEST(WSCompressionRFC, InflatesEveryExampleForm) {
  struct Case {
    const char* Rule;
    std::vector<TBytes> Frames;  // payloads of the frames of one message
  };
  // Each case lists the payloads of one message's frames in order; all of them go to one stream
  // before Finish ends the message.
  const Case cases[] = {
      {"7.2.3.1 one frame", {B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})}},
      {"7.2.3.1 two fragments", {B({0xf2, 0x48, 0xcd}), B({0xc9, 0xc9, 0x07, 0x00})}},
      {"7.2.3.3 stored block", {B({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00})}},
      {"7.2.3.4 BFINAL block", {B({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00})}},
      {"7.2.3.5 two blocks",
       {B({0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00})}},
  };
  for (const auto& c : cases) {
    // One inflater per case with context kept, so round two runs on the window that round one
    // left.
    TzelWSInflater inflater(false);
    // Twice on one stream: the second message must still inflate, also after
    // a peer ended its stream with a final block.
    for (int round = 0; round < 2; ++round) {
      TBytes out;
      for (const auto& f : c.Frames)
        ASSERT_EQ(inflater.Inflate(f.data(), f.size(), out), TzelWSError::wsNone) << c.Rule;
      // Finish is checked separately from Inflate, since some errors are only detectable once the
      // message ends.
      ASSERT_EQ(inflater.Finish(out), TzelWSError::wsNone) << c.Rule;
      EXPECT_EQ(S(out), "Hello") << c.Rule << " round " << round;
    }
  }
}

TEST(WSCompressionRFC, EmptyMessageIsTheSingleByteZero) {
  // In both context modes an empty message must come out as the same single byte and inflate to
  // nothing.
  for (bool reset : {false, true}) {
    TzelWSDeflater d(Z_BEST_SPEED, 15, 9, reset);
    TzelWSInflater i(reset);
    // Empty messages are repeated and interleaved with text, to show that an empty message keeps
    // both streams in step for the next one.
    for (const char* text : {"", "abc", "", "", "abc"}) {
      TBytes payload, out;
      d.Compress(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text), payload);
      // Only empty input has a fixed expected payload; the bytes for non-empty text depend on the
      // context.
      if (!*text) {
        EXPECT_EQ(payload, B({0x00}));
      }
      // InflateMessage handles a whole payload in one call and is used wherever fragmentation is
      // not the point.
      ASSERT_EQ(i.InflateMessage(payload.data(), payload.size(), out), TzelWSError::wsNone);
      EXPECT_EQ(S(out), text);
    }
  }
}

// --- Round trips -----------------------------------------------------------

// Every negotiable window and both context settings: the client compresses
// through the negotiated extension, the data fits the window, and a
// server-side set inflates it; then the server's direction the same way.
TEST(WSCompressionRoundTrip, EveryWindowAndContextCombination) {
  // Windows of 9 through 15 only; 8 is tested separately, because the compressor raises it to 9.
  for (int bits = 9; bits <= 15; ++bits) {
    for (bool clientReset : {false, true}) {
      for (bool serverReset : {false, true}) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " client_nct " + std::to_string(clientReset) +
                     " server_nct " + std::to_string(serverReset));
        // Both sides decode the same answer, so their settings mirror each other as a real
        // handshake would leave them.
        std::string answer = "permessage-deflate; client_max_window_bits=" + std::to_string(bits) +
                             "; server_max_window_bits=" + std::to_string(bits);
        if (clientReset) answer += "; client_no_context_takeover";
        if (serverReset) answer += "; server_no_context_takeover";

        TzelWSExtensions client, server;
        client.SetMode(appClient);
        server.SetMode(appServer);
        // Enabled must be set before DecodeExtensions, or the answer is ignored.
        client.PerMessage_Deflate.Enabled = server.PerMessage_Deflate.Enabled = true;
        client.DecodeExtensions(answer);
        server.DecodeExtensions(answer);
        ASSERT_TRUE(client.ExtensionNegotiated());
        // Confirms that the negotiated client window reached the compressor.
        ASSERT_EQ(client.PerMessage_Deflate.Deflater()->WindowBits(), bits);

        z_stream strict{};  // bare zlib with exactly the negotiated window
        ASSERT_EQ(inflateInit2(&strict, -bits), Z_OK);
        // Sizes of messages 0 and 1, compared after the loop to tell whether context was carried.
        std::size_t firstSize = 0, lastSize = 0;
        for (int i = 0; i < 40; ++i) {
          // Every 10th message is large, to exercise the window limit.
          std::string text = Ticker(i);
          // For i = 9, 19, 29 and 39 this appends 300 more lines, which takes the message far past
          // a 512-byte (9-bit) window, so any reference beyond the window would be caught.
          if (i % 10 == 9)
            for (int k = 0; k < 300; ++k) text += Ticker(i * k);
          TBytes up, down, back, back2;
          client.WriteStream(B(text).data(), text.size(), up);
          ASSERT_EQ(server.ReadStream(up.data(), up.size(), back), TzelWSError::wsNone);
          ASSERT_EQ(server.FinishReadStream(back), TzelWSError::wsNone);
          ASSERT_EQ(S(back), text) << "client to server, message " << i;
          // When the client resets its context, the strict inflater also starts fresh for each
          // message; otherwise it keeps its window, as the server's reader does.
          if (clientReset) {
            inflateEnd(&strict);
            ASSERT_EQ(inflateInit2(&strict, -bits), Z_OK);
          }
          // Fails if the client's payload refers further back than 2^bits bytes, even where the
          // library's own inflater would accept it.
          ASSERT_EQ(ZlibInflate(up, bits, &strict), text) << "message " << i;

          server.WriteStream(B(text).data(), text.size(), down);
          ASSERT_EQ(client.ReadStream(down.data(), down.size(), back2), TzelWSError::wsNone);
          ASSERT_EQ(client.FinishReadStream(back2), TzelWSError::wsNone);
          ASSERT_EQ(S(back2), text) << "server to client, message " << i;
          if (i == 0) firstSize = up.size();
          if (i == 1) lastSize = up.size();
        }
        inflateEnd(&strict);
        // Context takeover pays off from the second message on.
        if (clientReset)
          EXPECT_GE(lastSize + 4, firstSize);
        else
          EXPECT_LT(lastSize * 2, firstSize);
      }
    }
  }
}

// A message inflates the same whatever frames or pieces its payload arrives
// in, and a message compressed in streamed pieces inflates as one.
TEST(WSCompressionRoundTrip, AnySplitOfTheInputAndStreamedPieces) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += Ticker(i);
  // The compressor keeps context and is warmed with Ticker(99), so the big payload may refer into
  // the previous message; each inflater below must replay that warm message first.
  TzelWSDeflater d(Z_BEST_SPEED, 15, 9, false);
  TBytes warm, payload;
  d.Compress(B(Ticker(99)).data(), Ticker(99).size(), warm);
  d.Compress(B(text).data(), text.size(), payload);

  // Cut 0 gives an empty first piece. The step switches from 1 to 37 after 40, so a 500-byte
  // payload is cut at 0 through 40, then at 77, 114 and so on up to 484.
  for (std::size_t cut = 0; cut <= payload.size(); cut += (cut < 40 ? 1 : 37)) {
    // A fresh inflater for each cut, fed the warm message first so that its window matches the
    // compressor's.
    TzelWSInflater in(false);
    TBytes out, out2;
    ASSERT_EQ(in.InflateMessage(warm.data(), warm.size(), out), TzelWSError::wsNone);
    // Two Inflate calls for one message: the inflater must keep its partial state across a cut,
    // even one inside a block header or a code.
    ASSERT_EQ(in.Inflate(payload.data(), cut, out2), TzelWSError::wsNone);
    ASSERT_EQ(in.Inflate(payload.data() + cut, payload.size() - cut, out2), TzelWSError::wsNone);
    ASSERT_EQ(in.Finish(out2), TzelWSError::wsNone);
    ASSERT_EQ(S(out2), text) << "cut at " << cut;
  }

  // Streamed: three pieces, the last one empty; then a normal message on the
  // same streams.
  for (bool reset : {false, true}) {
    // A 12-bit window, smaller than the roughly 13 KB text, so the streamed pieces must still stay
    // inside it.
    TzelWSDeflater ds(Z_BEST_SPEED, 12, 9, reset);
    TzelWSInflater is(reset);
    TBytes p1, p2, p3, all, out;
    // Passing false leaves the message open, as InMessage then reports; only the call that passes
    // true ends it.
    ds.Compress(B(text).data(), 1000, p1, false);
    EXPECT_TRUE(ds.InMessage());
    ds.Compress(B(text).data() + 1000, text.size() - 1000, p2, false);
    // An empty last piece passing true closes the message; p3 carries whatever ending the
    // compressor emits for it.
    ds.Compress(nullptr, 0, p3, true);
    EXPECT_FALSE(ds.InMessage());
    for (const auto* p : {&p1, &p2, &p3})
      ASSERT_EQ(is.Inflate(p->data(), p->size(), out), TzelWSError::wsNone);
    ASSERT_EQ(is.Finish(out), TzelWSError::wsNone);
    EXPECT_EQ(S(out), text);
    TBytes next, out2;
    // An ordinary message on the same pair after the streamed one shows that the streamed ending
    // left both sides in step.
    ds.Compress(B("Hello").data(), 5, next);
    ASSERT_EQ(is.InflateMessage(next.data(), next.size(), out2), TzelWSError::wsNone);
    EXPECT_EQ(S(out2), "Hello");
  }
}

// --- Negotiation -----------------------------------------------------------

TEST(WSCompressionNegotiation, OfferLines) {
  struct Case {
    int ClientBits, ServerBits;
    bool ClientReset, ServerReset, PerMessage, DeflateFrame;
    std::vector<std::string> Lines;
  };
  const std::string h = "Sec-WebSocket-Extensions: ";
  // A 15-bit client window is offered as a bare parameter and a smaller one with its value; a
  // 15-bit server window is not offered at all. Deflate-frame gets a line of its own after
  // permessage-deflate, and with nothing enabled no lines are written.
  const Case cases[] = {
      {15, 15, false, false, true, false, {h + "permessage-deflate; client_max_window_bits"}},
      {10, 15, false, false, true, false, {h + "permessage-deflate; client_max_window_bits=10"}},
      {15,
       12,
       true,
       true,
       true,
       false,
       {h + "permessage-deflate; client_max_window_bits;client_no_context_takeover;server_max_window_bits=12;"
            "server_no_context_takeover"}},
      {15,
       15,
       false,
       false,
       true,
       true,
       {h + "permessage-deflate; client_max_window_bits", h + "x-webkit-deflate-frame"}},
      {15, 15, false, false, false, true, {h + "x-webkit-deflate-frame"}},
      {15, 15, false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    TzelWSExtensions e;
    e.SetMode(appClient);
    e.PerMessage_Deflate.SetClientMaxWindowBits(c.ClientBits);
    e.PerMessage_Deflate.SetServerMaxWindowBits(c.ServerBits);
    e.PerMessage_Deflate.ClientNoContextTakeOver = c.ClientReset;
    e.PerMessage_Deflate.ServerNoContextTakeOver = c.ServerReset;
    e.PerMessage_Deflate.Enabled = c.PerMessage;
    e.DeflateFrame.Enabled = c.DeflateFrame;
    std::vector<std::string> lines;
    e.WriteHeader(lines);
    EXPECT_EQ(lines, c.Lines);

    // A connection's copy offers the same; a server-mode set offers nothing.
    TzelWSExtensions copy;
    // Assign copies the configured options, which is what each connection's set starts from.
    copy.Assign(e);
    std::vector<std::string> copied;
    copy.WriteHeader(copied);
    EXPECT_EQ(copied, c.Lines);
    // In server mode the same set answers rather than offers, so it writes no lines.
    e.SetMode(appServer);
    lines.clear();
    e.WriteHeader(lines);
    EXPECT_TRUE(lines.empty());
  }
}

TEST(WSCompressionNegotiation, Answers) {
  struct Case {
    const char* Answer;
    bool PerMessageEnabled, DeflateFrameEnabled;
    std::vector<std::string> Active;
    int ClientBits, ServerBits;
    bool ClientReset, ServerReset;
  };
  // The rows show that the name matches case-insensitively, a bare client_max_window_bits keeps
  // 15, quoted values and unknown parameters are accepted, permessage-deflate wins over
  // deflate-frame in either order, and a longer name matches nothing.
  const Case cases[] = {
      {"", true, true, {}, 15, 15, false, false},
      {"permessage-deflate", true, false, {"permessage-deflate"}, 15, 15, false, false},
      {"PerMessage-Deflate; client_max_window_bits=10",
       true,
       false,
       {"permessage-deflate"},
       10,
       15,
       false,
       false},
      {"permessage-deflate; client_max_window_bits",
       true,
       false,
       {"permessage-deflate"},
       15,
       15,
       false,
       false},
      {"permessage-deflate; server_max_window_bits=11",
       true,
       false,
       {"permessage-deflate"},
       15,
       11,
       false,
       false},
      {"permessage-deflate; serv_max_window_bits=12",
       true,
       false,
       {"permessage-deflate"},
       15,
       12,
       false,
       false},
      {"permessage-deflate;server_max_window_bits=\"9\"",
       true,
       false,
       {"permessage-deflate"},
       15,
       9,
       false,
       false},
      {"permessage-deflate; client_no_context_takeover; server_no_context_takeover",
       true,
       false,
       {"permessage-deflate"},
       15,
       15,
       true,
       true},
      {"permessage-deflate; unknown_param=1", true, false, {"permessage-deflate"}, 15, 15, false, false},
      {"permessage-deflate", false, true, {}, 15, 15, false, false},  // not offered: ignored
      {"x-webkit-deflate-frame", true, true, {"x-webkit-deflate-frame"}, 15, 15, false, false},
      {"x-webkit-deflate-frame", true, false, {}, 15, 15, false, false},
      {"permessage-deflate, x-webkit-deflate-frame",
       true,
       true,
       {"permessage-deflate"},
       15,
       15,
       false,
       false},
      {"x-webkit-deflate-frame, permessage-deflate; client_max_window_bits=9",
       true,
       true,
       {"permessage-deflate"},
       9,
       15,
       false,
       false},
      {"permessage-deflate-x", true, false, {}, 15, 15, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer);
    TzelWSExtensions e;
    e.SetMode(appClient);
    e.PerMessage_Deflate.Enabled = c.PerMessageEnabled;
    e.DeflateFrame.Enabled = c.DeflateFrameEnabled;
    e.DecodeExtensions(c.Answer);
    // List reports only the names that are active; in every row at most one is.
    EXPECT_EQ(e.List(), c.Active);
    EXPECT_EQ(e.ExtensionNegotiated(), !c.Active.empty());
    EXPECT_EQ(e.Compression(), !c.Active.empty());
    EXPECT_EQ(e.PerMessage_Deflate.ClientMaxWindowBits(), c.ClientBits);
    EXPECT_EQ(e.PerMessage_Deflate.ServerMaxWindowBits(), c.ServerBits);
    EXPECT_EQ(e.PerMessage_Deflate.ClientNoContextTakeOver, c.ClientReset);
    EXPECT_EQ(e.PerMessage_Deflate.ServerNoContextTakeOver, c.ServerReset);
    // Frame-level consequences: RSV1 accepted on first frames only, except
    // for the per-frame extension.
    const bool perFrame = !c.Active.empty() && c.Active[0] == "x-webkit-deflate-frame";
    // Any active extension allows RSV1 (0x40) on the first frame of a message; only deflate-frame
    // also allows it on continuation frames.
    EXPECT_EQ(e.AllowedRsv(), c.Active.empty() ? 0 : 0x40);
    EXPECT_EQ(e.AllowedRsvContinuation(), perFrame ? 0x40 : 0);
    // 0x81 is the header of a final text frame; EncodeHeader sets RSV1 to make 0xC1 when
    // compression is active and otherwise leaves it unchanged.
    std::uint8_t b0 = 0x81;
    e.EncodeHeader(b0);
    EXPECT_EQ(b0, c.Active.empty() ? 0x81 : 0xC1);
    // A first byte with RSV1 set marks the current message of the active extension as compressed.
    e.DecodeHeader(0xC1);
    if (auto* ext = e.ActiveExtension()) {
      EXPECT_TRUE(ext->MessageCompressed);
    }
  }
}

TEST(WSCompressionNegotiation, BadAnswersAndSettingsFailWithTheirTexts) {
  struct Case {
    const char* Answer;
    TzelWSError Error;
    const char* Text;
  };
  // Values outside 8..15, or not numeric, throw wsInvalidWindowBits with the rejected text; 8 as
  // the client window throws its own handshake error instead.
  const Case cases[] = {
      {"permessage-deflate; client_max_window_bits=16", TzelWSError::wsInvalidWindowBits,
       "Invalid Value for WindowBits 16"},
      {"permessage-deflate; client_max_window_bits=7", TzelWSError::wsInvalidWindowBits,
       "Invalid Value for WindowBits 7"},
      {"permessage-deflate; server_max_window_bits=abc", TzelWSError::wsInvalidWindowBits,
       "Invalid Value for WindowBits abc"},
      {"permessage-deflate; serv_max_window_bits=0", TzelWSError::wsInvalidWindowBits,
       "Invalid Value for WindowBits 0"},
      {"permessage-deflate; client_max_window_bits=8", TzelWSError::hsWindowBits8,
       "Error Decoding Extensions: client_max_window_bits=8 is not supported, raw deflate needs a window of "
       "9 to "
       "15 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer);
    TzelWSExtensions e;
    e.SetMode(appClient);
    e.PerMessage_Deflate.Enabled = true;
    // Bad answers are reported by throwing EzelWSException; if the next line is reached, the
    // answer was accepted.
    try {
      e.DecodeExtensions(c.Answer);
      ADD_FAILURE() << "accepted";
    } catch (const EzelWSException& x) {
      EXPECT_EQ(x.Error(), c.Error);
      EXPECT_STREQ(x.what(), c.Text);
    }
    // After a failed decode no compression is active.
    EXPECT_FALSE(e.Compression());
  }

  TzelWSExtension_PerMessage_Deflate p;
  // The setters reject the same range directly, negative values included.
  for (int bad : {7, 16, -1}) {
    EXPECT_THROW(p.SetClientMaxWindowBits(bad), EzelWSException);
    EXPECT_THROW(p.SetServerMaxWindowBits(bad), EzelWSException);
  }
  try {
    TzelWSExtension_DeflateFrame().SetWindowBits(20);
    ADD_FAILURE();
  } catch (const EzelWSException& x) {
    EXPECT_STREQ(x.what(), "Invalid Value for WindowBits 20");
  }
  // The failed setter calls leave the default of 15 in place.
  EXPECT_EQ(p.ClientMaxWindowBits(), 15);
}

// 8-bit windows: receiving works (the server's compressor, if zlib, really
// uses 9); a limit of 8 that only this side configured and the server did
// not answer makes it compress with 9, which the server accepts.
TEST(WSCompressionNegotiation, EightBitWindows) {
  TzelWSExtensions e;
  e.SetMode(appClient);
  e.PerMessage_Deflate.Enabled = true;
  // Both windows are limited to 8 locally, and the offer carries both values.
  e.PerMessage_Deflate.SetClientMaxWindowBits(8);
  e.PerMessage_Deflate.SetServerMaxWindowBits(8);
  std::vector<std::string> lines;
  e.WriteHeader(lines);
  EXPECT_EQ(lines, std::vector<std::string>{"Sec-WebSocket-Extensions: permessage-deflate; "
                                            "client_max_window_bits=8;server_max_window_bits=8"});
  // The answer names only the server's limit; the client's 8 was configured locally only, yet the
  // deflater reports 9.
  e.DecodeExtensions("permessage-deflate; server_max_window_bits=8");
  ASSERT_TRUE(e.Compression());
  EXPECT_EQ(e.PerMessage_Deflate.Deflater()->WindowBits(), 9);

  std::string text;
  for (int i = 0; i < 30; ++i) text += Ticker(i);
  TzelWSDeflater server(Z_DEFAULT_COMPRESSION, 9, 8, false);  // what a zlib server sends for 8
  // Three rounds on one kept context, so later messages refer back to earlier ones and must still
  // inflate on the client.
  for (int round = 0; round < 3; ++round) {
    TBytes payload, out;
    server.Compress(B(text).data(), text.size(), payload);
    ASSERT_EQ(e.ReadStream(payload.data(), payload.size(), out), TzelWSError::wsNone);
    ASSERT_EQ(e.FinishReadStream(out), TzelWSError::wsNone);
    EXPECT_EQ(S(out), text);
  }
}

// --- Failures --------------------------------------------------------------

TEST(WSCompressionInflate, DecompressionBombStopsAtTheLimit) {
  // 8 MiB of zeros compresses to a payload small enough to pass any size check on compressed
  // frames.
  const std::size_t big = 8u << 20;
  const TBytes zeros(big, 0);
  TzelWSDeflater d(Z_BEST_SPEED, 15, 9, false);
  TBytes bomb;
  d.Compress(zeros.data(), zeros.size(), bomb);
  ASSERT_LT(bomb.size(), 64u * 1024);  // a small frame...

  const std::uint64_t limit = 1u << 20;
  // The second argument caps the inflated bytes of one message.
  TzelWSInflater in(false, limit);
  TBytes out;
  // Inflate stops producing output at the limit and reports wsMessageTooBig instead of inflating
  // the rest.
  EXPECT_EQ(in.Inflate(bomb.data(), bomb.size(), out), TzelWSError::wsMessageTooBig);
  EXPECT_EQ(out.size(), limit);              // ...stopped at the limit
  // The capacity bound shows that the buffer stopped growing near the limit instead of following
  // the 8 MiB of input.
  EXPECT_LE(out.capacity(), 2 * limit + 1);  // and memory stayed bounded
  // 1009 is the RFC 6455 close code for a message too big to process.
  EXPECT_EQ(WSErrorCloseCode(TzelWSError::wsMessageTooBig), 1009);
  EXPECT_EQ(in.Finish(out), TzelWSError::wsMessageTooBig);  // the stream is finished

  // Exactly at the limit is allowed, through the extension set too, and the
  // limit counts per message.
  TzelWSExtensions e;
  e.SetMode(appClient);
  e.PerMessage_Deflate.Enabled = true;
  // The limit is set before negotiation, in the order a connection would set it.
  e.SetMaxMessageSize(limit);
  e.DecodeExtensions("permessage-deflate");
  TzelWSDeflater d2(Z_BEST_SPEED, 15, 9, false);
  // Three messages of exactly the limit pass on one context, so the count restarts with each
  // message instead of adding up.
  for (int i = 0; i < 3; ++i) {
    TBytes exact, got;
    d2.Compress(zeros.data(), limit, exact);
    ASSERT_EQ(e.ReadStream(exact.data(), exact.size(), got), TzelWSError::wsNone);
    ASSERT_EQ(e.FinishReadStream(got), TzelWSError::wsNone);
    EXPECT_EQ(got.size(), limit);
  }
  TBytes over, got;
  // One byte over the limit fails.
  d2.Compress(zeros.data(), limit + 1, over);
  EXPECT_EQ(e.ReadStream(over.data(), over.size(), got), TzelWSError::wsMessageTooBig);
}

TEST(WSCompressionInflate, CorruptAndTruncatedPayloadsFail) {
  TzelWSDeflater d(Z_BEST_SPEED, 15, 9, false);
  std::string text;
  for (int i = 0; i < 20; ++i) text += Ticker(i);
  TBytes good;
  d.Compress(B(text).data(), text.size(), good);

  struct Case {
    const char* Rule;
    TBytes Payload;
  };
  // The first half of a valid payload may inflate without error until the message ends, which is
  // why Finish is checked as well.
  TBytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const Case cases[] = {
      {"reserved block type 3", B({0xff, 0xff, 0xff})},
      {"stored block with bad length check", B({0x00, 0x05, 0x00, 0x05, 0x00, 'a'})},
      {"distance too far back", B({0x02, 0x00, 0x00})},  // fixed block: a match with nothing before
      {"truncated message", truncated},
  };
  EXPECT_EQ(WSErrorText(TzelWSError::wsInflateFailed), std::string("Error Deflating Frame."));
  EXPECT_EQ(WSErrorText(TzelWSError::wsCompressFailed), std::string("Error Inflating Frame."));
  for (const auto& c : cases) {
    TzelWSInflater in(false);
    TBytes out;
    auto e = in.Inflate(c.Payload.data(), c.Payload.size(), out);
    // Errors may surface in Inflate or only at Finish; either way the result must be
    // wsInflateFailed.
    if (e == TzelWSError::wsNone) e = in.Finish(out);
    EXPECT_EQ(e, TzelWSError::wsInflateFailed) << c.Rule;
    // The stream stays failed.
    TBytes again;
    // Even a valid payload is rejected afterwards, because a failed stream is not reset.
    EXPECT_EQ(in.InflateMessage(good.data(), good.size(), again), TzelWSError::wsInflateFailed) << c.Rule;
  }
}

TEST(WSCompressionNegotiation, DeflateFrameCompressesEachFrame) {
  TzelWSExtensions e;
  e.SetMode(appClient);
  e.DeflateFrame.Enabled = true;
  e.DecodeExtensions("x-webkit-deflate-frame");
  // PerFrame reports that deflate-frame is the active extension.
  ASSERT_TRUE(e.PerFrame());
  // Each WriteStream output is a complete compressed payload that one InflateMessage call decodes;
  // the peer keeps its context across the frames.
  TzelWSInflater peer(false);
  for (int i = 0; i < 5; ++i) {
    const std::string t = Ticker(i);
    TBytes frame, out;
    e.WriteStream(B(t).data(), t.size(), frame);
    ASSERT_EQ(peer.InflateMessage(frame.data(), frame.size(), out), TzelWSError::wsNone);
    EXPECT_EQ(S(out), t);
  }
  // A connection's copy starts with nothing active.
  TzelWSExtensions copy;
  // Assign copies configuration only, so the copy has no active extension and WriteStream throws
  // until it negotiates.
  copy.Assign(e);
  EXPECT_FALSE(copy.Compression());
  EXPECT_TRUE(copy.DeflateFrame.Enabled);
  TBytes out;
  EXPECT_THROW(copy.WriteStream(B("x").data(), 1, out), EzelWSException);
}

// --- Compressed messages through the frame writer and message reader ---------

struct TCollect : IzelWSMessageSink {
  // Every record is kept in delivery order; an error record also stores its code and close code
  // for the checks.
  std::vector<std::tuple<TzelWSRecordKind, std::string, bool>> Records;  // kind, data, continuation
  TzelWSError Error = TzelWSError::wsNone;
  std::uint16_t CloseCode = 0;
  bool OnWSRecord(const TzelWSRecord& r) override {
    if (r.Kind == rkError) {
      Error = r.Error;
      CloseCode = r.CloseCode;
    }
    Records.emplace_back(r.Kind, std::string(r.Text()), r.Continuation);
    return true;
  }
};

// A server-side pair (unmasked writer, compressing set) and a client-side
// pair (reader, inflating set) negotiated from one answer.
struct TCompressedPipe {
  TzelWSExtensions Server, Client;
  // No random source and masking off, as a server writes its frames.
  TzelWSFrameWriter Writer{nullptr, false};
  TBytes Scratch;
  explicit TCompressedPipe(const char* aAnswer) {
    Server.SetMode(appServer);
    Client.SetMode(appClient);
    // Both extensions are enabled on both sides, so the answer alone decides which one is active.
    Server.PerMessage_Deflate.Enabled = Server.DeflateFrame.Enabled = true;
    Client.PerMessage_Deflate.Enabled = Client.DeflateFrame.Enabled = true;
    Server.DecodeExtensions(aAnswer);
    Client.DecodeExtensions(aAnswer);
  }
  // The options copy the client's negotiated RSV permissions, so compressed frames carrying RSV1
  // are accepted; UTF-8 validation is on, so inflated text is checked.
  TzelWSMessageReaderOptions ReaderOptions(TwsFragmentedMessages aMode) const {
    TzelWSMessageReaderOptions o;
    o.FragmentedMessages = aMode;
    o.ValidateUTF8 = true;
    o.AllowedRsv = Client.AllowedRsv();
    o.AllowedRsvContinuation = Client.AllowedRsvContinuation();
    return o;
  }
};

TEST(WSCompressedMessages, FragmentedAndStreamedMessagesInEveryDeliveryMode) {
  std::string big;
  // A two-byte é on each line lets 64-byte fragment boundaries fall inside a character.
  for (int i = 0; i < 40; ++i) big += Ticker(i) + "\xc3\xa9";  // é: fragments may cut a code point
  for (const char* answer :
       {"permessage-deflate", "permessage-deflate; server_no_context_takeover", "x-webkit-deflate-frame"}) {
    for (auto mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
      SCOPED_TRACE(std::string(answer) + " mode " + std::to_string(mode));
      TCompressedPipe pipe(answer);
      const bool perFrame = pipe.Client.PerFrame();
      TBytes wire;
      // 1: whole message in 64-byte frames; 2: streamed in three pieces with
      // a ping between them; 3: a short message in one frame.
      AppendCompressedMessage(pipe.Writer, pipe.Server, wire, opText, B(big).data(), big.size(), pipe.Scratch,
                              64);
      // The streamed message is cut at one third, then the rest minus its last byte, then that
      // byte alone as stmLast.
      const std::size_t cut = big.size() / 3;
      AppendCompressedMessage(pipe.Writer, pipe.Server, wire, opText, B(big).data(), cut, pipe.Scratch, 0,
                              stmFirst);
      // A ping between the pieces checks that a control frame inside a compressed message does not
      // disturb its inflation.
      pipe.Writer.AppendControl(wire, opPing, B("p").data(), 1);
      AppendCompressedMessage(pipe.Writer, pipe.Server, wire, opText, B(big).data() + cut,
                              big.size() - cut - 1, pipe.Scratch, 0, stmContinue);
      AppendCompressedMessage(pipe.Writer, pipe.Server, wire, opText, B(big).data() + big.size() - 1, 1,
                              pipe.Scratch, 0, stmLast);
      AppendCompressedMessage(pipe.Writer, pipe.Server, wire, opBinary, B("Hello").data(), 5, pipe.Scratch);
      // RSV1 on the first frame only (permessage-deflate) or on every frame
      // (deflate-frame).
      EXPECT_EQ(wire[0], 0x41);
      // The first frame's length is below 126 and the frame is unmasked, so its header is 2 bytes
      // and wire[2 + wire[1]] is the next frame's first byte. 0x41 is text with RSV1 and no FIN.
      ASSERT_LT(wire[1], 126);
      EXPECT_EQ(wire[2 + wire[1]], perFrame ? 0x40 : 0x00);
      TCollect sink;
      // The inflater takes the reader's records, inflates them with the client's extensions and
      // forwards plain records to the sink in the chosen mode.
      TzelWSMessageInflater inflater(sink, pipe.Client, mode, true);
      // Frames compressed one by one cannot be joined before inflating: for
      // whole messages the connection runs the reader in frgAll and the
      // inflater passes on the messages only.
      TzelWSMessageReader reader(inflater,
                                 pipe.ReaderOptions(perFrame && mode == frgOnlyBuffer ? frgAll : mode));
      // Fed in 7-byte chunks, so headers and payloads split across Feed calls; each call must
      // consume everything it is given.
      for (std::size_t i = 0; i < wire.size(); i += 7)
        ASSERT_EQ(reader.Feed(wire.data() + i, std::min<std::size_t>(7, wire.size() - i)),
                  std::min<std::size_t>(7, wire.size() - i));
      ASSERT_EQ(sink.Error, TzelWSError::wsNone);

      std::vector<std::string> messages;
      std::string joined;
      // In frgOnlyFragmented, messages are rebuilt by joining fragments up to the one whose
      // continuation flag is clear.
      for (const auto& [kind, data, cont] : sink.Records) {
        if (kind == rkMessage) messages.push_back(data);
        if (kind == rkFragment && mode == frgOnlyFragmented) {
          joined += data;
          if (!cont) {
            messages.push_back(joined);
            joined.clear();
          }
        }
      }
      EXPECT_EQ(messages, (std::vector<std::string>{big, big, "Hello"}));
      if (mode == frgOnlyBuffer) {
        for (const auto& rec : sink.Records) EXPECT_NE(std::get<0>(rec), rkFragment);
      }
      if (mode == frgAll) {
        // Each fragment carries the message inflated so far.
        std::string prev;
        // prev is cleared after a message's last fragment, so each message's growth is checked
        // from empty.
        for (const auto& [kind, data, cont] : sink.Records) {
          if (kind == rkFragment) {
            EXPECT_LE(prev.size(), data.size());
            EXPECT_EQ(data.compare(0, prev.size(), prev), 0);
            prev = cont ? data : std::string();
          }
        }
      }
    }
  }
}

TEST(WSCompressedMessages, InflatedTextErrorsAndLimit) {
  struct Case {
    const char* Rule;
    std::string Text;
    TBytes Payload;  // used when Text is empty
    std::uint64_t Limit;
    TzelWSError Error;
    std::uint16_t Code;
  };
  // Text rows go through the compressor, while the corrupt row is written raw. Invalid UTF-8 and
  // corrupt data close with 1007, and the size limit with 1009.
  const Case cases[] = {
      {"invalid UTF-8 after inflating", "ab\xc0\xaf", {}, 0, TzelWSError::wsInvalidUTF8, 1007},
      {"text ends inside a code point", "ab\xc3", {}, 0, TzelWSError::wsInvalidUTF8, 1007},
      {"corrupt payload", "", B({0xff, 0xff, 0xff}), 0, TzelWSError::wsInflateFailed, 1007},
      {"inflated size above the limit", std::string(5000, 'a'), {}, 4096, TzelWSError::wsMessageTooBig, 1009},
  };
  for (const auto& c : cases) {
    for (auto mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
      TCompressedPipe pipe("permessage-deflate");
      pipe.Client.SetMaxMessageSize(c.Limit);
      TBytes wire;
      if (!c.Text.empty()) {
        AppendCompressedMessage(pipe.Writer, pipe.Server, wire, opText, B(c.Text).data(), c.Text.size(),
                                pipe.Scratch);
      } else {
        // Writes the bytes unchanged but with the compressed bit, bypassing the compressor.
        pipe.Writer.AppendFrame(wire, opText, true, c.Payload.data(), c.Payload.size(), kRsvCompressed);
      }
      TCollect sink;
      TzelWSMessageInflater inflater(sink, pipe.Client, mode, true);
      TzelWSMessageReader reader(inflater, pipe.ReaderOptions(mode));
      // The whole wire is fed at once; the reader stops at the first error.
      reader.Feed(wire.data(), wire.size());
      EXPECT_EQ(sink.Error, c.Error) << c.Rule << " mode " << int(mode);
      EXPECT_EQ(sink.CloseCode, c.Code) << c.Rule;
      EXPECT_TRUE(reader.Stopped()) << c.Rule;
      ASSERT_FALSE(sink.Records.empty());
      // The error must be the last record: nothing after it reaches the sink.
      EXPECT_EQ(std::get<0>(sink.Records.back()), rkError) << c.Rule << ": nothing delivered after the error";
    }
  }
}

}  // namespace
}  // namespace zel

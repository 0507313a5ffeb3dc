// The HTTP/1.x reply head reader: status lines, header lines, line ends,
// limits, and where the head stops when bytes arrive in any pieces.
#include "zel/base/zelHTTPHead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

// Checks the HTTP/1.x reply head parsers. ParseHTTPStatusLine and ParseHTTPHeaderLine are tested
// on single lines. TzelHTTPHeadReader is fed bytes in pieces, splits them into lines at LF with an
// optional CR, stops after the empty line, and fills a TzelHTTPHead with the status, the fields
// and a count of malformed lines. The reader tests feed every input cut at every position and
// expect the same outcome, including the byte count that Feed returns, so that the caller can pass
// the rest on. Size limits on a line and on the head stop the reader with an error until Reset.
TEST(zelHTTPHead, StatusLineIsParsedStrictly) {
  const struct {
    const char* Line;
    bool Valid;
    int Minor, Code;
    const char* Reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", true, 1, 200, "OK"},
      {"HTTP/1.0 407 Proxy Authentication Required", true, 0, 407, "Proxy Authentication Required"},
      {"HTTP/1.1 101", true, 1, 101, ""},
      {"HTTP/1.1 204 ", true, 1, 204, ""},
      {"http/1.1 101 switching protocols", true, 1, 101, "switching protocols"},
      {"HTTP/1.1 999 Whatever", true, 1, 999, "Whatever"},
      {"HTTP/1.1 200 OK 101", true, 1, 200, "OK 101"},
      {"HTTP/1.1 099 Low", false, 0, 0, ""},
      {"HTTP/1.1 000", false, 0, 0, ""},
      {"HTTP/1.1 2x0 OK", false, 0, 0, ""},
      {"HTTP/1.1 20 OK", false, 0, 0, ""},
      {"HTTP/1.1 2000 OK", false, 0, 0, ""},
      {"HTTP/1.1  200 OK", false, 0, 0, ""},
      {"HTTP/1.1\t200 OK", false, 0, 0, ""},
      {"HTTP/1.x 200 OK", false, 0, 0, ""},
      {"HTTP/2 200 OK", false, 0, 0, ""},
      {"HTTP/2.0 200 OK", false, 0, 0, ""},
      {"HTTP/1.1 OK! fine", false, 0, 0, ""},
      {"HTTPS/1.1 200 OK", false, 0, 0, ""},
      {" HTTP/1.1 200 OK", false, 0, 0, ""},
      {"SSH-2.0-OpenSSH_9.2", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  // On failure the status must stay at its defaults, with zero version and code and an empty
  // reason, which is what the invalid rows list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TzelHTTPStatus status;
    // The version prefix matches without regard to case, and the code must be three digits from
    // 100 to 999 after exactly one space. Everything after the next space is the reason, even when
    // it holds digits, as in "OK 101".
    ASSERT_EQ(ParseHTTPStatusLine(c.Line, status), c.Valid);
    EXPECT_EQ(status.MinorVersion, c.Minor);
    EXPECT_EQ(status.Code, c.Code);
    EXPECT_EQ(status.Reason, c.Reason);
  }
}

TEST(zelHTTPHead, HeaderLineIsNameColonTrimmedValue) {
  const struct {
    const char* Line;
    bool Valid;
    const char* Name;
    const char* Value;
  } cases[] = {
      {"Content-Length: 5", true, "Content-Length", "5"},
      {"content-length:5", true, "content-length", "5"},
      {"X:  \t spaced value \t ", true, "X", "spaced value"},
      {"Empty:", true, "Empty", ""},
      {"Empty: \t ", true, "Empty", ""},
      {"Location: http://h:8080/a", true, "Location", "http://h:8080/a"},
      {"no colon", false, "", ""},
      {": value", false, "", ""},
      {"Name : value", false, "", ""},
      {" Name: value", false, "", ""},
      {"\tfolded continuation", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    std::string_view name, value;
    // The name ends at the first colon and must be non-empty with no space or tab at either end,
    // so "Name : value", a leading space and folded continuations fail. The value loses spaces and
    // tabs at both ends.
    ASSERT_EQ(ParseHTTPHeaderLine(c.Line, name, value), c.Valid);
    EXPECT_EQ(name, c.Name);
    EXPECT_EQ(value, c.Value);
  }
}

// A head fed whole and cut in two at every position gives the same result,
// and the bytes after the empty line are never taken.
TEST(zelHTTPHead, ReaderStopsAtTheEmptyLineWhateverThePieces) {
  const struct {
    const char* Name;
    std::string Input;
    std::size_t HeadSize;  // 0: the head is not complete
    std::vector<std::string> Lines;
    bool StatusValid;
    int Code;
    std::vector<std::pair<std::string, std::string>> Fields;
    // Header lines that fail ParseHTTPHeaderLine stay in Lines but add no field.
    std::size_t Malformed;
  } cases[] = {
      {"CR LF",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A:  b \r\n\r\nok",
       48,
       {"HTTP/1.1 200 OK", "Content-Length: 2", "X-A:  b "},
       true,
       200,
       {{"Content-Length", "2"}, {"X-A", "b"}},
       0},
      {"bare LF",
       "HTTP/1.0 200 OK\nVia: x\n\nTUNNEL",
       24,
       {"HTTP/1.0 200 OK", "Via: x"},
       true,
       200,
       {{"Via", "x"}},
       0},
      {"mixed line ends, CR inside a line kept",
       "HTTP/1.1 101 Go\nA: 1\r\nB: x\ry\n\r\n\x81\x02hi",
       31,
       {"HTTP/1.1 101 Go", "A: 1", "B: x\ry"},
       true,
       101,
       {{"A", "1"}, {"B", "x\ry"}},
       0},
      {"malformed header lines are counted, not fields",
       "HTTP/1.1 200 OK\r\nno colon\r\nGood: yes\r\nBad : no\r\n\r\n",
       50,
       {"HTTP/1.1 200 OK", "no colon", "Good: yes", "Bad : no"},
       true,
       200,
       {{"Good", "yes"}},
       2},
      {"not a status line", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 23, {"SSH-2.0-OpenSSH_9.2"}, false, 0, {}, 0},
      {"empty head", "\r\nrest", 2, {}, false, 0, {}, 0},
      {"no empty line yet",
       "HTTP/1.1 200 OK\r\nA: 1\r\n",
       0,
       {"HTTP/1.1 200 OK", "A: 1"},
       true,
       200,
       {{"A", "1"}},
       0},
      {"half a line end", "HTTP/1.1 200 OK\r\n\r", 0, {"HTTP/1.1 200 OK"}, true, 200, {}, 0},
  };
  for (const auto& c : cases) {
    // A cut of 0 feeds nothing first and a cut equal to the size feeds everything first, so the
    // whole input and every split are covered.
    for (std::size_t cut = 0; cut <= c.Input.size(); ++cut) {
      SCOPED_TRACE(std::string(c.Name) + ", cut at " + std::to_string(cut));
      TzelHTTPHeadReader reader;
      std::size_t used = reader.Feed(c.Input.data(), cut);
      // If the reader is already Done, the first Feed must have stopped at the end of the head and
      // the second piece is not fed; otherwise the first piece must be taken whole.
      if (!reader.Done()) {
        ASSERT_EQ(used, cut);
        used += reader.Feed(c.Input.data() + cut, c.Input.size() - cut);
      }
      EXPECT_EQ(reader.Error(), TzelHTTPHeadError::None);
      EXPECT_EQ(reader.Done(), c.HeadSize != 0);
      EXPECT_EQ(used, c.HeadSize != 0 ? c.HeadSize : c.Input.size());
      EXPECT_EQ(reader.Lines(), c.Lines);
      const TzelHTTPHead& head = reader.Head();
      // StatusLine keeps the first line as it came, even when it is not a valid status, as in the
      // SSH row.
      EXPECT_EQ(head.StatusLine, c.Lines.empty() ? "" : c.Lines[0]);
      EXPECT_EQ(head.StatusValid, c.StatusValid);
      EXPECT_EQ(head.StatusCode, c.Code);
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& f : head.Fields) fields.emplace_back(f.Name, f.Value);
      EXPECT_EQ(fields, c.Fields);
      EXPECT_EQ(head.MalformedLines, c.Malformed);
      // After the head, Feed takes nothing; before the head is done, all four extra bytes are
      // taken.
      EXPECT_EQ(reader.Feed(std::string_view("more")), reader.Done() ? 0u : 4u);
    }
  }
}

// Find compares names without regard to case and returns the value of the last field with that
// name, so chunked wins over gzip; a prefix of a name does not match.
TEST(zelHTTPHead, FindIgnoresCaseAndTheLastRepeatedFieldDecides) {
  TzelHTTPHeadReader reader;
  reader.Feed(
      std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\ncontent-type: text/plain\r\n"
                       "TRANSFER-ENCODING: chunked\r\n\r\n"));
  ASSERT_TRUE(reader.Done());
  const TzelHTTPHead& head = reader.Head();
  ASSERT_NE(head.Find("Content-Type"), nullptr);
  EXPECT_EQ(*head.Find("Content-Type"), "text/plain");
  ASSERT_NE(head.Find("transfer-encoding"), nullptr);
  EXPECT_EQ(*head.Find("transfer-encoding"), "chunked");
  EXPECT_EQ(head.Find("Content-Length"), nullptr);
  EXPECT_EQ(head.Find("Content-Typ"), nullptr);
}

TEST(zelHTTPHead, LimitsStopTheReaderAndResetStartsOver) {
  // The first value is MaxHead, 64; the second bounds one line at 16 bytes, counted without its
  // line end, so "HTTP/1.1 200 OK." passes and one more byte fails.
  const TzelHTTPHeadLimits limits{64, 16};
  const std::string status = "HTTP/1.1 200 OK\r\n";  // 17 bytes
  const std::string field = "A: 1234567890\r\n";     // 15 bytes
  const struct {
    const char* Name;
    std::string Input;
    TzelHTTPHeadError Error;
  } cases[] = {
      {"line of 16 bytes with CR LF", "HTTP/1.1 200 OK.\r\n\r\n", TzelHTTPHeadError::None},
      {"line of 16 bytes with LF", "HTTP/1.1 200 OK.\n\n", TzelHTTPHeadError::None},
      {"line of 16 bytes and a CR, its LF not there yet", "HTTP/1.1 200 OK.\r", TzelHTTPHeadError::None},
      {"line of 17 bytes", "HTTP/1.1 200 OK..\r\n\r\n", TzelHTTPHeadError::LineTooLong},
      {"line of 17 bytes, its end not there yet", "HTTP/1.1 200 OK..", TzelHTTPHeadError::LineTooLong},
      {"line of 16 bytes and two CRs", "HTTP/1.1 200 OK.\r\r\n", TzelHTTPHeadError::LineTooLong},
      {"head of 64 bytes", status + field + field + field + "\r\nbody", TzelHTTPHeadError::None},
      {"head of 65 bytes", status + field + field + "A: 12345678901\r\n\r\n", TzelHTTPHeadError::TooLarge},
      {"65 bytes without an empty line", status + field + field + field + "A\r\n",
       TzelHTTPHeadError::TooLarge},
  };
  // The 65-byte rows are 17 + 15 + 15 + 16 + 2, and 17 + 45 + 3 without an empty line, so the head
  // limit trips at byte 65 whether or not the head has ended. A second CR after 16 bytes counts as
  // line content, like the CR kept in "x\ry", which makes 17.
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.Input.size(); ++cut) {
      SCOPED_TRACE(std::string(c.Name) + ", cut at " + std::to_string(cut));
      TzelHTTPHeadReader reader(limits);
      std::size_t used = reader.Feed(c.Input.data(), cut);
      // The second piece is skipped once an error is set, because a reader in error takes nothing
      // more.
      if (!reader.Done() && reader.Error() == TzelHTTPHeadError::None)
        used += reader.Feed(c.Input.data() + cut, c.Input.size() - cut);
      EXPECT_EQ(reader.Error(), c.Error);
      if (c.Error != TzelHTTPHeadError::None) {
        EXPECT_FALSE(reader.Done());
        EXPECT_EQ(reader.Feed(std::string_view("\r\n\r\n")), 0u) << "nothing is taken after an error";
      } else {
        // A head that completes within the limits took at most MaxHead bytes; the 64-byte row
        // takes exactly 17 + 3 × 15 + 2.
        EXPECT_LE(used, limits.MaxHead);
      }
    }
  }
  TzelHTTPHeadReader reader(limits);
  reader.Feed(std::string_view("HTTP/1.1 200 OK, but far too long\r\n"));
  ASSERT_EQ(reader.Error(), TzelHTTPHeadError::LineTooLong);
  // Reset clears the error and the collected lines, so the reader takes a new head: 17 + 6 + 2
  // gives 25 bytes.
  reader.Reset();
  EXPECT_EQ(reader.Error(), TzelHTTPHeadError::None);
  EXPECT_TRUE(reader.Lines().empty());
  EXPECT_EQ(reader.Feed(std::string_view("HTTP/1.1 204 No\r\nA: 1\r\n\r\n")), 25u);
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(reader.Head().StatusCode, 204);
  EXPECT_EQ(reader.Head().Fields.size(), 1u);
  // The default limits: 64 KiB for the head and for one line.
  const std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(65512, 'x') + "\r\n\r\n";
  // 17 bytes of status line, 3 for "X: ", 65512 of filler, 2 for the line end and 2 for the empty
  // line make exactly 65536; the field line itself is 65515, under the line limit.
  ASSERT_EQ(head.size(), 65536u);
  TzelHTTPHeadReader fits;
  EXPECT_EQ(fits.Feed(head + "body"), head.size());
  EXPECT_TRUE(fits.Done());
  TzelHTTPHeadReader over;
  // One extra leading byte makes 65537, one more than the head limit.
  over.Feed("x" + head);
  EXPECT_EQ(over.Error(), TzelHTTPHeadError::TooLarge);
}

}  // namespace
}  // namespace zel

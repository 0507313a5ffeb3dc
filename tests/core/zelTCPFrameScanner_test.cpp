// Plain-TCP message boundaries: each scan mode over the same reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zel/core/zelTCPFrameScanner.h"

namespace zel {
namespace {

// Records each record's text, or "error " followed by the error's text for rkError records, and
// returns true for every record.
struct TCollect : IzelWSMessageSink {
  std::vector<std::string> Got;
  bool OnWSRecord(const TzelWSRecord& r) override {
    Got.push_back(r.Kind == rkError ? std::string("error ") + WSErrorText(r.Error) : std::string(r.Text()));
    return true;
  }
};

// Feeds each string as one read, in order, to a scanner built with a fresh sink, and returns what
// the sink collected. The default size limit is 1 << 20 = 1048576 bytes.
std::vector<std::string> Scan(TzelTCPEndOfFrameScan aScan, const std::string& aDelimiter,
                              const std::vector<std::string>& aReads, std::uint64_t aMax = 1 << 20) {
  TCollect sink;
  TzelTCPFrameScanner scanner(sink, aScan, TBytes(aDelimiter.begin(), aDelimiter.end()), aMax);
  for (const auto& r : aReads) scanner.Feed(reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
  return sink.Got;
}

using V = std::vector<std::string>;

TEST(TzelTCPFrameScanner, ScanModes) {
  const V reads = {"ab\r", "\ncd\r\nef", "\r\n"};
  EXPECT_EQ(Scan(eofScanNone, "\r\n", reads), reads) << "every read is a message";
  EXPECT_EQ(Scan(eofScanLatestBytes, "\r\n", reads), (V{"ab\r\ncd\r\nef\r\n"}))
      << "only the tail is looked at, also when the delimiter is split over reads";
  // "ab\r" then "\n" ends in the delimiter, so "ab\r\n" is emitted. "x" lacks one and nothing
  // follows it, so it is never emitted.
  EXPECT_EQ(Scan(eofScanLatestBytes, "\r\n", {"ab\r", "\n", "x"}), (V{"ab\r\n"}));
  EXPECT_EQ(Scan(eofScanAllBytes, "\r\n", reads), (V{"ab\r\n", "cd\r\n", "ef\r\n"}));
  EXPECT_EQ(Scan(eofScanAllBytes, "\r\n", {"a\r\nb\r\nc\r\n"}), (V{"a\r\n", "b\r\n", "c\r\n"}))
      << "several messages in one read";
  // The first "\r" starts a match that the second "\r" breaks, yet the second begins a new match
  // that "\n" completes, giving one message "\r\r\n".
  EXPECT_EQ(Scan(eofScanAllBytes, "\r\n", {"\r", "\r", "\n"}), (V{"\r\r\n"})) << "overlapping start";
  EXPECT_EQ(Scan(eofScanAllBytes, "", {"ab", "cd"}), (V{"ab", "cd"})) << "no delimiter: as eofScanNone";
}

TEST(TzelTCPFrameScanner, DelimiterThatNeverComesIsBounded) {
  // With a limit of 8, the 10 bytes "1234567890" pass the limit without a newline, giving one
  // error and nothing for "x".
  EXPECT_EQ(Scan(eofScanAllBytes, "\n", {"12345", "67890", "x"}, 8), (V{"error Message too big"}));
  EXPECT_EQ(Scan(eofScanLatestBytes, "\n", {"12345", "67890", "x"}, 8), (V{"error Message too big"}));
  // Each 5-byte message stays within the limit of 8, so both are emitted even though they arrive
  // in one 10-byte read.
  EXPECT_EQ(Scan(eofScanAllBytes, "\n", {"1234\n5678\n"}, 8), (V{"1234\n", "5678\n"}));
}

}  // namespace
}  // namespace zel

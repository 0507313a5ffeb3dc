// The head of an HTTP/1.x reply, without I/O: the status line and the header
// lines, read from bytes that arrive in any pieces.
//
// A head is a status line ("HTTP/1.1 200 OK"), header lines ("Name: value")
// and an empty line. Lines end in CR LF, or in a bare LF as lenient readers
// accept (RFC 9112 2.2). TzelHTTPHeadReader stops at the empty line, so what
// follows it (a body, a tunnel, WebSocket frames) stays with the caller, and
// its limits bound what a peer can make it buffer.
//
// Nothing here throws for what a peer sends: the reader reports what it
// found and each caller words its own errors. The functions are pure and
// callable from any thread; a reader has one owner at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

/// The parts of a status line.
struct TzelHTTPStatus {
  int MinorVersion = 0;     ///< x of "HTTP/1.x"
  int Code = 0;             ///< 100 to 999
  std::string_view Reason;  ///< what follows the code and one space; may be empty
};

/// Parses a status line strictly: "HTTP/1." (the protocol name in any letter
/// case), one digit, one space, three digits making 100 to 999, then either
/// the end of the line or one space and the reason phrase. False for
/// anything else; aStatus is then left as it was.
bool ParseHTTPStatusLine(std::string_view aLine, TzelHTTPStatus& aStatus) noexcept;

/// Splits a header line "Name: value". The name is the text before the first
/// colon: not empty, without spaces or tabs (RFC 9112 5.1). The value is the
/// rest without the spaces and tabs at its ends. False for a line that is not
/// a header field; aName and aValue are then left as they were.
bool ParseHTTPHeaderLine(std::string_view aLine, std::string_view& aName, std::string_view& aValue) noexcept;

/// One header field of a head.
struct TzelHTTPHeaderField {
  std::string Name;
  std::string Value;
};

/// What a reader made of the lines of a head.
struct TzelHTTPHead {
  std::string StatusLine;    ///< the first line as received, without its line end
  bool StatusValid = false;  ///< StatusLine is a status line (ParseHTTPStatusLine)
  int MinorVersion = 0;      ///< when StatusValid
  int StatusCode = 0;        ///< when StatusValid; 0 otherwise
  /// The header lines that are fields, in their order.
  std::vector<TzelHTTPHeaderField> Fields;
  /// Header lines that are not fields (Fields leaves them out).
  std::size_t MalformedLines = 0;

  /// The value of the last field named aName (any letter case), or nullptr:
  /// the last line of a repeated field decides.
  const std::string* Find(std::string_view aName) const noexcept;
};

/// Why a reader stopped before the end of the head.
enum class TzelHTTPHeadError {
  None,
  TooLarge,     ///< the head is longer than TzelHTTPHeadLimits::MaxHead
  LineTooLong,  ///< a line is longer than TzelHTTPHeadLimits::MaxLine
};

struct TzelHTTPHeadLimits {
  std::size_t MaxHead = 65536;  ///< bytes of the whole head, line ends included
  std::size_t MaxLine = 65536;  ///< bytes of one line, its line end not counted
};

/// Reads one head from bytes fed in any pieces.
class TzelHTTPHeadReader {
 public:
  TzelHTTPHeadReader() = default;
  explicit TzelHTTPHeadReader(TzelHTTPHeadLimits aLimits) : FLimits(aLimits) {}

  /// Takes reply bytes and returns how many of them belong to the head: all
  /// of them until the empty line that ends it, none once it has ended.
  /// Once a limit is broken (Error) nothing more is taken.
  std::size_t Feed(const void* aData, std::size_t aSize);
  std::size_t Feed(std::string_view aData) { return Feed(aData.data(), aData.size()); }

  /// True once the empty line ending the head was read.
  bool Done() const noexcept { return FDone; }
  /// The limit the head broke, or None.
  TzelHTTPHeadError Error() const noexcept { return FError; }
  /// The lines read so far, status line first, without line ends.
  const std::vector<std::string>& Lines() const noexcept { return FLines; }
  /// The lines read so far, parsed.
  const TzelHTTPHead& Head() const noexcept { return FHead; }

  /// Ready for a new head, with the same limits.
  void Reset();

 private:
  void EndLine();

  TzelHTTPHeadLimits FLimits;
  std::string FLine;      // the line being read
  std::size_t FSize = 0;  // bytes taken so far
  bool FDone = false;
  TzelHTTPHeadError FError = TzelHTTPHeadError::None;
  std::vector<std::string> FLines;
  TzelHTTPHead FHead;
};

}  // namespace zel

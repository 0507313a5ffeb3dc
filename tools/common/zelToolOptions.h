// The command-line reader every zel* command shares: an argument walker and
// the connection options (URL, headers, origin, proxy, TLS, compression,
// ping, message size, verbosity, address family) that they all accept the
// same way. Pure parsing: no sockets, so each tool's reader is tested alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::tools {

struct TProxySetting {
  bool Enabled = false;
  std::string Scheme;  ///< "http", "socks4", "socks4a", "socks5"
  std::string Host;
  std::uint16_t Port = 0;
  std::string Username;
  std::string Password;
};

enum class TAddressFamily { Any, IPv4, IPv6 };

struct TConnectionOptions {
  std::string URL;
  std::vector<std::string> Headers;  ///< "Name: value" lines, as given
  std::string Origin;                ///< sent only when given
  TProxySetting Proxy;
  std::string CACert;
  bool Insecure = false;
  bool Compress = false;
  int PingSeconds = 0;
  std::uint64_t MaxSize = 0;  ///< 0: the library's default
  bool Verbose = false;
  TAddressFamily Family = TAddressFamily::Any;
  int ConnectTimeoutMs = 10000;
};

/// Walks argv[1..]. "--name=value" is split into the option and an inline
/// value; after "--" every argument is positional.
class TArgReader {
 public:
  explicit TArgReader(std::vector<std::string> aArgs) : FArgs(std::move(aArgs)) {}

  /// Moves to the next argument; false when there is none.
  bool Next();
  /// The current option's name (without "=value"), or the positional text.
  const std::string& Arg() const { return FArg; }
  /// Whether the current argument is an option ("-x", "--xy"; "-" alone is not).
  bool IsOption() const { return FIsOption; }
  /// Whether the option was written "--name=value".
  bool HasInlineValue() const { return FInline; }

  /// The option's value: the inline one or the next argument. False (and
  /// an error text in Error()) when there is none.
  bool Value(std::string& aOut);
  /// A value that must not be empty.
  bool NonEmptyValue(std::string& aOut);
  /// An unsigned decimal value no larger than aMax.
  bool Number(std::uint64_t aMax, std::uint64_t& aOut);
  /// A flag takes no value: false (with an error) for "--flag=value".
  bool Flag();

  const std::string& Error() const { return FError; }

 private:
  std::vector<std::string> FArgs;
  std::size_t FNext = 0;
  bool FAfterDashes = false;
  std::string FArg;
  std::string FInlineValue;
  bool FInline = false;
  bool FIsOption = false;
  std::string FError;
};

/// Outcome of offering the reader's current option to a group of options.
enum class TOptionMatch { NotMine, Taken, Failed };

/// Reads the current option when it is one of the connection options; on
/// Failed, aError says why.
TOptionMatch ReadConnectionOption(TArgReader& aReader, TConnectionOptions& aOptions, std::string& aError);

/// ReadConnectionOption for the usual loop: true when the current option is
/// a connection option, read into aOptions (or bad: aError then says why);
/// false when it is the tool's own.
inline bool TakeConnectionOption(TArgReader& aReader, TConnectionOptions& aOptions, std::string& aError) {
  return ReadConnectionOption(aReader, aOptions, aError) != TOptionMatch::NotMine;
}

/// Empty when aURL is a ws:// or wss:// URL, else the error line.
std::string CheckWebSocketURL(const std::string& aURL);

/// Parses "scheme://[user[:password]@]host:port" for --proxy; empty text
/// on success, else why it is refused.
std::string ParseProxyURL(const std::string& aURL, TProxySetting& aProxy);

/// The usage lines of the connection options, two spaces in, one per line.
std::string ConnectionUsage();

/// Whether aText holds CR or LF (such values could add header lines).
bool HasLineBreak(const std::string& aText);

}  // namespace zel::tools

// Command line of zelws: parsing into a plain record, kept apart from the
// program so it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::zelws {

struct TProxySetting {
  bool Enabled = false;
  std::string Scheme;  ///< "http", "socks4", "socks4a", "socks5"
  std::string Host;
  std::uint16_t Port = 0;
  std::string Username;
  std::string Password;
};

struct TOptions {
  std::string URL;
  std::vector<std::string> Headers;  ///< "Name: value" lines, as given
  std::string Subprotocol;
  std::string Origin;
  TProxySetting Proxy;
  std::string CACert;
  bool Insecure = false;
  bool Compress = false;
  int PingSeconds = 0;
  bool Binary = false;  ///< send lines as binary messages
  bool Raw = false;     ///< print received binary messages raw, not as hex
  std::uint64_t Count = 0;
  bool Quiet = false;
  std::uint64_t MaxSize = 0;  ///< 0: the library's default
  bool Verbose = false;
  std::string AutobahnAgent;  ///< set: run the fuzzing-server convention
  bool Help = false;
};

/// Result of parsing: Error is empty on success, else a one-line message.
struct TParseResult {
  TOptions Options;
  std::string Error;
};

/// Parses argv[1..]; never throws.
TParseResult ParseArguments(const std::vector<std::string>& aArgs);

/// Parses "scheme://[user[:password]@]host:port" for --proxy; empty text
/// on success, else why it is refused.
std::string ParseProxyURL(const std::string& aURL, TProxySetting& aProxy);

/// The usage text.
std::string UsageText();

}  // namespace zel::zelws

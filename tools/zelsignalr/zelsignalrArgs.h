// Command line of zelsignalr: parsing into a plain record, kept apart from
// the program so it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zelToolOptions.h"

namespace zel::zelsignalr {

enum class TCommand { None, Invoke, Stream, Listen };

/// The shared connection options (-H, --proxy, TLS, --ping, -4/-6, -v...;
/// URL is the hub's ws:// form) and those of zelsignalr alone.
struct TOptions : tools::TConnectionOptions {
  TCommand Command = TCommand::None;
  std::string Hub;                     ///< the hub's path (and query) on the server
  std::vector<std::string> Methods;    ///< invoke / stream: the one method; listen: the client methods
  std::vector<std::string> Arguments;  ///< invoke / stream: one JSON value each
  std::string TokenURL;                ///< token endpoint (path or URL); empty: no token step
  std::string User;
  std::string PasswordFile;  ///< the password's file (else ZELSIGNALR_PASSWORD)
  bool SkipNegotiation = false;
  std::uint64_t Count = 0;           ///< stream / listen: end after this many lines (0: no limit)
  std::uint64_t TimeoutSeconds = 0;  ///< give up after this long (0: invoke and stream 30 s, listen never)
  bool Help = false;
  bool Version = false;
};

/// Result of parsing: Error is empty on success, else a one-line message.
struct TParseResult {
  TOptions Options;
  std::string Error;
};

/// Parses argv[1..]; never throws.
TParseResult ParseArguments(const std::vector<std::string>& aArgs);

/// Whether aText is one JSON value (what a JSON-ARG must be).
bool IsJSONValue(const std::string& aText);

/// The usage text (--help).
std::string UsageText();

/// The version line (--version).
std::string VersionText();

}  // namespace zel::zelsignalr

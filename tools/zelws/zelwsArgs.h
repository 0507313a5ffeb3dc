// Command line of zelws: parsing into a plain record, kept apart from the
// program so it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zelToolOptions.h"

namespace zel::zelws {

/// The shared connection options (URL, -H, --origin, --proxy, TLS, -4/-6,
/// -v...) and those of zelws alone.
struct TOptions : tools::TConnectionOptions {
  std::string Subprotocol;
  bool Binary = false;      ///< send standard input as binary messages, exactly as read
  std::uint64_t Chunk = 0;  ///< with Binary: bytes per message; 0: the whole input as one
  bool Raw = false;         ///< write received binary messages exactly, not as hex lines
  std::uint64_t Count = 0;  ///< close normally after this many received messages
  bool Quiet = false;
  std::string AutobahnAgent;  ///< set: run the fuzzing-server convention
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

/// The usage text (--help).
std::string UsageText();

/// The version line (--version).
std::string VersionText();

}  // namespace zel::zelws

// Command line of zelsio: parsing into a plain record, kept apart from the
// program so it can be tested on its own.
//
//   zelsio [options] URL emit EVENT [JSON-ARG...] [--ack]
//   zelsio [options] URL listen [EVENT...] [-n N]
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zelToolOptions.h"

namespace zel::zelsio {

enum class TCommand { None, Emit, Listen };

/// The shared connection options (-H, --proxy, TLS, -4/-6, -v...) and those
/// of zelsio alone.
struct TOptions : tools::TConnectionOptions {
  TCommand Command = TCommand::None;
  std::string Event;                   ///< emit: the event name
  std::vector<std::string> Arguments;  ///< emit: one JSON value each
  std::vector<std::string> Events;     ///< listen: the events printed (none: all)
  bool Ack = false;                    ///< emit: wait for the server's ack and print it
  std::uint64_t Count = 0;             ///< listen: stop after this many events (0: no limit)
  std::string Namespace;               ///< empty: the URL's path, else "/"
  std::string Auth;                    ///< protocol 4: the namespace join's auth object
  int EngineIO = 4;                    ///< 4 or 3
  bool WebSocketOnly = false;          ///< no polling handshake
  std::uint64_t TimeoutSeconds = 10;   ///< for the join and the ack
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

/// The WebSocket form of the server URL: http -> ws, https -> wss (ws and
/// wss as they are); empty for any other scheme. aPath receives the URL's
/// path (the namespace when none is given).
std::string ServerURL(const std::string& aURL, std::string& aPath);

/// The usage text (--help).
std::string UsageText();

/// The version line (--version).
std::string VersionText();

}  // namespace zel::zelsio

// Command line of zelpusher: parsing into a plain record, kept apart from the
// program so it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zelToolOptions.h"

namespace zel::zelpusher {

enum class TCommand { None, Subscribe, Trigger };

/// The shared connection options (-H, --proxy, TLS, -4/-6, -v...; the URL
/// is the application's) and those of zelpusher alone.
struct TOptions : tools::TConnectionOptions {
  TCommand Command = TCommand::None;
  std::string Key;
  std::string Cluster;     ///< endpoint ws-CLUSTER.pusher.com, over TLS
  std::string Host;        ///< from --host URL: "host[:port]" of a server of one's own
  bool TLS = true;         ///< wss (a --host URL's scheme decides)
  std::string SecretFile;  ///< the secret's file (else PUSHER_SECRET in the environment)
  std::string AuthEndpoint;
  std::string PresenceData = R"({"user_id":"zelpusher"})";
  std::vector<std::string> Channels;  ///< subscribe: the channels; trigger: the one channel
  std::vector<std::string> Events;    ///< subscribe: print only these events (all when empty)
  std::string Event;                  ///< trigger: the client event (without "client-")
  std::string Data;                   ///< trigger: its data
  std::uint64_t Count = 0;            ///< subscribe: end after this many events (0: no limit)
  std::uint64_t TimeoutSeconds = 0;   ///< give up after this long (0: subscribe waits for ever, trigger 30 s)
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

}  // namespace zel::zelpusher

// zelkraken's subcommands: a registry that each part of the command fills
// (zelkrakenREST.cpp: "rest" and "futures-rest"; zelkrakenWS.cpp: the
// WebSocket feeds), and what the parts share.
//
// A part registers its subcommands with a static TRegisterCommand object in
// its own source file; main.cpp looks the first positional word up in the
// registry and runs the subcommand with the remaining words.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zel/services/zelKrakenREST.h"
#include "zelkraken/zelkrakenArgs.h"

namespace zel::zelkraken {

/// Exit statuses: 0 success, 1 a failure (connection, rejection, a Kraken
/// error reply), 2 a bad command line.
enum TExitCode { kExitOK = 0, kExitFailure = 1, kExitUsage = 2 };

/// A subcommand. Run gets the shared options and the words after its name
/// (its own options included) and returns the exit status; it writes its
/// output and its error line itself (tools::OutputLine, tools::ErrorLine).
struct TCommand {
  std::string Name;
  std::function<int(const TKrakenOptions& aOptions, const std::vector<std::string>& aArgs)> Run;
  /// Usage lines, two spaces in, each ending with a line break.
  std::string Usage;
};

/// Adds a subcommand (at static initialisation).
void RegisterCommand(TCommand aCommand);
/// The subcommands in registration order.
const std::vector<TCommand>& Commands();

struct TRegisterCommand {
  explicit TRegisterCommand(TCommand aCommand) { RegisterCommand(std::move(aCommand)); }
};

/// Applies the shared options to a REST client: the TLS checks (--cacert,
/// -k), the proxy, the connect time-out, the credentials, the spot endpoint
/// (--rest-url) or the Futures endpoints (--futures-rest-url, --demo).
void ApplyRestOptions(const TKrakenOptions& aOptions, const TCredentials& aCredentials,
                      TzelHTTP_API_Kraken_Rest& aClient);
void ApplyRestOptions(const TKrakenOptions& aOptions, const TCredentials& aCredentials,
                      TzelHTTP_API_Kraken_Futures_Rest& aClient);

}  // namespace zel::zelkraken

// zelkraken's command line: the options every subcommand shares (the
// connection options of every zel* command, the Kraken endpoints, the key
// file), the credentials, and the name=value arguments of the REST calls.
// Pure parsing, tested alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/zelToolOptions.h"

namespace zel::zelkraken {

/// The options before and between the subcommand's words.
struct TKrakenOptions {
  tools::TConnectionOptions Connection;
  std::string RestURL;         ///< --rest-url: scheme://host[:port] of spot REST
  std::string FuturesRestURL;  ///< --futures-rest-url: scheme://host[:port] ("/derivatives" is added)
  std::string WsURL;           ///< --ws-url: spot public WebSocket
  std::string WsAuthURL;       ///< --ws-auth-url: spot authenticated WebSocket
  std::string FuturesWsURL;    ///< --futures-ws-url: Futures WebSocket
  bool Demo = false;           ///< --demo: the Futures demo environment
  std::string KeyFile;         ///< --key-file FILE
};

/// The whole command line: the shared options, the subcommand's name and the
/// rest of the arguments in their order (options the shared reader does not
/// know are passed on to the subcommand, "--name=value" kept as one word).
struct TCommandLine {
  TKrakenOptions Options;
  std::string Command;
  std::vector<std::string> Args;
  bool Help = false;
};

/// Parses argv[1..]; false with the reason in aError for a bad shared option.
bool ParseCommandLine(const std::vector<std::string>& aArgs, TCommandLine& aOut, std::string& aError);

/// Empty when aURL is http://, https://, ws:// or wss:// + host[:port] and
/// an optional path (a WebSocket endpoint has one), with no query, fragment,
/// user information, back slash or white space; else why not.
std::string CheckEndpointURL(const std::string& aURL);

/// aURL without a trailing "/".
std::string TrimEndpointURL(const std::string& aURL);

/// The API key and secret.
struct TCredentials {
  std::string Key;
  std::string Secret;
  bool Empty() const { return Key.empty() && Secret.empty(); }
};

/// Reads the credentials from --key-file (the key on the first line and the
/// secret on the second, or lines "key=..." and "secret=..."; the file must
/// not be readable by group or others), else from the environment variables
/// ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET. False with aError when the file
/// cannot be used. Nothing is found: true with empty credentials.
bool LoadCredentials(const TKrakenOptions& aOptions, TCredentials& aOut, std::string& aError);

/// The name=value arguments of a REST call, in order ("pair=XBTUSD",
/// repeated names kept). False with aError for an argument without "=".
bool ParseCallArgs(const std::vector<std::string>& aArgs,
                   std::vector<std::pair<std::string, std::string>>& aOut, std::string& aError);

/// The usage lines of the shared Kraken options.
std::string KrakenOptionsUsage();

}  // namespace zel::zelkraken

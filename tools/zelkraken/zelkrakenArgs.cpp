/*
 * Turns zelkraken's words into a TCommandLine, reads the API credentials and splits REST call
 * arguments. ParseCommandLine offers each option first to the shared connection options, then to
 * the Kraken endpoint and key options, and passes any other option through to the subcommand. The
 * first positional word is the command and later ones are its arguments. Endpoint URLs are checked
 * by CheckEndpointURL and stored in the form TrimEndpointURL gives them.
 */
#include "zelkraken/zelkrakenArgs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "zel/base/zelStrings.h"

namespace zel::zelkraken {

namespace {

// Options that take an endpoint URL, and where each goes.
std::string* EndpointOption(const std::string& aArg, TKrakenOptions& aOptions) {
  // Returning the field lets one branch of ParseCommandLine read, check and store all five
  // endpoint options; any other option gets nullptr.
  if (aArg == "--rest-url") return &aOptions.RestURL;
  if (aArg == "--futures-rest-url") return &aOptions.FuturesRestURL;
  if (aArg == "--ws-url") return &aOptions.WsURL;
  if (aArg == "--ws-auth-url") return &aOptions.WsAuthURL;
  if (aArg == "--futures-ws-url") return &aOptions.FuturesWsURL;
  return nullptr;
}

}  // namespace

std::string CheckEndpointURL(const std::string& aURL) {
  const std::string lower = LowerCase(aURL);
  std::size_t start = 0;
  for (const char* scheme : {"https://", "http://", "wss://", "ws://"})
    if (lower.starts_with(scheme)) start = std::string(scheme).size();
  if (start == 0) return "the URL " + aURL + " does not start with http://, https://, ws:// or wss://";
  const std::string rest = TrimEndpointURL(aURL).substr(start);
  if (rest.empty()) return "the URL " + aURL + " has no host";
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '@' || c == '\\')
      return "the URL " + aURL + " holds a character an endpoint cannot have";
  return {};
}

std::string TrimEndpointURL(const std::string& aURL) {
  std::string out = aURL;
  while (out.size() > 1 && out.back() == '/' && !out.ends_with("://")) out.pop_back();
  return out;
}

bool ParseCommandLine(const std::vector<std::string>& aArgs, TCommandLine& aOut, std::string& aError) {
  tools::TArgReader reader(aArgs);
  bool haveCommand = false;
  while (reader.Next()) {
    if (!reader.IsOption()) {
      if (!haveCommand) {
        aOut.Command = reader.Arg();
        haveCommand = true;
      } else {
        aOut.Args.push_back(reader.Arg());
      }
      continue;
    }
    const std::string arg = reader.Arg();
    // Connection options are tried first wherever they stand, so a subcommand cannot use one of
    // their names for an option of its own; a refused one sets aError.
    if (tools::TakeConnectionOption(reader, aOut.Options.Connection, aError)) {
      if (!aError.empty()) return false;
      continue;
    }
    if (std::string* endpoint = EndpointOption(arg, aOut.Options)) {
      if (!reader.NonEmptyValue(*endpoint)) {
        aError = reader.Error();
        return false;
      }
      aError = CheckEndpointURL(*endpoint);
      if (!aError.empty()) return false;
      *endpoint = TrimEndpointURL(*endpoint);
    } else if (arg == "--demo") {
      if (!reader.Flag()) {
        aError = reader.Error();
        return false;
      }
      aOut.Options.Demo = true;
    } else if (arg == "--key-file") {
      if (!reader.NonEmptyValue(aOut.Options.KeyFile)) {
        aError = reader.Error();
        return false;
      }
    } else if (arg == "--key" || arg == "--secret") {
      // Other users see a command line (ps, /proc): credentials never go there.
      aError = arg +
               " is not accepted: a command line is visible to other users; use --key-file FILE or "
               "the variables ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET";
      return false;
    } else if (arg == "-h" || arg == "--help") {
      // Help does not stop the loop, so a bad word later on the line is still reported.
      aOut.Help = true;
    } else {
      // The subcommand's own option, passed on as written.
      std::string value;
      // An inline value is rejoined as written; a value given as the next word is not read here
      // and arrives later as a positional word.
      if (reader.HasInlineValue() && reader.Value(value))
        aOut.Args.push_back(arg + "=" + value);
      else
        aOut.Args.push_back(arg);
    }
  }
  return true;
}

bool LoadCredentials(const TKrakenOptions& aOptions, TCredentials& aOut, std::string& aError) {
  aOut = {};
  // A key file, when named, is the only source; the environment is read only when there is none.
  if (!aOptions.KeyFile.empty()) {
    struct stat st {};
    if (::stat(aOptions.KeyFile.c_str(), &st) != 0) {
      aError = "cannot read the key file " + aOptions.KeyFile;
      return false;
    }
    // Any group or other permission bit refuses the file: mode 0640 fails, 0600 passes.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      aError = "the key file " + aOptions.KeyFile + " is readable by others: chmod 600 it";
      return false;
    }
    std::ifstream in(aOptions.KeyFile);
    if (!in) {
      aError = "cannot read the key file " + aOptions.KeyFile;
      return false;
    }
    std::vector<std::string> plain;
    std::string line;
    while (std::getline(in, line)) {
      // Strips the CR of CRLF line ends before trimming.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string trimmed(Trim(line));
      if (trimmed.empty() || trimmed[0] == '#') continue;
      if (trimmed.starts_with("key="))
        aOut.Key = trimmed.substr(4);
      else if (trimmed.starts_with("secret="))
        aOut.Secret = trimmed.substr(7);
      else
        plain.push_back(trimmed);
    }
    // Labelled lines win; otherwise the first two plain lines are key and secret, so a file
    // holding just "abc" and "xyz" gives key abc and secret xyz.
    if (aOut.Key.empty() && !plain.empty()) aOut.Key = plain[0];
    if (aOut.Secret.empty() && plain.size() > 1) aOut.Secret = plain[1];
    if (aOut.Key.empty() || aOut.Secret.empty()) {
      aError = "the key file " + aOptions.KeyFile + " holds no key and secret";
      return false;
    }
    return true;
  }
  // Returns true even when a variable is unset, leaving that field empty for the caller to check.
  if (const char* key = std::getenv("ZEL_KRAKEN_KEY")) aOut.Key = key;
  if (const char* secret = std::getenv("ZEL_KRAKEN_SECRET")) aOut.Secret = secret;
  return true;
}

bool ParseCallArgs(const std::vector<std::string>& aArgs,
                   std::vector<std::pair<std::string, std::string>>& aOut, std::string& aError) {
  aOut.clear();
  for (const std::string& a : aArgs) {
    const auto eq = a.find('=');
    // Splits at the first '=', so "a=b=c" gives name a and value b=c; an empty value is allowed,
    // but an empty name or a leading '-' is not.
    if (eq == std::string::npos || eq == 0 || a.starts_with("-")) {
      aError = "unexpected argument " + a + " (REST arguments are name=value)";
      return false;
    }
    aOut.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  return true;
}

std::string KrakenOptionsUsage() {
  return "  --rest-url URL              spot REST endpoint, scheme://host[:port] (default "
         "https://api.kraken.com)\n"
         "  --futures-rest-url URL      Futures REST endpoint, scheme://host[:port]; \"/derivatives\" is "
         "added\n"
         "  --ws-url URL                spot public WebSocket endpoint\n"
         "  --ws-auth-url URL           spot authenticated WebSocket endpoint\n"
         "  --futures-ws-url URL        Futures WebSocket endpoint\n"
         "  --demo                      use the Futures demo environment\n"
         "  --key-file FILE             API key (first line) and secret (second line), mode 600;\n"
         "                              default: the variables ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET\n";
}

}  // namespace zel::zelkraken

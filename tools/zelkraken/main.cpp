// zelkraken: Kraken's spot and Futures interfaces from the shell.
//
//   zelkraken [options] rest [spot|futures] METHOD [name=value...]
//   zelkraken [options] futures-rest METHOD [name=value...]
//   zelkraken [options] COMMAND ...   (the WebSocket feeds: see --help)
//
// Replies and channel data go to standard output as received, one per line;
// errors are one "zelkraken: ..." line on standard error. Exit status 0 on a
// normal end, 1 for a failure (connection, rejection, a Kraken error reply),
// 2 for a bad command line. API keys come from --key-file or the variables
// ZEL_KRAKEN_KEY and ZEL_KRAKEN_SECRET, never from the command line.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/zelToolClient.h"
#include "zelkraken/zelkraken.h"

using namespace zel;
using namespace zel::zelkraken;

namespace zel::zelkraken {

namespace {
// Written only by static initialisers (one thread), read by main.
std::vector<TCommand>& Registry() {
  static std::vector<TCommand> commands;
  return commands;
}
}  // namespace

void RegisterCommand(TCommand aCommand) { Registry().push_back(std::move(aCommand)); }

const std::vector<TCommand>& Commands() { return Registry(); }

}  // namespace zel::zelkraken

namespace {

std::string Usage() {
  std::string text = "usage: zelkraken [options] COMMAND [arguments]\n\ncommands:\n";
  for (const TCommand& c : Commands()) text += c.Usage;
  text += "\noptions:\n" + KrakenOptionsUsage() + tools::ConnectionUsage();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  tools::SetToolName("zelkraken");
  TCommandLine line;
  std::string error;
  if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), line, error)) {
    tools::ErrorLine(error);
    return kExitUsage;
  }
  if (line.Help) {
    std::fputs(Usage().c_str(), stdout);
    return kExitOK;
  }
  if (line.Command.empty()) {
    tools::ErrorLine("no command given (zelkraken --help lists them)");
    return kExitUsage;
  }
  for (const TCommand& c : Commands()) {
    if (c.Name != line.Command) continue;
    try {
      return c.Run(line.Options, line.Args);
    } catch (const std::exception& E) {
      tools::ErrorLine(E.what());
      return kExitFailure;
    }
  }
  tools::ErrorLine("unknown command " + line.Command + " (zelkraken --help lists them)");
  return kExitUsage;
}

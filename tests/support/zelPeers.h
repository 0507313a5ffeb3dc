// Where the loopback test peers are (tools/peers.sh start-all).
//
// The peers write their port plan, certificate paths and credentials into
// $PEERS_DIR/peers.env; the proxy passwords are new for each start-all, so a
// test takes them from there, never from a constant. A test program reads
// PEERS_DIR from its environment; without it, the script's own default
// <repo>/build/peers is used (the directory tools/test.sh uses too). A
// missing file, name or peer fails the test loudly: these tests never skip.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "support/zelLoopback.h"

namespace zel {

inline std::string zelPeersDir() {
  if (const char* dir = std::getenv("PEERS_DIR"); dir != nullptr && *dir != '\0') return dir;
#ifdef ZEL_SOURCE_DIR
  return std::string(ZEL_SOURCE_DIR) + "/build/peers";
#else
  return "build/peers";
#endif
}

/// Value of NAME in peers.env. Throws (the test fails with the text) when the
/// peers are not running or NAME is not there.
inline std::string zelPeerEnv(const std::string& aName) {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> out;
    const std::string path = zelPeersDir() + "/peers.env";
    std::ifstream in(path);
    if (!in)
      throw std::runtime_error("The test peers are not running: " + path +
                               " is missing. Start them with: PEERS_DIR=" + zelPeersDir() +
                               " tools/peers.sh start-all");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }();
  auto it = values.find(aName);
  if (it == values.end()) throw std::runtime_error("peers.env has no " + aName);
  return it->second;
}

/// A port of peers.env whose peer accepts on 127.0.0.1 right now; throws
/// otherwise.
inline std::uint16_t zelPeerPort(const std::string& aName) {
  const std::string text = zelPeerEnv(aName);
  const auto port = static_cast<std::uint16_t>(std::stoi(text));
  if (!zelLoopbackAccepts(port))
    throw std::runtime_error("The test peer " + aName + " does not accept on 127.0.0.1:" + text +
                             "; restart the peers with tools/peers.sh start-all");
  return port;
}

}  // namespace zel

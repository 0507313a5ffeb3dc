// The permessage-deflate echo servers some tests start themselves on
// loopback: Node's ws (tests/peers/ws_deflate_peer.js) and Python's
// websockets (tests/peers/py_ws_deflate_peer.py). Each accepts whatever
// parameters the client offers, compresses every message it sends and echoes
// what it receives; a message starting with "frag:" comes back as one
// compressed message in 1000-byte fragments.
//
// A peer is started with its stdout on a pipe, which gives its port, and is
// stopped (SIGTERM) by its pid when the object goes, or when the test
// process dies. A peer that cannot start fails the test: nothing is skipped.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zelPeers.h"

namespace zel {

class TzelPeerProcess {
 public:
  explicit TzelPeerProcess(std::vector<std::string> aArgs, const std::string& aNodePath = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      // A test that aborts (a sanitizer stop) takes its peers with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      if (!aNodePath.empty()) ::setenv("NODE_PATH", aNodePath.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : aArgs) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[32] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    std::fclose(out);
    if (!got) {
      Stop();
      throw std::runtime_error("peer did not start: " + aArgs[1]);
    }
    FPort = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~TzelPeerProcess() { Stop(); }
  TzelPeerProcess(const TzelPeerProcess&) = delete;
  TzelPeerProcess& operator=(const TzelPeerProcess&) = delete;

  std::uint16_t Port() const { return FPort; }

 private:
  void Stop() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
  }

  pid_t FPid = -1;
  std::uint16_t FPort = 0;
};

/// The npm folder holding ws (tools/peers.sh install); throws when missing.
inline std::string zelNodeModules() {
  const std::string dir = zelPeersDir() + "/node/node_modules";
  struct stat st {};
  if (::stat((dir + "/ws").c_str(), &st) != 0)
    throw std::runtime_error("npm ws is not installed in " + dir +
                             ": run tools/peers.sh install (PEERS_DIR=" + zelPeersDir() + ")");
  return dir;
}

/// Command lines of the two servers.
inline std::vector<std::string> zelNodeDeflatePeer() {
  return {"/usr/bin/node", std::string(ZEL_SOURCE_DIR) + "/tests/peers/ws_deflate_peer.js"};
}
inline std::vector<std::string> zelPythonDeflatePeer() {
  return {"/usr/bin/python3", std::string(ZEL_SOURCE_DIR) + "/tests/peers/py_ws_deflate_peer.py"};
}

}  // namespace zel

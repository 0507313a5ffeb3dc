// The loopback Pusher test server (tools/peers/pusher_server.js, started by
// tools/peers.sh start_pusher): its port, the test application's key and
// secret, and its test endpoints.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/zelPeers.h"
#include "zel/api/zelHTTPAPI.h"

namespace zel::test {

struct TPusherApp {
  std::string Key, Secret;
  std::uint16_t Port = 0;
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port); }
};

/// The application of this peers directory (run/pusher.env, readable by its
/// owner only). Throws when the server is not running.
inline const TPusherApp& PusherApp() {
  static const TPusherApp app = [] {
    TPusherApp out;
    out.Port = zelPeerPort("PUSHER_PORT");
    const std::string path = zelPeersDir() + "/run/pusher.env";
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + " is missing: start the peers (tools/peers.sh start_pusher)");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PUSHER_KEY=", 0) == 0) out.Key = line.substr(11);
      if (line.rfind("PUSHER_SECRET=", 0) == 0) out.Secret = line.substr(14);
    }
    if (out.Key.empty() || out.Secret.empty()) throw std::runtime_error(path + " has no key or secret");
    return out;
  }();
  return app;
}

/// POSTs aBody as JSON to one of the server's test endpoints; its reply.
inline nlohmann::json PusherServerPost(const std::string& aPath, const nlohmann::json& aBody) {
  TzelHTTPAPI_client http;
  return nlohmann::json::parse(
      http.Post(PusherApp().Base() + aPath, aBody.dump(), {"Content-Type: application/json"}));
}

/// What the server knows of the connection aSocketId (null when it has
/// none): socket_id, pings, pongs, channels, client_events.
inline nlohmann::json PusherServerConnection(const std::string& aSocketId) {
  TzelHTTPAPI_client http;
  for (const nlohmann::json& c : nlohmann::json::parse(http.Get(PusherApp().Base() + "/connections")))
    if (c["socket_id"] == aSocketId) return c;
  return nlohmann::json();
}

/// Every connection the server has.
inline nlohmann::json PusherServerConnections() {
  TzelHTTPAPI_client http;
  return nlohmann::json::parse(http.Get(PusherApp().Base() + "/connections"));
}

}  // namespace zel::test

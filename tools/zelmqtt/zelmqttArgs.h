// Command line of zelmqtt: parsing into a plain record, kept apart from the
// program so it can be tested on its own. The MQTT options follow
// mosquitto_pub / mosquitto_sub; the shared connection options (--proxy,
// --cacert, -H, --origin, -4/-6...) come from tools/common, except where
// mosquitto's letters mean something else: -k is the keep-alive, -v prints
// topics (sub), -d prints debug lines, --insecure skips the certificate
// check, -h / -p name a host and port for plain MQTT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zelToolOptions.h"

namespace zel::zelmqtt {

enum class TCommand { None, Pub, Sub };

/// One -D COMMAND NAME VALUE [VALUE2] (user-property takes two values).
struct TProperty {
  std::string Command;  ///< connect, publish, subscribe, disconnect, will
  std::string Name;
  std::string Value;
  std::string Value2;
};

struct TOptions : tools::TConnectionOptions {
  TCommand Command = TCommand::None;
  std::vector<std::string> Topics;
  // pub
  std::string Message;
  bool HasMessage = false;   ///< -m
  std::string File;          ///< -f
  bool Lines = false;        ///< -l
  bool NullMessage = false;  ///< -n
  bool Retain = false;       ///< -r
  // sub
  std::uint64_t Count = 0;   ///< -C
  bool PrintTopic = false;   ///< -v
  bool KeepSession = false;  ///< -c
  std::uint64_t Wait = 0;    ///< -W seconds; 0: no limit
  // both
  int QoS = 0;
  int Version = 311;  ///< 311 or 5
  std::string ClientId;
  std::string User, Password;
  std::uint64_t KeepAlive = 60;
  bool Debug = false;
  std::string WillTopic, WillPayload;
  int WillQoS = 0;
  bool WillRetain = false;
  std::vector<TProperty> Properties;
  std::string Host;
  std::uint64_t Port = 0;
  bool Help = false;
};

struct TParseResult {
  TOptions Options;
  std::string Error;
};

/// Parses argv[1..] (the first is pub or sub); never throws. The URL ends
/// up in Options.URL: -L, or mqtt://host:port from -h / -p.
TParseResult ParseArguments(const std::vector<std::string>& aArgs);

/// The URL the WebSocket client is given: mqtt:// and mqtts:// become the
/// client's plain-TCP schemes tcp:// and tcps://.
std::string ClientURL(const std::string& aURL);

std::string UsageText();

}  // namespace zel::zelmqtt

// Command line of zelstomp: parsing into a plain record, kept apart from the
// program so it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/zelToolOptions.h"

namespace zel::zelstomp {

enum class TCommand { None, Send, Subscribe };

/// The shared connection options (URL, --origin, --proxy, TLS, -4/-6,
/// -v...) and those of zelstomp. -H here names a STOMP header.
struct TOptions : tools::TConnectionOptions {
  TCommand Command = TCommand::None;
  std::string Destination;
  std::string Message;                    ///< send: -m TEXT
  bool HasMessage = false;                ///< -m was given (an empty text is a message too)
  bool Lines = false;                     ///< send: each line of standard input is one message
  std::vector<std::string> StompHeaders;  ///< "name:value", sent with SEND / SUBSCRIBE
  std::string ContentType;
  std::string Login = "guest";  ///< RabbitMQ's default user
  std::string Passcode = "guest";
  std::string VirtualHost = "/";
  bool Receipt = false;           ///< send: a receipt for every SEND, all awaited
  std::string Ack = "auto";       ///< sub: auto, client or client-individual
  std::uint64_t Count = 0;        ///< sub: end after this many messages; 0: never
  std::int32_t HeartBeatOut = 0;  ///< --heart-beat OUT,IN (ms)
  std::int32_t HeartBeatIn = 0;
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

}  // namespace zel::zelstomp

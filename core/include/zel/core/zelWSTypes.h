// Enumerations shared by the WebSocket codecs, the connection and the client.
//
// The values and their order are part of the public interface: the client
// events carry them and applications switch on them.
#pragma once

#include <cstdint>

namespace zel {

/// A frame's opcode. opNone never goes on the wire: it marks a message record
/// with no message in progress.
enum TOpcode : std::uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

/// Where a write sits in a message the application streams in pieces.
enum TwsStreaming : std::uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

/// How fragmented data messages are delivered: only whole messages, only one
/// frame at a time, or both (each fragment with the data so far, then the
/// whole message).
enum TwsFragmentedMessages : std::uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };

/// What a session speaks on its TCP connection.
enum TwsTransport : std::uint8_t {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};

/// The thread on which a component raises its user events.
enum TwsNotifyEvent : std::uint8_t { neNoSync, neAsynchronous, neSynchronous };

/// Which length encoding a frame header uses (RFC 6455 5.2).
enum TPayload : std::uint8_t { pa7bits, pa16bits, pa64bits };

/// close, ping and pong (RFC 6455 5.5).
constexpr bool IsControlOpcode(TOpcode aOpCode) noexcept {
  return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
}

/// The wire value of an opcode (RFC 6455 5.2); opNone has none and gives 0xFF.
constexpr std::uint8_t OpcodeToWire(TOpcode aOpCode) noexcept {
  constexpr std::uint8_t kWire[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA, 0xFF};
  return aOpCode <= opNone ? kWire[aOpCode] : 0xFF;
}

/// The opcode of a wire value; opNone for the reserved values 0x3-0x7, 0xB-0xF.
constexpr TOpcode OpcodeFromWire(std::uint8_t aWire) noexcept {
  switch (aWire & 0x0F) {
    case 0x0:
      return opContinuation;
    case 0x1:
      return opText;
    case 0x2:
      return opBinary;
    case 0x8:
      return opClose;
    case 0x9:
      return opPing;
    case 0xA:
      return opPong;
    default:
      return opNone;
  }
}

/// The opcode's name in the traffic log: "continuation", "text", "binary",
/// "close", "ping", "pong", and "none" for anything else.
constexpr const char* OpcodeName(TOpcode aOpCode) noexcept {
  switch (aOpCode) {
    case opContinuation:
      return "continuation";
    case opText:
      return "text";
    case opBinary:
      return "binary";
    case opClose:
      return "close";
    case opPing:
      return "ping";
    case opPong:
      return "pong";
    default:
      return "none";
  }
}

}  // namespace zel

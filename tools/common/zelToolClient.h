// What every zel* command does with a WebSocket client: apply the shared
// connection options, and write its lines (data on standard output, one
// "<tool>: <text>" line per error on standard error) from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/zelToolOptions.h"
#include "zel/core/zelWebSocketClient.h"

namespace zel::tools {

/// The program name that prefixes error lines ("zelws").
void SetToolName(std::string aName);

/// "<tool>: <text>" on standard error, flushed.
void ErrorLine(const std::string& aText);
/// aText on standard error when aEnabled (the -v lines), flushed.
void VerboseLine(bool aEnabled, const std::string& aText);
/// aText and a newline on standard output, flushed.
void OutputLine(std::string_view aText);
/// aSize bytes on standard output exactly as they are, flushed.
void OutputBytes(const void* aData, std::size_t aSize);

/// Applies aOptions to aClient, which must not be active: URL, TLS checks,
/// proxy, address family, time-outs, compression, message size, and a
/// handshake hook that puts each -H header in place of the library's line
/// of the same name and sends Origin only when --origin was given. Events
/// are raised on the read thread (a command has no event loop); the client
/// validates UTF-8 and sends a close frame when it ends the session.
void ApplyConnectionOptions(const TConnectionOptions& aOptions, TzelWebSocketClient& aClient);

/// The request header lines after the -H headers of aOptions: each replaces
/// the lines of the same name; Origin is left out unless it was given.
void MergeHeaders(const TConnectionOptions& aOptions, std::vector<std::string>& aLines);

}  // namespace zel::tools

// Helpers of the transport tests: an echo round trip through an I/O handler
// and the text of a socket error.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "zel/transport/zelIOHandler.h"
#include "zel/transport/zelSocketIO.h"

namespace zel {

/// Sends aText through aHandler and reads the same number of bytes back
/// within aTimeoutMs. Returns what came back.
inline std::string zelEchoThrough(IzelIOHandler& aHandler, int aSocket, const std::string& aText,
                                  int aTimeoutMs = 10000) {
  aHandler.Write(aText.data(), aText.size(), aTimeoutMs);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  char buf[65536];
  while (got.size() < aText.size() && std::chrono::steady_clock::now() < end) {
    std::ptrdiff_t n = aHandler.Read(buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (aHandler.Pending() == 0) {
      zelWaitFd(aSocket, false, 50);
    }
  }
  return got;
}

/// The text of the socket error aRun raises, or "(no error)".
inline std::string zelSocketErrorOf(const std::function<void()>& aRun) {
  try {
    aRun();
  } catch (const EzelSocketError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace zel

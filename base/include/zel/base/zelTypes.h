// Basic types shared by every layer of the library.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {

/// Version of the library.
inline constexpr const char* ZEL_VERSION = "4.4.8";

/// A byte array. Text is always std::string holding UTF-8.
using TBytes = std::vector<std::uint8_t>;

/// How the plain-TCP transport finds the end of a message (the connection's
/// end-of-frame settings; see the frame scanner).
enum TzelTCPEndOfFrameScan { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

/// Base class of every exception the library raises.
class EzelException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The message of a captured exception, for reports that carry text only.
inline std::string ExceptionText(const std::exception_ptr& aError) {
  try {
    std::rethrow_exception(aError);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception.";
  }
}

}  // namespace zel

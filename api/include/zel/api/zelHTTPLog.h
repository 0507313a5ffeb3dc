// Credential masking for the HTTP client's request log.
//
// The request log is the transport's traffic log (TzelIdLogFileClient: the
// "Recv", "Sent" and "Stat" lines, a file created with mode 0600, the values
// of Authorization and Proxy-Authorization masked). HTTP requests to the
// exchanges also carry API keys and signatures in headers of their own, so
// the HTTP client masks those too before a header block reaches the log.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zel {

/// Header names whose values never reach the request log, compared without
/// case. Authorization and Proxy-Authorization are masked by the log itself
/// as well.
inline constexpr std::array<std::string_view, 6> kzelMaskedHTTPHeaders = {
    "Authorization", "Proxy-Authorization", "API-Key", "API-Sign", "APIKey", "Authent"};

/// aHead (whole header lines: a request head or response header lines) with
/// the value of every line named in kzelMaskedHTTPHeaders replaced, written
/// as the traffic log writes its masks: the name, ":", " ********". A line
/// runs to its LF; a CR just before the LF and the LF are copied as they
/// are, a bare CR stays inside the line (and inside the masked value).
/// The WebSocket client's authentication paths in a request line are
/// masked too (zelMaskAuthPaths).
std::string zelMaskHTTPHeaderValues(std::string_view aHead);

}  // namespace zel

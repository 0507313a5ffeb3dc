// A source of bearer tokens: an OAuth2 or JWT client component.
//
// A consumer (the WebSocket client's token authentication, the HTTP client
// component) binds its two events, then calls Start; the source answers by
// calling one of them, on the calling thread or on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zel {

class IzelTokenSource {
 public:
  using TTokenEvent =
      std::function<void(const std::string& TokenType, const std::string& Token, const std::string& Data)>;
  using TTokenErrorEvent = std::function<void(const std::string& Error, const std::string& ErrorDescription,
                                              const std::string& Data)>;

  virtual ~IzelTokenSource() = default;
  /// Replaces the bound events (empty functions unbind them).
  virtual void BindTokenEvents(TTokenEvent aOnToken, TTokenErrorEvent aOnTokenError) = 0;
  /// Starts obtaining a token.
  virtual void Start() = 0;
  /// Stops obtaining tokens (the WebSocket client calls it for an OAuth2
  /// source when it is deactivated). Does nothing by default.
  virtual void Stop() {}
  /// JWT sources: the token's validity in seconds (its payload's expiry).
  virtual std::int64_t TokenExpirySeconds() const { return 0; }
};

}  // namespace zel

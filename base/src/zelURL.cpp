// Splitting a URL into the parts a connection needs.

#include "zel/base/zelURL.h"

namespace zel {

TzelURL ParseURL(std::string_view url) {
  TzelURL r;
  std::string_view rest = url;

  if (const std::size_t p = rest.find("://"); p != std::string_view::npos) {
    r.Protocol = rest.substr(0, p);
    rest.remove_prefix(p + 3);
  }
  // The fragment is never sent to a server.
  if (const std::size_t p = rest.find('#'); p != std::string_view::npos) rest = rest.substr(0, p);
  if (const std::size_t p = rest.find('?'); p != std::string_view::npos) {
    r.Params = rest.substr(p + 1);
    rest = rest.substr(0, p);
  }
  std::string_view authority = rest;
  if (const std::size_t p = rest.find('/'); p != std::string_view::npos) {
    authority = rest.substr(0, p);
    r.Path = rest.substr(p);
  } else {
    r.Path = "/";
  }
  // RFC 3986 3.2.1: user information ends at the last '@' of the authority.
  if (const std::size_t p = authority.rfind('@'); p != std::string_view::npos) {
    r.UserInfo = authority.substr(0, p);
    authority.remove_prefix(p + 1);
  }
  // RFC 3986 3.2.2: an IPv6 literal is bracketed, so its colons are not the
  // port separator.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      r.Host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() == ':') r.Port = after.substr(1);
      return r;
    }
    // An unclosed bracket: no port can be told apart, keep it all as host.
    r.Host = authority;
    return r;
  }
  if (const std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    r.Host = authority.substr(0, p);
    r.Port = authority.substr(p + 1);
  } else {
    r.Host = authority;
  }
  return r;
}

}  // namespace zel

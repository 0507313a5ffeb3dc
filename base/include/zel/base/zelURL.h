// Splitting a URL into the parts a connection needs.
#pragma once

#include <string>
#include <string_view>

namespace zel {

/// The parts of a URL of the form
///   protocol "://" [userinfo "@"] host [":" port] [path-and-document] ["?" params] ["#" fragment]
struct TzelURL {
  std::string Protocol;  ///< as written ("wss"), empty without "://"
  std::string UserInfo;  ///< text before '@' in the authority, usually empty
  std::string Host;      ///< host name or address; an IPv6 literal without its brackets ("::1")
  std::string Port;      ///< decimal text, empty when absent
  std::string Path;      ///< path and document ("/a/b.html"); "/" when absent
  std::string Params;    ///< query after '?', without the '?'; empty when absent
};

/// Splits url into its parts. Never throws: a malformed URL gives whatever
/// parts could be recognised (the fragment is dropped). An IPv6 literal must
/// be in brackets ("[::1]:8080").
TzelURL ParseURL(std::string_view url);

}  // namespace zel

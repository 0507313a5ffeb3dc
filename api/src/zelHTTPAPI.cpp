/*
 * Turns each GET, POST or DELETE into one Call, which builds its own TzelIdHTTP, copies this
 * client's log, time-out and header settings onto it, lets DoConfigureHTTP adjust it, sends the
 * request and maps its failures.
 */
#include "zel/api/zelHTTPAPI.h"

namespace zel {

std::string TzelHTTPAPI_client::GetRequest(const std::string& aURL, const TzelHTTPHeaderList& aHeaders) {
  return Call(TMethod::Get, aURL, nullptr, aHeaders);
}

std::string TzelHTTPAPI_client::PostRequest(const std::string& aURL, const std::string& aBody,
                                            const TzelHTTPHeaderList& aHeaders) {
  return Call(TMethod::Post, aURL, &aBody, aHeaders);
}

std::string TzelHTTPAPI_client::DeleteRequest(const std::string& aURL, const TzelHTTPHeaderList& aHeaders) {
  return Call(TMethod::Delete, aURL, nullptr, aHeaders);
}

std::string TzelHTTPAPI_client::Call(TMethod aMethod, const std::string& aURL, const std::string* aBody,
                                     const TzelHTTPHeaderList& aHeaders) {
  try {
    // A fresh component per call: no connection or TLS session outlives it.
    TzelIdHTTP http;
    if (aURL.size() >= 5) {
      std::string scheme = aURL.substr(0, 5);
      for (char& c : scheme)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (scheme == "HTTPS") http.TLSOptions().Version = tls1_2;
    }
    http.SetLog(FLog);
    http.LogOptions().FileName = FLogFileName;
    http.ConnectTimeout = ConnectTimeout;
    http.ReadTimeout = ReadTimeout;
    if (!aHeaders.empty()) http.Request().CustomHeaders = aHeaders;
    // Runs after the copies above, so a derived client's changes override them.
    DoConfigureHTTP(http);
    switch (aMethod) {
      case TMethod::Get:
        return http.Get(aURL);
      case TMethod::Post:
        return http.Post(aURL, *aBody);
      case TMethod::Delete:
        return http.Delete(aURL);
    }
    return {};
  } catch (const EzelHTTPProtocolException& E) {
    // The status line alone rarely says why; the services put the reason
    // in the body.
    EzelHTTPProtocolException amended(E.ErrorCode(), std::string(E.what()) + ". " + E.ErrorMessage(),
                                      E.ErrorMessage());
    // For example, "HTTP/1.1 404 Not Found" with body "no such pair" becomes "HTTP/1.1 404 Not
    // Found. no such pair".
    if (!OnHTTPAPIException) throw amended;
    OnHTTPAPIException(*this, amended);
  } catch (const EzelException& E) {
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(*this, E);
  }
  // Reached only after OnHTTPAPIException has taken the failure.
  return {};
}

}  // namespace zel

// TzelHTTPAPI_client: the base of the service REST clients.
//
// Each call (Get, Post, Delete) builds a fresh TzelIdHTTP, performs one
// synchronous request on the caller's thread and frees it, so calls share no
// connection and no TLS session. https URLs (in any letter case) are sent
// with TLS 1.2 and the transport's safe defaults (peer and host name
// verified); http URLs over plain TCP.
//
// Failures: an HTTP error status raises EzelHTTPProtocolException whose
// message is the status line + ". " + the response body. Every failure of
// the library's exception hierarchy (EzelException and below) goes to
// OnHTTPAPIException when it is assigned, and the call then returns empty
// text; otherwise it is raised to the caller. Other exceptions (for example
// std::bad_alloc) pass through unchanged.
//
// Thread safety: calls may run on several threads at once; each uses its own
// HTTP component. Log, LogFileName, the time-outs and OnHTTPAPIException are
// read by every call without a lock: set them before calls start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zel/api/zelIdHTTP.h"

namespace zel {

/// Header lines ("Name: value"), sent in order.
using TzelHTTPHeaderList = std::vector<std::string>;

class TzelHTTPComponent_Base {
 public:
  virtual ~TzelHTTPComponent_Base() = default;
};

class TzelHTTPComponentClient_Base : public TzelHTTPComponent_Base {};

class TzelHTTPAPI_client : public TzelHTTPComponentClient_Base {
 public:
  using TOnHTTPAPIException = std::function<void(TzelHTTPAPI_client& Sender, const EzelException& E)>;

  /// Receives the failures of calls; a handled failure makes the call
  /// return empty text. Runs on the calling thread.
  TOnHTTPAPIException OnHTTPAPIException;

  /// GET aURL with the optional header lines; returns the response body.
  std::string Get(const std::string& aURL, const TzelHTTPHeaderList& aHeaders = {}) {
    return GetRequest(aURL, aHeaders);
  }
  /// POST aBody to aURL; returns the response body. The body is sent as
  /// application/x-www-form-urlencoded unless a header line sets a type.
  std::string Post(const std::string& aURL, const std::string& aBody,
                   const TzelHTTPHeaderList& aHeaders = {}) {
    return PostRequest(aURL, aBody, aHeaders);
  }
  /// DELETE aURL; returns the response body.
  std::string Delete(const std::string& aURL, const TzelHTTPHeaderList& aHeaders = {}) {
    return DeleteRequest(aURL, aHeaders);
  }

  /// Log each request's traffic to LogFileName (default false).
  bool Log() const { return FLog; }
  void SetLog(bool aValue) { FLog = aValue; }
  const std::string& LogFileName() const { return FLogFileName; }
  void SetLogFileName(const std::string& aValue) { FLogFileName = aValue; }

  /// Milliseconds allowed for the connect and TLS handshake (default 60000;
  /// 0: the system's limit).
  int ConnectTimeout = 60000;
  /// Milliseconds a response may stay silent before the call fails with
  /// "Read timed out." (default 60000; 0: no limit).
  int ReadTimeout = 60000;

 protected:
  virtual std::string GetRequest(const std::string& aURL, const TzelHTTPHeaderList& aHeaders);
  virtual std::string PostRequest(const std::string& aURL, const std::string& aBody,
                                  const TzelHTTPHeaderList& aHeaders);
  virtual std::string DeleteRequest(const std::string& aURL, const TzelHTTPHeaderList& aHeaders);
  /// Runs on each call's fresh HTTP component after the client has set it up
  /// (TLS version, log, time-outs, header lines) and before the request:
  /// derived clients adjust it here (a private CA in TLSOptions().RootCertFile,
  /// a client certificate). Its failures are handled like the request's.
  virtual void DoConfigureHTTP(TzelIdHTTP& aHTTP) { (void)aHTTP; }

  bool FLog = false;
  std::string FLogFileName;

 private:
  enum class TMethod { Get, Post, Delete };
  std::string Call(TMethod aMethod, const std::string& aURL, const std::string* aBody,
                   const TzelHTTPHeaderList& aHeaders);
};

}  // namespace zel

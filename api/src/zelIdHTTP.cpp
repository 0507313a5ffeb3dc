#include "zel/api/zelIdHTTP.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "zel/api/zelHTTPLog.h"
#include "zel/base/zelStrings.h"

namespace zel {

namespace {

using TClock = std::chrono::steady_clock;

// libcurl's global state is set up once per process, before the first
// handle, and never torn down: other threads may still hold handles while
// static destructors run.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool CurlUsesOpenSSL() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr &&
         std::string_view(info->ssl_version).starts_with("OpenSSL");
}

bool CurlHasHTTP2() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
}

// libcurl takes the lowest version and the highest as one bit set.
long PinnedVersion(long aMin, long aMax) { return aMin | aMax; }

std::string TrimLineEnd(std::string_view aText) {
  while (!aText.empty() && (aText.back() == '\r' || aText.back() == '\n')) aText.remove_suffix(1);
  return std::string(aText);
}

// Owns a curl_slist for the duration of one request.
struct TSList {
  curl_slist* FList = nullptr;
  TSList() = default;
  TSList(const TSList&) = delete;
  TSList& operator=(const TSList&) = delete;
  ~TSList() { curl_slist_free_all(FList); }
  void Append(const std::string& aLine) {
    curl_slist* next = curl_slist_append(FList, aLine.c_str());
    if (next == nullptr) throw std::bad_alloc();
    FList = next;
  }
};

}  // namespace

// The bearer token and what the token events report. Shared with the
// closures bound to the token source, which may run on the source's thread
// and may outlive the component.
struct TzelIdHTTP::TokenState {
  std::mutex FLock;
  std::condition_variable FChanged;
  std::string FAuthToken;
  std::string FAuthTokenType;
  TClock::time_point FAuthTokenExpiry{};
  std::string FError;  // the text of a token error not yet raised
  bool FHasError = false;
  std::thread::id FWaiter;  // the thread waiting in PrepareToken
};

// The TLS set-up of the component, taken from TLSOptions when the first
// https request needs it and kept for the component's life.
struct TzelIdHTTP::TLSSetup {
  TzelTLS_Options FOptions;
};

// The state of one request, reached from libcurl's callbacks.
struct TzelIdHTTP::Transfer {
  std::string FBody;
  std::string FStatusLine;
  TzelIdLogFileClient* FLog = nullptr;
  const TLSSetup* FTLS = nullptr;
  int FReadTimeout = 0;
  TClock::time_point FLastActivity{};
  bool FConnected = false;
  curl_off_t FUploaded = 0;
  bool FReadTimedOut = false;
  std::string FSetupError;      // set by the TLS context callback on failure
  std::exception_ptr FFailure;  // an exception caught inside a callback

  void Touch() { FLastActivity = TClock::now(); }

  static std::size_t OnWrite(char* aData, std::size_t aSize, std::size_t aCount, void* aThis) {
    auto* self = static_cast<Transfer*>(aThis);
    try {
      self->FBody.append(aData, aSize * aCount);
      self->Touch();
      return aSize * aCount;
    } catch (...) {
      self->FFailure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  static std::size_t OnHeader(char* aData, std::size_t aSize, std::size_t aCount, void* aThis) {
    auto* self = static_cast<Transfer*>(aThis);
    try {
      std::string_view line(aData, aSize * aCount);
      // Every response (an interim 1xx, each redirect hop) starts with its
      // status line; the last one seen belongs to the final response.
      // libcurl has already parsed it (the code comes from
      // CURLINFO_RESPONSE_CODE), so only the text is kept here. The strict
      // HTTP/1.x parser of zelHTTPHead.h does not fit: over HTTP/2 and
      // HTTP/3 libcurl reports lines such as "HTTP/2 200".
      if (line.starts_with("HTTP/")) self->FStatusLine = TrimLineEnd(line);
      self->Touch();
      return aSize * aCount;
    } catch (...) {
      self->FFailure = std::current_exception();
      return 0;
    }
  }

  static int OnDebug(CURL*, curl_infotype aType, char* aData, std::size_t aSize, void* aThis) {
    auto* self = static_cast<Transfer*>(aThis);
    if (self->FLog == nullptr) return 0;
    try {
      std::string_view data(aData, aSize);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(aData);
      switch (aType) {
        case CURLINFO_TEXT:
          self->FLog->LogStatus(TrimLineEnd(data));
          break;
        case CURLINFO_HEADER_IN: {
          // Header data comes as whole lines (the request head in one
          // piece), so the exchange key headers can be masked here.
          std::string masked = zelMaskHTTPHeaderValues(data);
          self->FLog->Receive(reinterpret_cast<const std::uint8_t*>(masked.data()), masked.size());
          break;
        }
        case CURLINFO_HEADER_OUT: {
          std::string masked = zelMaskHTTPHeaderValues(data);
          self->FLog->Send(reinterpret_cast<const std::uint8_t*>(masked.data()), masked.size());
          break;
        }
        case CURLINFO_DATA_IN:
          self->FLog->Receive(bytes, aSize);
          break;
        case CURLINFO_DATA_OUT:
          self->FLog->Send(bytes, aSize);
          break;
        default:  // TLS records: the log shows the plaintext instead
          break;
      }
    } catch (...) {
      // A failed log line must not fail the request.
    }
    return 0;
  }

  // Runs at least once a second during the transfer. The read time-out
  // counts from the moment the request goes out (the connect before it is
  // bounded by ConnectTimeout), the last byte received or the last body
  // byte sent, whichever is latest: a slow upload is not a silent server.
  static int OnProgress(void* aThis, curl_off_t, curl_off_t, curl_off_t, curl_off_t aUploaded) {
    auto* self = static_cast<Transfer*>(aThis);
    if (self->FReadTimeout <= 0 || !self->FConnected) return 0;
    if (aUploaded != self->FUploaded) {
      self->FUploaded = aUploaded;
      self->Touch();
      return 0;
    }
    if (TClock::now() - self->FLastActivity >= std::chrono::milliseconds(self->FReadTimeout)) {
      self->FReadTimedOut = true;
      return 1;  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
  }

  // Runs once the connection is up (and TLS established), just before the
  // request is sent; again for each redirect hop.
  static int OnPreRequest(void* aThis, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(aThis);
    self->FConnected = true;
    self->Touch();
    return CURL_PREREQFUNC_OK;
  }

  // Adds RootCertFile to the trust store libcurl has already loaded (the
  // system's), so both are trusted, as on the WebSocket transport.
  static CURLcode OnSSLContext(CURL*, void* aSSLContext, void* aThis) {
    auto* self = static_cast<Transfer*>(aThis);
    const TzelTLS_Options& options = self->FTLS->FOptions;
    auto* ctx = static_cast<SSL_CTX*>(aSSLContext);
    if (!options.RootCertFile.empty() &&
        SSL_CTX_load_verify_locations(ctx, options.RootCertFile.c_str(), nullptr) != 1) {
      self->FSetupError = "Could not load root certificate file \"" + options.RootCertFile + "\"";
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }
};

TzelIdHTTP::TzelIdHTTP() : FToken(std::make_shared<TokenState>()) {
  FRequest.UserAgent = std::string("Mozilla/5.0 (zelWebSockets ") + ZEL_VERSION + ")";
}

TzelIdHTTP::~TzelIdHTTP() {
  FLogIntercept.reset();
  if (FCurl != nullptr) curl_easy_cleanup(static_cast<CURL*>(FCurl));
}

void TzelIdHTTP::SetLog(bool aValue) {
  FLog = aValue;
  if (!aValue) FLogIntercept.reset();
}

std::string TzelIdHTTP::Get(const std::string& aURL) { return Perform("GET", aURL, nullptr); }

std::string TzelIdHTTP::Post(const std::string& aURL, const std::string& aBody) {
  return Perform("POST", aURL, &aBody);
}

std::string TzelIdHTTP::Delete(const std::string& aURL) { return Perform("DELETE", aURL, nullptr); }

void TzelIdHTTP::DoBeforeRequest(const std::string&, const std::string& aURL) {
  PrepareToken();
  PrepareLog();
  PrepareTransport(aURL);
}

void TzelIdHTTP::PrepareToken() {
  TzelHTTPAuthentication_Token& options = FAuthentication.Token;
  IzelHTTPTokenSource* source = options.OAuth != nullptr ? options.OAuth : options.JWT;
  if (source == nullptr) return;
  std::shared_ptr<TokenState> state = FToken;

  std::unique_lock<std::mutex> lock(state->FLock);
  if (options.JWT != nullptr && TClock::now() > state->FAuthTokenExpiry) state->FAuthToken.clear();
  if (state->FAuthToken.empty()) {
    state->FHasError = false;
    state->FError.clear();
    state->FWaiter = std::this_thread::get_id();
    lock.unlock();

    IzelHTTPTokenSource* jwt = options.JWT;
    source->BindTokenEvents(
        [state, jwt](const std::string& aTokenType, const std::string& aToken, const std::string&) {
          std::lock_guard<std::mutex> guard(state->FLock);
          state->FAuthTokenType = aTokenType;
          state->FAuthToken = aToken;
          // A JWT is renewed after half of its validity.
          if (!aToken.empty() && jwt != nullptr)
            state->FAuthTokenExpiry = TClock::now() + std::chrono::seconds(jwt->TokenExpirySeconds() / 2);
          state->FChanged.notify_all();
        },
        [state](const std::string& aError, const std::string& aErrorDescription, const std::string&) {
          std::string text = "Error " + aError + ". " + aErrorDescription;
          bool onWaiter;
          {
            std::lock_guard<std::mutex> guard(state->FLock);
            onWaiter = state->FWaiter == std::this_thread::get_id();
            if (!onWaiter) {
              state->FError = text;
              state->FHasError = true;
            }
            state->FChanged.notify_all();
          }
          // Raised from the event when the source reports inside Start, on
          // the requesting thread. From a thread of the source's own the
          // waiting request raises it instead: an exception escaping there
          // would end the process.
          if (onWaiter) throw EzelHTTPAuthError(text);
        });
    try {
      source->Start();
    } catch (...) {
      std::lock_guard<std::mutex> guard(state->FLock);
      state->FWaiter = std::thread::id();
      throw;
    }

    lock.lock();
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(options.ReadTimeout, 0));
    state->FChanged.wait_until(lock, deadline,
                               [&] { return !state->FAuthToken.empty() || state->FHasError; });
    state->FWaiter = std::thread::id();
    if (state->FHasError) {
      state->FHasError = false;
      throw EzelHTTPAuthError(state->FError);
    }
  }
  // No token in time: the request goes without one.
  if (state->FAuthToken.empty()) return;
  std::string line = "Authorization: " + state->FAuthTokenType + " " + state->FAuthToken;
  lock.unlock();
  auto& headers = FRequest.CustomHeaders;
  if (std::find(headers.begin(), headers.end(), line) != headers.end()) return;
  // A renewed token replaces the line added for the one before; two
  // Authorization headers would send a stale credential beside the new one.
  if (!FAddedAuthLine.empty()) {
    auto old = std::find(headers.begin(), headers.end(), FAddedAuthLine);
    if (old != headers.end()) headers.erase(old);
  }
  FAddedAuthLine = line;
  headers.push_back(std::move(line));
}

void TzelIdHTTP::PrepareLog() {
  if (FLog) {
    if (!FLogIntercept) {
      // Line breaks in the data are written as they are.
      auto log = std::make_unique<TzelIdLogFileClient>();
      log->ReplaceCRLF = false;
      log->SetFileName(FLogOptions.FileName);
      log->SetActive(true);
      FLogIntercept = std::move(log);
    }
  } else {
    FLogIntercept.reset();
  }
}

void TzelIdHTTP::PrepareTransport(const std::string& aURL) {
  if (StartsNoCase(aURL, "https")) {
    if (!FTLSHandler) FTLSHandler = std::make_unique<TLSSetup>(TLSSetup{FTLSOptions});
  } else {
    FTLSHandler.reset();
  }
}

std::string TzelIdHTTP::Perform(const char* aMethod, const std::string& aURL, const std::string* aBody) {
  for (const std::string& line : FRequest.CustomHeaders)
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw EzelHTTPError("Invalid header line: line breaks are not allowed in \"" + line.substr(0, 64) +
                          "\"");

  CurlGlobalInit();
  if (FCurl == nullptr) {
    FCurl = curl_easy_init();
    if (FCurl == nullptr) throw EzelHTTPError("Cannot create an HTTP request handle");
  }
  CURL* curl = static_cast<CURL*>(FCurl);
  // Clears every option of the previous request; the handle keeps its
  // connection cache.
  curl_easy_reset(curl);
  FResponseCode = 0;

  DoBeforeRequest(aMethod, aURL);
  // The hook may have added the Authorization line: check again.
  for (const std::string& line : FRequest.CustomHeaders)
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw EzelHTTPError("Invalid header line: line breaks are not allowed in \"" + line.substr(0, 64) +
                          "\"");

  Transfer transfer;
  transfer.FLog = FLogIntercept.get();
  transfer.FTLS = FTLSHandler.get();
  transfer.FReadTimeout = ReadTimeout;
  transfer.Touch();

  char errorText[CURL_ERROR_SIZE] = {};
  TSList headers;
  // The handle outlives this frame, and closing its cached connection later
  // (curl_easy_cleanup) still reports through the callbacks: clear every
  // option that points here on every way out. Live connections survive.
  struct TResetOnExit {
    CURL* FCurl;
    ~TResetOnExit() { curl_easy_reset(FCurl); }
  } resetOnExit{curl};
  for (const std::string& line : FRequest.CustomHeaders) headers.Append(line);

  curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP(S): a "file://" or other URL handed to a REST client is an
  // error, not a request. No proxy from the environment either: requests go
  // where the URL says.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  std::string proxy;
  if (FProxy.Enabled) {
    static constexpr const char* kSchemes[] = {"http://", "socks4://", "socks4a://", "socks5h://"};
    const bool literalV6 = FProxy.Host.find(':') != std::string::npos;
    proxy = std::string(kSchemes[FProxy.ProxyType]) + (literalV6 ? "[" + FProxy.Host + "]" : FProxy.Host) +
            ":" + std::to_string(FProxy.Port);
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, FProxy.ProxyType == pxyHTTP ? 1L : 0L);
    if (!FProxy.Username.empty() || !FProxy.Password.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, FProxy.Username.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, FProxy.Password.c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, HandleRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(RedirectMaximum));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, FRequest.UserAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(ConnectTimeout, 0)));

  if (std::string_view(aMethod) == "POST") {
    // "Expect: 100-continue" would stall bodies over 1 KiB for a server
    // that does not answer it; the body is sent at once instead.
    headers.Append("Expect:");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(aBody->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, aBody->data());
  } else if (std::string_view(aMethod) == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.FList);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::OnPreRequest);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (transfer.FLog != nullptr) {
    // With a debug function libcurl hands its trace to it and writes
    // nothing to stderr.
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }

  // HTTP/1.1 unless the ALPN list offers h2; ALPN itself only when the list
  // names a protocol this client speaks. An HTTP client cannot speak any
  // other protocol a server might pick from the list, so other names are
  // not offered.
  long httpVersion = CURL_HTTP_VERSION_1_1;
  if (const TLSSetup* tls = transfer.FTLS) {
    const TzelTLS_Options& options = tls->FOptions;
    const auto& alpn = options.ALPNProtocols;
    const bool offersH2 = std::find(alpn.begin(), alpn.end(), "h2") != alpn.end() && CurlHasHTTP2();
    const bool offersH1 = std::find(alpn.begin(), alpn.end(), "http/1.1") != alpn.end();
    if (offersH2) httpVersion = CURL_HTTP_VERSION_2TLS;
    curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, (offersH2 || offersH1) ? 1L : 0L);

    long version = CURL_SSLVERSION_DEFAULT;
    switch (options.Version) {
      case tls1_0:
        version = PinnedVersion(CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0);
        break;
      case tls1_1:
        version = PinnedVersion(CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1);
        break;
      case tls1_2:
        version = PinnedVersion(CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2);
        break;
      case tls1_3:
        version = PinnedVersion(CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3);
        break;
      default:
        break;
    }
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, version);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.VerifyCertificate ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.VerifyCertificate ? 2L : 0L);
    const bool schannel = options.IOHandler == iohSChannel;
    // Certificate stores exist only on Windows; a store certificate cannot
    // be used here, and a request must not go out without the certificate
    // the caller asked for.
    if (schannel && !options.SChannel_Options.CertHash.empty())
      throw EzelHTTPError(
          "Client certificates from a certificate store (CertHash) are not available on this platform; use "
          "CertFile");
    // The SChannel provider trusts the system's store only, as on the
    // WebSocket transport.
    if (!schannel && !options.RootCertFile.empty()) {
      if (CurlUsesOpenSSL()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSSLContext);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
      } else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.RootCertFile.c_str());
      }
    }
    if (!options.CertFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, options.CertFile.c_str());
      // SChannel reads its certificate file as PKCS#12 (key included).
      if (schannel) curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "P12");
    }
    if (!schannel && !options.KeyFile.empty())
      curl_easy_setopt(curl, CURLOPT_SSLKEY, options.KeyFile.c_str());
    if (!options.Password.empty()) curl_easy_setopt(curl, CURLOPT_KEYPASSWD, options.Password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, httpVersion);

  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  FResponseCode = static_cast<int>(code);

  if (transfer.FFailure) std::rethrow_exception(transfer.FFailure);
  if (rc != CURLE_OK) {
    if (transfer.FReadTimedOut) throw EzelSocketTimeout("Read timed out.");
    std::string text = !transfer.FSetupError.empty() ? transfer.FSetupError
                       : errorText[0] != '\0'        ? std::string(errorText)
                                                     : std::string(curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        throw EzelHTTPError(text);
      case CURLE_OPERATION_TIMEDOUT:
        throw EzelSocketTimeout(text);
      default:
        throw EzelSocketError(text);
    }
  }
  if (code < 200 || code > 299) {
    std::string status = transfer.FStatusLine.empty() ? "HTTP " + std::to_string(code) : transfer.FStatusLine;
    throw EzelHTTPProtocolException(static_cast<int>(code), status, std::move(transfer.FBody));
  }
  return std::move(transfer.FBody);
}

}  // namespace zel

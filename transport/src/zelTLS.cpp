// TLS I/O handlers over OpenSSL 3.
#include "zel/transport/zelTLS.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "zel/transport/zelProxy.h"
#include "zel/transport/zelSocketIO.h"

namespace zel {

namespace {

using TClock = std::chrono::steady_clock;

// Bound of a handshake whose caller gave no time-out: a server that accepts
// and never answers must not hang the connect.
constexpr int kDefaultHandshakeTimeoutMs = 30000;

// Drains OpenSSL's (thread-local) error queue into one text.
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string text;
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof(buf));
      text = buf;
    }
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

std::string NameLine(const X509_NAME* aName) {
  if (aName == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, aName, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  return out;
}

std::string Unbracket(const std::string& aHost) {
  if (aHost.size() >= 2 && aHost.front() == '[' && aHost.back() == ']')
    return aHost.substr(1, aHost.size() - 2);
  return aHost;
}

int MsLeft(bool aLimited, TClock::time_point aEnd) {
  if (!aLimited) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(aEnd - TClock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// A socket BIO of our own: OpenSSL's writes with write(), which raises
// SIGPIPE when the peer is gone. This one sends with MSG_NOSIGNAL, so a dead
// peer is an error (EPIPE) like on the plain path.
int BioWrite(BIO* aBio, const char* aData, int aLen) {
  const int fd = static_cast<const TzelOpenSSLIOHandler::TBioSocket*>(BIO_get_data(aBio))->Fd;
  BIO_clear_retry_flags(aBio);
  ssize_t n;
  do {
    n = ::send(fd, aData, static_cast<std::size_t>(aLen), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(aBio);
  return static_cast<int>(n);
}

int BioRead(BIO* aBio, char* aBuf, int aLen) {
  auto* socket = static_cast<TzelOpenSSLIOHandler::TBioSocket*>(BIO_get_data(aBio));
  BIO_clear_retry_flags(aBio);
  ssize_t n;
  do {
    n = ::recv(socket->Fd, aBuf, static_cast<std::size_t>(aLen), 0);
  } while (n < 0 && errno == EINTR);
  const bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (wouldBlock) BIO_set_retry_read(aBio);
  socket->LastReadShort = wouldBlock || (n > 0 && n < aLen);
  return static_cast<int>(n);
}

long BioCtrl(BIO* /*aBio*/, int aCmd, long /*aNum*/, void* /*aPtr*/) {
  return aCmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* aBio) {
  BIO_set_init(aBio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zel socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_ctrl(m, &BioCtrl);
      BIO_meth_set_create(m, &BioCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

std::string TzelSSLCertificate::Subject() const {
  return Handle != nullptr ? NameLine(X509_get_subject_name(Handle)) : std::string();
}
std::string TzelSSLCertificate::Issuer() const {
  return Handle != nullptr ? NameLine(X509_get_issuer_name(Handle)) : std::string();
}

// ---------------------------------------------------------------------------

TzelOpenSSLIOHandler::TzelOpenSSLIOHandler(const TzelTLS_Options& aOptions,
                                           TzelSSLVerifyPeerEvent aOnVerifyPeer)
    : TzelOpenSSLIOHandler(aOptions, std::move(aOnVerifyPeer), false) {}

TzelOpenSSLIOHandler::TzelOpenSSLIOHandler(const TzelTLS_Options& aOptions,
                                           TzelSSLVerifyPeerEvent aOnVerifyPeer, bool aSChannel)
    : FSChannel(aSChannel), FOptions(aOptions), FOnVerifyPeer(std::move(aOnVerifyPeer)) {
  try {
    Setup();
  } catch (...) {
    SSL_CTX_free(FCtx);
    FCtx = nullptr;
    throw;
  }
}

TzelOpenSSLIOHandler::~TzelOpenSSLIOHandler() {
  SSL_free(FSSL);
  SSL_CTX_free(FCtx);
}

void TzelOpenSSLIOHandler::Fail(const std::string& aText, long aCertStatus) const {
  if (FSChannel) throw EzelSChannelError(aText, aCertStatus);
  throw EzelSocketError(aText);
}

void TzelOpenSSLIOHandler::Setup() {
  ERR_clear_error();
  FCtx = SSL_CTX_new(TLS_client_method());
  if (FCtx == nullptr) Fail("Could not create the TLS context: " + OpenSSLErrors());

  // Version pinning: the minimum and the maximum are the chosen version.
  static constexpr int kVersions[] = {0, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
  if (FOptions.Version != tlsUndefined) {
    int v = kVersions[FOptions.Version];
    if (!SSL_CTX_set_min_proto_version(FCtx, v) || !SSL_CTX_set_max_proto_version(FCtx, v))
      Fail("Could not select the TLS version: " + OpenSSLErrors());
    // OpenSSL 3 refuses TLS 1.0 and 1.1 (their SHA-1 based signatures) at
    // its default security level; a version asked for by name must work.
    if (FOptions.Version == tls1_0 || FOptions.Version == tls1_1) SSL_CTX_set_security_level(FCtx, 0);
  }
  // A peer that closes without close_notify ends the stream like a plain
  // socket's orderly close; WebSocket has its own close handshake.
  SSL_CTX_set_options(FCtx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(FCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read-ahead is turned on per connection (see Start): bytes OpenSSL
  // holds but has not decrypted show in SSL_has_pending, not SSL_pending,
  // and Pending reports them so the read thread never waits for data that
  // has already arrived.

  // ALPN (RFC 7301): length-prefixed names, empty names skipped.
  if (!FOptions.ALPNProtocols.empty()) {
    std::vector<unsigned char> wire;
    for (const auto& name : FOptions.ALPNProtocols) {
      if (name.empty()) continue;
      if (name.size() > 255) Fail("ALPN protocol name longer than 255 bytes: " + name.substr(0, 32) + "...");
      wire.push_back(static_cast<unsigned char>(name.size()));
      wire.insert(wire.end(), name.begin(), name.end());
    }
    // The SChannel block holds 118 bytes of names and length bytes.
    if (FSChannel && wire.size() > 118) Fail("ALPN protocol list is longer than 118 bytes");
    if (!wire.empty() && SSL_CTX_set_alpn_protos(FCtx, wire.data(), static_cast<unsigned>(wire.size())) != 0)
      Fail("Could not set the ALPN protocols: " + OpenSSLErrors());
  }

  SSL_CTX_set_default_passwd_cb(FCtx, &PasswordBridge);
  SSL_CTX_set_default_passwd_cb_userdata(FCtx, this);

  if (FOptions.VerifyCertificate) {
    // The system's trust store; the OpenSSL provider adds RootCertFile.
    if (SSL_CTX_set_default_verify_paths(FCtx) != 1)
      Fail("Could not load the system's trusted certificates: " + OpenSSLErrors());
    if (!FSChannel && !FOptions.RootCertFile.empty() &&
        SSL_CTX_load_verify_locations(FCtx, FOptions.RootCertFile.c_str(), nullptr) != 1)
      Fail("Could not load the root certificates " + FOptions.RootCertFile + ": " + OpenSSLErrors());
    SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, &VerifyBridge);
    if (!FSChannel && FOptions.VerifyDepth >= 0) SSL_CTX_set_verify_depth(FCtx, FOptions.VerifyDepth);
  } else {
    SSL_CTX_set_verify(FCtx, SSL_VERIFY_NONE, nullptr);
  }

  if (FSChannel) {
    if (!FOptions.CertFile.empty())
      LoadPKCS12();
    else
      SSL_CTX_set_client_cert_cb(FCtx, &ClientCertBridge);
  } else {
    LoadClientCertificate();
  }
}

void TzelOpenSSLIOHandler::LoadClientCertificate() {
  const std::string& cert = FOptions.CertFile;
  const std::string& key = FOptions.KeyFile.empty() ? cert : FOptions.KeyFile;
  if (!cert.empty() && SSL_CTX_use_certificate_chain_file(FCtx, cert.c_str()) != 1)
    Fail("Could not load the client certificate " + cert + ": " + OpenSSLErrors());
  if (!key.empty() && SSL_CTX_use_PrivateKey_file(FCtx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("Could not load the private key " + key + ": " + OpenSSLErrors());
  if (!cert.empty() && SSL_CTX_check_private_key(FCtx) != 1)
    Fail("The private key " + key + " does not match the client certificate " + cert + ": " +
         OpenSSLErrors());
}

void TzelOpenSSLIOHandler::LoadPKCS12() {
  BIO* bio = BIO_new_file(FOptions.CertFile.c_str(), "rb");
  PKCS12* p12 = bio != nullptr ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
  BIO_free(bio);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  bool ok = p12 != nullptr && PKCS12_parse(p12, FOptions.Password.c_str(), &key, &cert, &chain) == 1 &&
            cert != nullptr && key != nullptr && SSL_CTX_use_certificate(FCtx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(FCtx, key) == 1;
  if (ok) {
    while (chain != nullptr && sk_X509_num(chain) > 0) {
      X509* ca = sk_X509_shift(chain);
      if (SSL_CTX_add_extra_chain_cert(FCtx, ca) != 1) X509_free(ca);
    }
  }
  PKCS12_free(p12);
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
  if (!ok) {
    std::string why = OpenSSLErrors();
    Fail("Cannot import the certificate." + (why.empty() ? std::string() : " (" + why + ")"));
  }
}

int TzelOpenSSLIOHandler::PasswordBridge(char* aBuf, int aSize, int /*aRWFlag*/, void* aUser) {
  const auto* self = static_cast<const TzelOpenSSLIOHandler*>(aUser);
  if (self == nullptr || aSize <= 0) return 0;
  int n = static_cast<int>(
      std::min<std::size_t>(self->FOptions.Password.size(), static_cast<std::size_t>(aSize)));
  std::memcpy(aBuf, self->FOptions.Password.data(), static_cast<std::size_t>(n));
  return n;
}

int TzelOpenSSLIOHandler::VerifyBridge(int aOk, X509_STORE_CTX* aStore) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(aStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<TzelOpenSSLIOHandler*>(SSL_get_app_data(ssl)) : nullptr;
  if (self == nullptr || self->FSChannel || !self->FOnVerifyPeer) return aOk;
  TzelSSLCertificate cert{X509_STORE_CTX_get_current_cert(aStore)};
  int depth = X509_STORE_CTX_get_error_depth(aStore);
  int error = X509_STORE_CTX_get_error(aStore);
  bool accept = aOk != 0;
  try {
    self->FOnVerifyPeer(cert, aOk != 0, depth, error, accept);
  } catch (...) {
    accept = false;  // an exception cannot cross OpenSSL; it rejects
  }
  if (accept && !aOk) X509_STORE_CTX_set_error(aStore, X509_V_OK);
  if (!accept && aOk) X509_STORE_CTX_set_error(aStore, X509_V_ERR_APPLICATION_VERIFICATION);
  return accept ? 1 : 0;
}

// The server asked for a client certificate and none was loaded (SChannel
// provider only): this is where the Windows provider would look in its
// certificate stores, which this platform does not have.
int TzelOpenSSLIOHandler::ClientCertBridge(SSL* aSSL, X509** /*aCert*/, EVP_PKEY** /*aKey*/) {
  auto* self = static_cast<TzelOpenSSLIOHandler*>(SSL_get_app_data(aSSL));
  if (self == nullptr) return 0;
  const std::string& hash = self->FOptions.SChannel_Options.CertHash;
  if (!hash.empty()) {
    if (hash.size() != 40)
      self->FClientCertError = "Invalid Certificate Hash Length, must be 40.";
    else
      self->FClientCertError = "Cannot Open Certificate Store.";
  } else {
    self->FClientCertError = "CertFindChainInStore returns nil";
  }
  return -1;  // stops the handshake with SSL_ERROR_WANT_X509_LOOKUP
}

void TzelOpenSSLIOHandler::Start(int aSocket, const std::string& aServerName, int aTimeoutMs) {
  if (aSocket < 0) Fail("TLS handler started without a socket");
  if (FSSL != nullptr) Fail("TLS handler started twice");
  const std::string name = Unbracket(aServerName);
  const bool ipLiteral = zelIsIPv4Literal(name) || zelIsIPv6Literal(name);
  const std::string who = "TLS handshake with " + (aServerName.empty() ? std::string("server") : aServerName);

  ERR_clear_error();
  FSSL = SSL_new(FCtx);
  if (FSSL == nullptr) Fail(who + " failed: " + OpenSSLErrors());
  SSL_set_app_data(FSSL, this);
  BIO* bio = SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) Fail(who + " failed: could not create the socket BIO: " + OpenSSLErrors());
  FBioSocket.Fd = aSocket;
  BIO_set_data(bio, &FBioSocket);
  SSL_set_bio(FSSL, bio, bio);  // FSSL owns it now
  // Read whatever the socket holds, not a record header and then its body:
  // half the receive calls on a stream (Pending counts what is read ahead).
  SSL_set_read_ahead(FSSL, 1);
  FSocket = aSocket;
  FServerName = name;

  // SNI (RFC 6066 3) names a host; address literals are not sent.
  if (!name.empty() && !ipLiteral && SSL_set_tlsext_host_name(FSSL, name.c_str()) != 1)
    Fail(who + " failed: invalid server name: " + OpenSSLErrors());
  if (FOptions.VerifyCertificate) {
    // A verified chain proves nothing without the name it was issued for.
    if (name.empty()) Fail(who + " failed: no server name to verify the certificate against");
    SSL_set_hostflags(FSSL, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSSL), name.c_str())
                       : SSL_set1_host(FSSL, name.c_str());
    if (ok != 1) Fail(who + " failed: invalid server name for the certificate check");
  }

  // No lock here: nobody else may use the handler before Start returns, and
  // OnSSLVerifyPeer runs inside SSL_connect.
  const int timeout = aTimeoutMs > 0 ? aTimeoutMs : kDefaultHandshakeTimeoutMs;
  const auto end = TClock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(FSSL);
    if (r == 1) return;
    int err = SSL_get_error(FSSL, r);
    int sysErr = errno;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int left = MsLeft(true, end);
      if (left == 0 || !zelWaitFd(aSocket, err == SSL_ERROR_WANT_WRITE, left))
        throw EzelSocketTimeout(who + " timed out after " + std::to_string(timeout) + " ms");
      continue;
    }
    if (err == SSL_ERROR_WANT_X509_LOOKUP)
      Fail(FClientCertError.empty() ? who + " failed" : FClientCertError);
    std::string why = OpenSSLErrors();
    long verify = SSL_get_verify_result(FSSL);
    if (verify != X509_V_OK) {
      // "certificate verify failed: hostname mismatch", "...: self-signed certificate"
      Fail(who + " failed: certificate verify failed: " + X509_verify_cert_error_string(verify), verify);
    }
    if (why.empty()) {
      if (err == SSL_ERROR_SYSCALL && sysErr != 0)
        why = zelErrorText(sysErr);
      else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN)
        why = "the server closed the connection";
      else
        why = "error " + std::to_string(err);
    }
    Fail(who + " failed: " + why);
  }
}

// Reads and writes fail with EzelSocketError for both providers: the
// SChannel error type is for setting up the session.
std::ptrdiff_t TzelOpenSSLIOHandler::Read(void* aBuf, std::size_t aLen) {
  int err;
  int sysErr;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FSSL == nullptr) throw EzelSocketError("TLS read before the handshake");
    if (FShut) return 0;
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    int r = SSL_read_ex(FSSL, aBuf, aLen, &got);
    if (r == 1) {
      FReadDrained = FBioSocket.LastReadShort && SSL_has_pending(FSSL) == 0;
      return static_cast<std::ptrdiff_t>(got);
    }
    err = SSL_get_error(FSSL, r);
    sysErr = errno;
  }
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL: {
      std::string why = OpenSSLErrors();
      if (why.empty() && sysErr == 0) return 0;
      throw EzelSocketError("TLS read failed: " + (why.empty() ? zelErrorText(sysErr) : why));
    }
    default: {
      std::string why = OpenSSLErrors();
      throw EzelSocketError("TLS read failed: " + (why.empty() ? "error " + std::to_string(err) : why));
    }
  }
}

void TzelOpenSSLIOHandler::Write(const void* aBuf, std::size_t aLen, int aTimeoutMs) {
  const auto* p = static_cast<const std::uint8_t*>(aBuf);
  const bool limited = aTimeoutMs > 0;
  const auto end = TClock::now() + std::chrono::milliseconds(limited ? aTimeoutMs : 0);
  while (aLen > 0) {
    int err;
    int sysErr;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FSSL == nullptr) throw EzelSocketError("TLS write before the handshake");
      if (FShut) throw EzelSocketError("TLS write after the session was shut down");
      ERR_clear_error();
      errno = 0;
      std::size_t written = 0;
      int r = SSL_write_ex(FSSL, p, aLen, &written);
      if (r == 1) {
        p += written;
        aLen -= written;
        continue;
      }
      err = SSL_get_error(FSSL, r);
      sysErr = errno;
    }
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      int left = MsLeft(limited, end);
      if (left == 0)
        throw EzelSocketTimeout("TLS write timed out after " + std::to_string(aTimeoutMs) + " ms");
      // WANT_READ (a renegotiation or key update in progress) is served by
      // the read thread, so only wait a little and try again.
      if (err == SSL_ERROR_WANT_READ) left = left < 0 ? 10 : std::min(left, 10);
      if (!zelWaitFd(FSocket, err == SSL_ERROR_WANT_WRITE, left) && err == SSL_ERROR_WANT_WRITE &&
          MsLeft(limited, end) == 0)
        throw EzelSocketTimeout("TLS write timed out after " + std::to_string(aTimeoutMs) + " ms");
      continue;
    }
    std::string why = OpenSSLErrors();
    if (why.empty()) why = sysErr != 0 ? zelErrorText(sysErr) : "the connection was closed";
    throw EzelSocketError("TLS write failed: " + why);
  }
}

bool TzelOpenSSLIOHandler::ReadDrained(std::size_t, std::size_t) const noexcept { return FReadDrained; }

std::size_t TzelOpenSSLIOHandler::Pending() const {
  std::lock_guard<std::mutex> lock(FLock);
  if (FSSL == nullptr || FShut) return 0;
  const int n = SSL_pending(FSSL);
  if (n > 0) return static_cast<std::size_t>(n);
  // Records read ahead but not decrypted yet are not in SSL_pending; the
  // socket may be empty while they wait.
  return SSL_has_pending(FSSL) ? 1 : 0;
}

void TzelOpenSSLIOHandler::Shutdown() noexcept {
  std::lock_guard<std::mutex> lock(FLock);
  if (FSSL == nullptr || FShut) return;
  FShut = true;
  // One non-blocking attempt to send close_notify; no waiting for the
  // peer's: the socket is about to be closed.
  if (SSL_is_init_finished(FSSL)) {
    ERR_clear_error();
    SSL_shutdown(FSSL);
    ERR_clear_error();
  }
}

std::string TzelOpenSSLIOHandler::NegotiatedProtocol() const {
  std::lock_guard<std::mutex> lock(FLock);
  if (FSSL == nullptr) return {};
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(FSSL, &data, &len);
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string TzelOpenSSLIOHandler::NegotiatedVersion() const {
  std::lock_guard<std::mutex> lock(FLock);
  if (FSSL == nullptr || !SSL_is_init_finished(FSSL)) return {};
  return SSL_get_version(FSSL);
}

// ---------------------------------------------------------------------------

TzelSChannelIOHandler::TzelSChannelIOHandler(const TzelTLS_Options& aOptions)
    : TzelOpenSSLIOHandler(aOptions, nullptr, true) {}

std::unique_ptr<IzelIOHandler> zelCreateTLSHandler(const TzelTLS_Options& aOptions,
                                                   const TzelTLSEvents& aEvents) {
  std::unique_ptr<IzelIOHandler> handler;
  if (aEvents.OnSSLGetHandler) {
    aEvents.OnSSLGetHandler(sslClient, handler);
    if (handler) return handler;
  }
  if (aOptions.IOHandler == iohSChannel)
    handler = std::make_unique<TzelSChannelIOHandler>(aOptions);
  else
    handler = std::make_unique<TzelOpenSSLIOHandler>(aOptions, aEvents.OnSSLVerifyPeer);
  if (aEvents.OnSSLAfterCreateHandler) aEvents.OnSSLAfterCreateHandler(sslClient, *handler);
  return handler;
}

}  // namespace zel

// TLS options and the TLS I/O handlers (OpenSSL 3).
//
// A TLS handler is created from a TzelTLS_Options record before each connect
// and started on the connected (or proxy-tunnelled) socket with the target
// host as server name: that name goes out as SNI (not for an address
// literal) and, with VerifyCertificate, is checked against the server's
// certificate (RFC 6125 host names, or the IP address for a literal).
//
// Verification is on by default. It uses the system's trust store plus
// RootCertFile; OnSSLVerifyPeer may overrule the result for each certificate
// of the chain. Turning VerifyCertificate off accepts any server.
//
// Thread safety: Start runs on the connecting thread before any Read or
// Write. After that one thread may Read (and ask Pending) while another
// Writes: each OpenSSL call on the session runs under the handler's lock,
// which is never held while waiting on the socket.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zel/transport/zelIOHandler.h"

namespace zel {

enum TzelTLSVersion { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TzelTLSIOHandler { iohOpenSSL, iohSChannel };
enum TzelOpenSSLAPIVersion { oslAPI_1_0, oslAPI_1_1 };
enum TzelSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TzelSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };
/// What a handler is made for (OnSSLGetHandler); clients ask for sslClient.
enum TzelSSLType { sslClient, sslServer, sslSession, sslProxy };

/// OpenSSL provider settings. One OpenSSL generation (3.x) exists here, so
/// APIVersion is kept for compatibility of settings and has no effect.
struct TzelOpenSSLClient_Options {
  TzelOpenSSLAPIVersion APIVersion = oslAPI_1_0;
};

/// Client certificate from a Windows certificate store. There are no such
/// stores on this platform: a CertHash is checked for its length (40 hex
/// digits) and then fails the handshake with a clear text when the server
/// asks for a client certificate. Use CertFile (PKCS#12) instead.
struct TzelSChannelClient_Options {
  std::string CertHash;
  TzelSChannelCertStoreName CertStoreName = scsnMY;
  TzelSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
};

/// TLS settings (property `TLSOptions` of the clients). A plain value:
/// copying copies every field, nested groups and the list included.
struct TzelTLS_Options {
  std::string CertFile;           ///< client certificate (OpenSSL: PEM chain; SChannel: PKCS#12 file)
  std::string KeyFile;            ///< private key, PEM (OpenSSL; empty: the key is read from CertFile)
  std::string Password;           ///< key password (OpenSSL) / PKCS#12 password (SChannel)
  std::string RootCertFile;       ///< extra trusted CA certificates, PEM (OpenSSL)
  bool VerifyCertificate = true;  ///< verify the server's certificate and host name
  /// Maximum number of intermediate certificates (OpenSSL), applied when
  /// >= 0; -1 keeps the library's limit (100).
  int VerifyDepth = -1;
  TzelTLSVersion Version = tlsUndefined;   ///< pins one version; tlsUndefined: the library's range
  std::vector<std::string> ALPNProtocols;  ///< ALPN names offered, in order of preference
  TzelTLSIOHandler IOHandler = iohOpenSSL;
  TzelOpenSSLClient_Options OpenSSL_Options;
  TzelSChannelClient_Options SChannel_Options;
};

/// A certificate handed to OnSSLVerifyPeer. Handle is OpenSSL's, valid only
/// during the call.
struct TzelSSLCertificate {
  X509* Handle = nullptr;
  std::string Subject() const;  ///< one-line subject ("CN=localhost")
  std::string Issuer() const;   ///< one-line issuer
};

/// Called for each certificate of the server's chain while it is verified
/// (depth 0 is the server's own). aAccept starts as aOk; its value on return
/// decides. aError is OpenSSL's X509_V_ERR_* code (0 when aOk).
using TzelSSLVerifyPeerEvent = std::function<void(const TzelSSLCertificate& aCertificate, bool aOk,
                                                  int aDepth, int aError, bool& aAccept)>;

/// Raised by the SChannel-compatible handler; the text starts with
/// "SChannel initialization error: ". CertStatus is the X509_V_ERR_* code of
/// a rejected certificate (0 otherwise).
class EzelSChannelError : public EzelSocketError {
 public:
  EzelSChannelError(const std::string& aText, long aCertStatus = 0)
      : EzelSocketError("SChannel initialization error: " + aText), CertStatus(aCertStatus) {}
  long CertStatus;
};

/// The TLS client handler over OpenSSL.
class TzelOpenSSLIOHandler : public IzelIOHandler {
 public:
  /// Builds the TLS context: version, ALPN, trust, client certificate. Throws
  /// EzelSocketError when a file cannot be loaded or a setting is invalid.
  explicit TzelOpenSSLIOHandler(const TzelTLS_Options& aOptions,
                                TzelSSLVerifyPeerEvent aOnVerifyPeer = nullptr);
  ~TzelOpenSSLIOHandler() override;
  TzelOpenSSLIOHandler(const TzelOpenSSLIOHandler&) = delete;
  TzelOpenSSLIOHandler& operator=(const TzelOpenSSLIOHandler&) = delete;

  /// Runs the TLS handshake within aTimeoutMs (<= 0: 30 s). Throws
  /// EzelSocketError whose text says why ("... certificate verify failed:
  /// hostname mismatch"), or EzelSocketTimeout.
  void Start(int aSocket, const std::string& aServerName, int aTimeoutMs) override;
  std::ptrdiff_t Read(void* aBuf, std::size_t aLen) override;
  void Write(const void* aBuf, std::size_t aLen, int aTimeoutMs) override;
  std::size_t Pending() const override;
  bool ReadDrained(std::size_t aGot, std::size_t aAsked) const noexcept override;
  void Shutdown() noexcept override;
  std::string NegotiatedProtocol() const override;

  /// The negotiated version ("TLSv1.3"); empty before the handshake.
  std::string NegotiatedVersion() const;
  /// The OpenSSL context, for OnSSLAfterCreateHandler to adjust before Start.
  SSL_CTX* Context() const { return FCtx; }

  /// The socket BIO's state (internal): the socket it reads and writes, and
  /// whether its last receive was short (the socket was empty then). Used
  /// under FLock, by SSL calls.
  struct TBioSocket {
    int Fd = -1;
    bool LastReadShort = false;
  };

 protected:
  TzelOpenSSLIOHandler(const TzelTLS_Options& aOptions, TzelSSLVerifyPeerEvent aOnVerifyPeer, bool aSChannel);
  /// Throws EzelSocketError, or EzelSChannelError for the SChannel provider.
  [[noreturn]] void Fail(const std::string& aText, long aCertStatus = 0) const;

 private:
  void Setup();
  void LoadClientCertificate();
  void LoadPKCS12();
  static int VerifyBridge(int aOk, X509_STORE_CTX* aStore);
  static int PasswordBridge(char* aBuf, int aSize, int aRWFlag, void* aUser);
  static int ClientCertBridge(SSL* aSSL, X509** aCert, EVP_PKEY** aKey);

  bool FSChannel = false;
  TzelTLS_Options FOptions;
  TzelSSLVerifyPeerEvent FOnVerifyPeer;
  SSL_CTX* FCtx = nullptr;
  SSL* FSSL = nullptr;
  int FSocket = -1;
  TBioSocket FBioSocket;
  bool FReadDrained = false;  // the read thread's: see ReadDrained
  std::string FServerName;
  std::string FClientCertError;  // set by ClientCertBridge during the handshake
  bool FShut = false;
  mutable std::mutex FLock;  // around every OpenSSL call on FSSL
};

/// The iohSChannel provider on a platform without SChannel: TLS by OpenSSL
/// with the operating system's trust store only (RootCertFile and
/// OnSSLVerifyPeer do not apply), CertFile read as PKCS#12 with Password,
/// the CertHash length check, and ALPN lists of at most 118 bytes. Failures
/// raise EzelSChannelError.
class TzelSChannelIOHandler : public TzelOpenSSLIOHandler {
 public:
  explicit TzelSChannelIOHandler(const TzelTLS_Options& aOptions);
};

/// The hooks of handler creation, each optional.
struct TzelTLSEvents {
  /// Called first; a handler returned in aHandler is used as it is.
  std::function<void(TzelSSLType aType, std::unique_ptr<IzelIOHandler>& aHandler)> OnSSLGetHandler;
  /// Called after the factory created and configured a handler itself.
  std::function<void(TzelSSLType aType, IzelIOHandler& aHandler)> OnSSLAfterCreateHandler;
  TzelSSLVerifyPeerEvent OnSSLVerifyPeer;
};

/// Creates the TLS handler for aOptions.IOHandler, running the hooks.
std::unique_ptr<IzelIOHandler> zelCreateTLSHandler(const TzelTLS_Options& aOptions,
                                                   const TzelTLSEvents& aEvents = {});

}  // namespace zel

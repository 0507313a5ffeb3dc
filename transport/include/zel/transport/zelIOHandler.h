// The I/O handler seam between the TCP client and what runs over its socket.
//
// The TCP client owns one non-blocking socket and one I/O handler. The plain
// handler reads and writes the socket directly; the TLS handler runs OpenSSL
// over it. Proxy handshakes run on the raw socket before the handler starts,
// so TLS through a proxy is just a TLS handler started on a tunnelled socket.
//
// Thread safety: Read and Pending are called only from the read thread (or,
// during the connect, from the activating thread); Write may be called from
// any writer thread, serialised by the caller's write lock. A handler must
// allow one Read and one Write to run at the same time (the TLS handler keeps
// its own lock around each OpenSSL call for this).
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "zel/base/zelTypes.h"

namespace zel {

/// Any failure of the socket, a proxy or TLS. The text says what happened.
class EzelSocketError : public EzelException {
 public:
  using EzelException::EzelException;
};

/// The peer closed the connection in an orderly way. This is the "silent"
/// exception: it ends the read thread without being an error of its own.
class EzelConnClosedGracefully : public EzelSocketError {
 public:
  EzelConnClosedGracefully() : EzelSocketError("Connection Closed Gracefully.") {}
};

/// True when aError is the silent exception (an orderly close by the peer).
bool zelIsSilent(const std::exception_ptr& aError) noexcept;

/// A read or connect that did not complete within its time-out.
class EzelSocketTimeout : public EzelSocketError {
 public:
  using EzelSocketError::EzelSocketError;
};

class IzelIOHandler {
 public:
  /// Result of Read when nothing can be read without blocking.
  static constexpr std::ptrdiff_t kWouldBlock = -1;

  virtual ~IzelIOHandler() = default;

  /// Takes over a connected, non-blocking socket and runs whatever handshake
  /// the layer needs (TLS: SNI and certificate checks use aServerName).
  /// Throws EzelSocketError (or a subclass) on failure or after aTimeoutMs.
  virtual void Start(int aSocket, const std::string& aServerName, int aTimeoutMs) = 0;

  /// Reads at most aLen bytes without blocking. Returns the count read (> 0),
  /// 0 when the peer closed in an orderly way, or kWouldBlock. Throws
  /// EzelSocketError on a reset or protocol failure.
  virtual std::ptrdiff_t Read(void* aBuf, std::size_t aLen) = 0;

  /// Writes all aLen bytes, waiting for the socket to drain for at most
  /// aTimeoutMs in total (0 = no limit). Throws EzelSocketError on failure.
  virtual void Write(const void* aBuf, std::size_t aLen, int aTimeoutMs) = 0;

  /// Bytes this layer already holds that Read returns without touching the
  /// socket (TLS: decrypted bytes of a record already read). The read thread
  /// reads instead of waiting on the socket while this is above zero.
  virtual std::size_t Pending() const = 0;
  /// After a Read that returned aGot > 0 of aAsked bytes: whether the socket
  /// held no more at that moment (plain TCP: a short read; TLS: the last
  /// receive was short and nothing is left in the TLS layer). The read
  /// thread then waits for the socket before its next read instead of
  /// making a read that could only fail. False when unknown.
  virtual bool ReadDrained(std::size_t aGot, std::size_t aAsked) const noexcept {
    (void)aGot;
    (void)aAsked;
    return false;
  }

  /// Ends the layer (TLS: sends close_notify when possible). Never throws.
  /// The socket itself belongs to the TCP client, which closes it.
  virtual void Shutdown() noexcept = 0;

  /// The ALPN protocol the peer chose; empty without TLS or ALPN.
  virtual std::string NegotiatedProtocol() const { return {}; }
};

}  // namespace zel

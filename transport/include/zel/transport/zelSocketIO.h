// POSIX socket primitives with deadlines, and the plain I/O handler.
//
// Every blocking step here is bounded: the socket stays non-blocking and each
// wait is a poll() against a deadline computed once per call, so a peer that
// accepts and never speaks, or a send buffer that never drains, ends in an
// EzelSocketTimeout instead of a hang.
//
// Time-out convention of this file: for zelConnectTCP, zelSendAll and
// zelRecvSome a time-out of 0 (or less) means "no limit of ours" (the system's
// own limits still apply, e.g. the kernel's connect retries). zelWaitFd is
// the exception: 0 checks without waiting and a negative value waits without
// limit, because the read thread polls with short waits.
//
// Thread safety: the functions keep no state. One thread may read a socket
// while another writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zel/transport/zelIOHandler.h"

namespace zel {

/// The address family to resolve a host name to. Id_IPvAny takes every
/// address the resolver returns, in its order (IPv6 and IPv4), trying each
/// in turn; an IPv6 literal then connects over IPv6.
enum TzelIPVersion { Id_IPv4, Id_IPv6, Id_IPvAny };

/// Resolves aHost (name or literal) in the family of aIPVersion and connects
/// to the first address that accepts, within aTimeoutMs in total (0 = no
/// limit of ours). Returns a connected, non-blocking socket with FD_CLOEXEC.
/// Throws EzelSocketTimeout when the time runs out and EzelSocketError for
/// every other failure; both texts name host:port and the reason.
int zelConnectTCP(const std::string& aHost, std::uint16_t aPort, TzelIPVersion aIPVersion, int aTimeoutMs);

/// Waits until aSocket is readable (or writable with aForWrite) for at most
/// aTimeoutMs (0 = check only, < 0 = no limit). Returns true when ready; an
/// error or hang-up condition also counts as ready so the next call reports
/// it. Returns false on time-out. Throws EzelSocketError if poll() fails.
bool zelWaitFd(int aSocket, bool aForWrite, int aTimeoutMs);

/// Sends all aLen bytes (MSG_NOSIGNAL: a closed peer is an error, never a
/// SIGPIPE), waiting for the socket to drain for at most aTimeoutMs in total
/// (0 = no limit). Throws EzelSocketTimeout or EzelSocketError.
void zelSendAll(int aSocket, const void* aBuf, std::size_t aLen, int aTimeoutMs);

/// Receives at least one and at most aLen bytes, waiting at most aTimeoutMs
/// (0 = no limit). For handshakes, where the peer must speak. Throws
/// EzelConnClosedGracefully when the peer closed, EzelSocketTimeout when
/// nothing arrived in time, EzelSocketError on a reset or other failure.
std::size_t zelRecvSome(int aSocket, void* aBuf, std::size_t aLen, int aTimeoutMs);

/// Receives what is there without waiting. Returns the count (> 0), 0 when
/// the peer closed in an orderly way, or IzelIOHandler::kWouldBlock. Throws
/// EzelSocketError on a reset or other failure.
std::ptrdiff_t zelRecvNow(int aSocket, void* aBuf, std::size_t aLen);

/// Closes aSocket; a negative value is ignored. Never throws.
void zelCloseSocket(int aSocket) noexcept;

/// Text of errno value aErr ("Connection refused").
std::string zelErrorText(int aErr);

/// The plain I/O handler: reads and writes the socket as it is.
/// Thread safety: one Read and one Write may run at the same time.
class TzelPlainIOHandler : public IzelIOHandler {
 public:
  void Start(int aSocket, const std::string& aServerName, int aTimeoutMs) override;
  std::ptrdiff_t Read(void* aBuf, std::size_t aLen) override;
  void Write(const void* aBuf, std::size_t aLen, int aTimeoutMs) override;
  std::size_t Pending() const override { return 0; }
  bool ReadDrained(std::size_t aGot, std::size_t aAsked) const noexcept override { return aGot < aAsked; }
  void Shutdown() noexcept override;

 private:
  int FSocket = -1;
};

}  // namespace zel

// The session owner of a WebSocket client: the TCP client in use, the
// retired ones whose read thread may still run, and the current session's
// connection. The client asks it for them; it alone creates nothing and
// raises nothing.
//
// A TCP client is retired at the next activation and at shutdown, and freed
// only once its read thread has ended: the thread may still be inside one of
// the client's callbacks (a handler that reactivated the client from the read
// thread, or a neSynchronous delivery).
//
// Threads: every member may be called from any thread. FLock guards the
// three fields; it is held only to read or swap them, never while a thread
// is awaited or a TCP client freed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "zel/core/zelWSConnection.h"
#include "zel/transport/zelTCPClient.h"

namespace zel {

class TzelWSSessionOwner {
 public:
  TzelWSSessionOwner() = default;
  TzelWSSessionOwner(const TzelWSSessionOwner&) = delete;
  TzelWSSessionOwner& operator=(const TzelWSSessionOwner&) = delete;

  // --- The TCP client. ---

  /// Makes aTCP the client in use (retire the previous one first).
  TzelIdTCPClient* Install(std::unique_ptr<TzelIdTCPClient> aTCP);
  /// The client in use; valid until the next Retire on this owner's
  /// activating thread.
  TzelIdTCPClient* TCP() const;
  /// The client in use is connected.
  bool Connected() const;
  /// The read thread of the client in use, if any.
  TzelTCPReadThread* ReadThread() const;
  /// Moves the client in use to the retired ones and frees those whose read
  /// thread has ended (aWait: waits, pumping, for the others, except the
  /// calling thread's own).
  void Retire(bool aWait = false);

  // --- The session's connection. ---

  std::shared_ptr<TzelWSConnectionClient> Connection() const;
  void SetConnection(std::shared_ptr<TzelWSConnectionClient> aConnection);
  /// The connection running on aTransport, or null.
  TzelWSConnectionPtr ConnectionOf(const IzelByteTransport& aTransport) const;
  /// Takes the connection running on aTransport out: the second caller for
  /// the same session gets null, so its disconnect is notified once.
  std::shared_ptr<TzelWSConnectionClient> TakeConnectionOf(const IzelByteTransport& aTransport);

 private:
  void FreeRetired(bool aWait);

  mutable std::mutex FLock;  // guards the fields below
  std::unique_ptr<TzelIdTCPClient> FTCP;
  std::vector<std::unique_ptr<TzelIdTCPClient>> FRetired;  // read thread may still run
  std::shared_ptr<TzelWSConnectionClient> FConnection;
};

}  // namespace zel

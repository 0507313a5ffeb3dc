// The send queues of a connection.
//
// With a queue level set for text, binary or ping (QueueOptions), a write
// does not go out on the writer's thread: a queue item holding a full copy
// of the data is appended to the queue of that level and the writer returns
// at once. The read thread flushes the queues on every round, level 0 first,
// then level 1, then level 2, each in the order its items were queued, and
// only once the handshake is done: items queued before it wait for it.
//
// A flush moves a queue's items out under the queue's lock and sends them
// outside it, so a writer never waits for a send. Writes made on the read
// thread while it flushes (a send of a queued item) go out directly; writes
// of other threads meanwhile are queued for the next round.
//
// Threads: Enqueue from any thread; Flush on the read thread; Clear from any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "zel/base/zelTypes.h"
#include "zel/core/zelWSOptions.h"
#include "zel/core/zelWSTypes.h"
#include "zel/transport/zelThreads.h"

namespace zel {

/// One queued write.
struct TzelQueueObject {
  TOpcode FOpCode = opText;  ///< opText, opBinary or opPing
  std::string FText;         ///< text message or ping payload
  TBytes FStream;            ///< binary message (a copy)
  std::size_t FSize = 0;     ///< fragment size of the write (0: one frame)
  TwsStreaming FStreaming = stmNone;
};

class TzelWSSendQueues {
 public:
  using TItem = std::unique_ptr<TzelQueueObject>;
  using TSend = std::function<void(TzelQueueObject&)>;

  TzelWSSendQueues();

  /// Appends aItem to the queue of aLevel; false (and nothing queued) for
  /// qmNone or while the calling thread is flushing these queues.
  bool Enqueue(TwsQueueMsgLevels aLevel, TItem aItem);
  /// Sends the queued items level by level through aSend (read thread).
  /// An exception of aSend stops the flush; the items not yet sent are lost.
  void Flush(const TSend& aSend);
  /// Drops every queued item.
  void Clear();
  /// Nothing is queued (may be stale by the time it returns).
  bool Empty() const noexcept;

 private:
  std::array<TzelThreadList<TItem>, 3> FQueueLevel;  // FQueueLevel0, 1, 2
};

}  // namespace zel

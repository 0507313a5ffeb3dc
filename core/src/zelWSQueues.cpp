#include "zel/core/zelWSQueues.h"

#include <utility>

#include "zel/core/zelWSConnection.h"

namespace zel {

namespace {

// The queues this thread is flushing now. A queued item is sent through the
// ordinary write calls, which must then send instead of queueing again.
thread_local const TzelWSSendQueues* tFlushing = nullptr;

}  // namespace

TzelWSSendQueues::TzelWSSendQueues() {
  for (auto& queue : FQueueLevel) queue.SetDuplicates(dupAccept);  // items are distinct objects
}

bool TzelWSSendQueues::Enqueue(TwsQueueMsgLevels aLevel, TItem aItem) {
  if (aLevel == qmNone || tFlushing == this) return false;
  FQueueLevel[static_cast<std::size_t>(aLevel) - 1].Add(std::move(aItem));
  return true;
}

void TzelWSSendQueues::Flush(const TSend& aSend) {
  struct TFlushing {
    const TzelWSSendQueues* Old;
    explicit TFlushing(const TzelWSSendQueues* aQueues) : Old(std::exchange(tFlushing, aQueues)) {}
    ~TFlushing() { tFlushing = Old; }
  } flushing(this);
  for (auto& queue : FQueueLevel) {
    if (queue.GetIsEmpty()) continue;
    // The lock is held for the move only, never while sending.
    std::deque<TItem> items;
    items.swap(*queue.Lock());
    for (TItem& item : items) {
      aSend(*item);
      item.reset();
    }
  }
}

void TzelWSSendQueues::Clear() {
  for (auto& queue : FQueueLevel) queue.Clear();
}

bool TzelWSSendQueues::Empty() const noexcept {
  for (const auto& queue : FQueueLevel)
    if (!queue.GetIsEmpty()) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The connection's side

bool TzelWSConnection::QueueWrite(TOpcode aOpCode, std::string_view aText, TzelBytesView aData,
                                  std::size_t aSize, TwsStreaming aStreaming) {
  const TwsQueueMsgLevels level = aOpCode == opText     ? QueueOptions.Text.Level
                                  : aOpCode == opBinary ? QueueOptions.Binary.Level
                                                        : QueueOptions.Ping.Level;
  if (level == qmNone) return false;
  // An overlong ping fails on the writer's thread, as a direct one does.
  if (aOpCode == opPing && Transport != trpTCP && aText.size() > TzelWSFrameWriter::kMaxControlPayload)
    return false;
  // After the session ended nothing is queued (and nothing sent): the
  // write is dropped like a direct one.
  if (Disconnected() || CloseSent()) return true;
  auto item = std::make_unique<TzelQueueObject>();
  item->FOpCode = aOpCode;
  item->FText.assign(aText);
  item->FStream.assign(aData.begin(), aData.end());
  item->FSize = aSize;
  item->FStreaming = aStreaming;
  return FSendQueues.Enqueue(level, std::move(item));
}

void TzelWSConnection::FlushSendQueues() {
  if (!Enabled() || FSendQueues.Empty()) return;
  FSendQueues.Flush([this](TzelQueueObject& aItem) {
    switch (aItem.FOpCode) {
      case opBinary:
        WriteData(TzelBytesView(aItem.FStream), aItem.FSize, aItem.FStreaming);
        break;
      case opPing:
        Ping(aItem.FText);
        break;
      default:
        WriteData(std::string_view(aItem.FText), aItem.FSize, aItem.FStreaming);
        break;
    }
  });
}

void TzelWSConnection::ClearSendQueues() { FSendQueues.Clear(); }

}  // namespace zel

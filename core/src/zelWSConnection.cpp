#include "zel/core/zelWSConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zel/base/zelAssert.h"
#include "zel/base/zelEncoding.h"
#include "zel/core/zelMainThread.h"
#include "zel/core/zelTCPFrameScanner.h"
#include "zel/core/zelUTF8.h"

namespace zel {

namespace {

// A write buffer that grew past this for one large message is given back,
// so an idle connection does not keep megabytes it needed once.
constexpr std::size_t kKeepWriteBuffer = 4 * 1024 * 1024;

// Number of code points of UTF-8 text (bytes that do not continue one).
std::size_t CodePoints(std::string_view aText) noexcept {
  std::size_t n = 0;
  for (unsigned char c : aText) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// TzelWSConnection

namespace {
constexpr unsigned Bit(TzelWSSessionState aState) noexcept { return 1u << aState; }
// The states in which a session has not ended yet.
constexpr unsigned kLive = Bit(wsIdle) | Bit(wsHandshaking) | Bit(wsOpen) | Bit(wsClosing);
}  // namespace

TzelWSConnection::TzelWSConnection() = default;
TzelWSConnection::~TzelWSConnection() = default;

std::string TzelWSConnection::Protocol() const {
  std::lock_guard<std::mutex> g(FFields);
  return FProtocol;
}
void TzelWSConnection::SetProtocol(std::string aValue) {
  std::lock_guard<std::mutex> g(FFields);
  FHasProtocol.store(!aValue.empty(), std::memory_order_release);
  FProtocol = std::move(aValue);
}
std::string TzelWSConnection::CloseReason() const {
  std::lock_guard<std::mutex> g(FFields);
  return FCloseReason;
}
std::string TzelWSConnection::MsgError() const {
  std::lock_guard<std::mutex> g(FFields);
  return FMsgError;
}
void TzelWSConnection::SetMsgError(std::string aText) {
  std::lock_guard<std::mutex> g(FFields);
  FMsgError = std::move(aText);
}
std::vector<std::string> TzelWSConnection::HeadersResponse() const {
  std::lock_guard<std::mutex> g(FFields);
  return FHeadersResponse;
}
std::vector<std::string> TzelWSConnection::HeadersRequest() const {
  std::lock_guard<std::mutex> g(FFields);
  return FHeadersRequest;
}
std::string TzelWSConnection::Pong() const {
  std::lock_guard<std::mutex> g(FPingLock);
  return FPong;
}
TzelWSConnection::TClock::time_point TzelWSConnection::FirstPing() const {
  std::lock_guard<std::mutex> g(FPingLock);
  return FFirstPing;
}
TzelWSConnection::TClock::time_point TzelWSConnection::LastPing() const {
  std::lock_guard<std::mutex> g(FPingLock);
  return FLastPing;
}
TzelWSConnection::TClock::time_point TzelWSConnection::LastPong() const {
  std::lock_guard<std::mutex> g(FPingLock);
  return FLastPong;
}
std::size_t TzelWSConnection::PendingPings() const {
  std::lock_guard<std::mutex> g(FPingLock);
  return FPings.size();
}

void TzelWSConnection::ResetFirstPing() {
  std::lock_guard<std::mutex> g(FPingLock);
  FFirstPing = TClock::time_point{};
}
TzelWSConnection::TClock::time_point TzelWSConnection::OldestPendingPing() const {
  std::lock_guard<std::mutex> g(FPingLock);
  return FPings.empty() ? TClock::time_point{} : FPings.front().Date;
}

std::uint64_t TzelWSConnection::EffectiveMaxMessageSize() const {
  return Options.MaxMessageSize == 0 ? ~std::uint64_t{0} : Options.MaxMessageSize;
}

void TzelWSConnection::PrepareReader() {
  TzelWSMessageReaderOptions reader;
  reader.FragmentedMessages = Options.FragmentedMessages;
  reader.ValidateUTF8 = Options.ValidateUTF8;
  reader.MaxMessageSize = EffectiveMaxMessageSize();
  IzelWSMessageSink& sink = *this;
  // With an extension offered, the records pass through the inflater, which
  // hands uncompressed ones on untouched; the limit applies to the inflated
  // size as well (a small compressed frame cannot expand without bound).
  FInflater.reset();
  if (Transport != trpTCP && (Extensions.PerMessage_Deflate.Enabled || Extensions.DeflateFrame.Enabled)) {
    Extensions.SetMaxMessageSize(Options.MaxMessageSize);
    FInflater = std::make_unique<TzelWSMessageInflater>(sink, Extensions, Options.FragmentedMessages,
                                                        Options.ValidateUTF8);
  }
  FReader = std::make_unique<TzelWSMessageReader>(FInflater ? *FInflater : sink, reader);
  // Plain TCP: no frames; messages end where the end-of-frame settings say.
  if (Transport == trpTCP)
    FScanner = std::make_unique<TzelTCPFrameScanner>(sink, TCPEndOfFrameScanBuffer(), TCPEndOfFrame(),
                                                     EffectiveMaxMessageSize());
}

void TzelWSConnection::ApplyNegotiatedExtensions() {
  if (!Extensions.Compression() || !FInflater) return;
  TzelWSMessageReaderOptions reader = FReader->Options();
  reader.AllowedRsv = Extensions.AllowedRsv();
  reader.AllowedRsvContinuation = Extensions.AllowedRsvContinuation();
  // deflate-frame compresses every frame on its own, so frames must be
  // inflated one by one rather than joined first: the reader hands each
  // frame on (frgAll) and the inflater passes whole messages only.
  if (Extensions.PerFrame() && reader.FragmentedMessages == frgOnlyBuffer) reader.FragmentedMessages = frgAll;
  FReader->SetOptions(reader);
}

void TzelWSConnection::SetEnabled() {
  // A session that ended while its reply was on the way stays ended.
  if (Transition(Bit(wsIdle) | Bit(wsHandshaking), wsOpen, kWasOpen) < 0) return;
  if (OnEnabled) OnEnabled(*this);
}

// --- writing ---

void TzelWSConnection::WriteRaw(const std::uint8_t* aData, std::size_t aSize) {
  TzelWriteBracket bracket(*this);
  WriteBytes(aData, aSize);
  bracket.Commit();
}

void TzelWSConnection::WriteMessage(TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize,
                                    std::size_t aFragment, TwsStreaming aStreaming, std::size_t aLogSize) {
  {
    // One lock for the frame buffer and the bracket: the frames of this
    // message leave in one write and never interleave with another writer's.
    TzelWriteBracket bracket(*this);
    FWriteBuffer.clear();
    // Data frames only: control frames are never compressed (RFC 7692 6.1).
    if (Extensions.Compression()) {
      AppendCompressedMessage(FWriter, Extensions, FWriteBuffer, aOpCode, aData, aSize, FCompressBuffer,
                              aFragment, aStreaming);
      if (FCompressBuffer.capacity() > kKeepWriteBuffer) TBytes().swap(FCompressBuffer);
    } else {
      FWriter.AppendMessage(FWriteBuffer, aOpCode, aData, aSize, aFragment, aStreaming);
    }
    WriteBytes(FWriteBuffer);
    bracket.Commit();
    if (FWriteBuffer.capacity() > kKeepWriteBuffer) TBytes().swap(FWriteBuffer);
  }
  LogFrame(OpcodeName(aOpCode), false, aData, aLogSize);
}

void TzelWSConnection::WriteControl(TOpcode aOpCode, const std::uint8_t* aData, std::size_t aSize) {
  // Pings and pongs belong to an open session: nothing follows a close
  // frame (RFC 6455 5.5.1), which only Finish and BeginClose write.
  if (State() != wsOpen || !HasTCPConnection()) return;
  {
    TzelWriteBracket bracket(*this);
    FWriteBuffer.clear();
    FWriter.AppendControl(FWriteBuffer, aOpCode, aData, aSize);
    WriteBytes(FWriteBuffer);
    bracket.Commit();
  }
  LogFrame(OpcodeName(aOpCode), false, aData, aSize);
}

void TzelWSConnection::WriteData(std::string_view aText, std::size_t aSize, TwsStreaming aStreaming) {
  if (QueueWrite(opText, aText, {}, aSize, aStreaming)) return;
  if (State() != wsOpen) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(aText.data());
  if (Transport == trpTCP) {
    WriteRaw(data, aText.size());
    return;
  }
  // "Fits" compares characters; the fragments are cut in UTF-8 bytes.
  const bool fits = aSize == 0 || aText.size() <= aSize || CodePoints(aText) <= aSize;
  WriteMessage(opText, data, aText.size(), fits ? 0 : aSize, aStreaming, aText.size());
}

void TzelWSConnection::WriteData(TzelBytesView aData, std::size_t aSize, TwsStreaming aStreaming) {
  if (QueueWrite(opBinary, {}, aData, aSize, aStreaming)) return;
  if (State() != wsOpen) return;
  if (Transport == trpTCP) {
    WriteRaw(aData.data(), aData.size());
    return;
  }
  const bool fits = aSize == 0 || aData.size() <= aSize;
  WriteMessage(opBinary, aData.data(), aData.size(), fits ? 0 : aSize, aStreaming, aData.size());
}

void TzelWSConnection::Ping(std::string_view aText) {
  if (QueueWrite(opPing, aText, {}, 0, stmNone)) return;
  if (State() != wsOpen) return;
  const auto now = Clock->Now();
  const auto* data = reinterpret_cast<const std::uint8_t*>(aText.data());
  if (Transport == trpTCP) {
    {
      std::lock_guard<std::mutex> g(FPingLock);
      if (FFirstPing == TClock::time_point{}) FFirstPing = now;
      FLastPing = now;
    }
    WriteRaw(data, aText.size());
    return;
  }
  if (aText.size() > TzelWSFrameWriter::kMaxControlPayload)
    throw EzelWSException(TzelWSError::wsControlTooLong);
  {
    std::lock_guard<std::mutex> g(FPingLock);
    if (FFirstPing == TClock::time_point{}) FFirstPing = now;
    FLastPing = now;
    FPings.push_back(TzelPing{std::string(aText), now});
  }
  WriteControl(opPing, data, aText.size());
}

bool TzelWSConnection::Ping(std::string_view aText, int aTimeOut) {
  ZEL_THREAD_RULE(aTimeOut <= 0 || !IsReadingThread(),
                  "Ping with a time-out waits for the read thread: never call it on the read thread");
  Ping(aText);
  if (aTimeOut <= 0) return false;
  const std::string text(aText);
  return zelWaitFor([&] { return Pong() == text; }, aTimeOut);
}

void TzelWSConnection::RecordReceived(std::string_view aText) {
  AssignMsgReceived(aText);
  FReceivedCount.fetch_add(1, std::memory_order_acq_rel);
}

std::string TzelWSConnection::WriteAndWaitData(std::string_view aText, int aTimeOut) {
  ZEL_THREAD_RULE(aTimeOut <= 0 || !IsReadingThread(),
                  "WriteAndWaitData waits for the read thread: never call it on the read thread");
  SetMsgReceived(std::string());
  const std::uint64_t before = FReceivedCount.load(std::memory_order_acquire);
  WriteData(aText);
  if (aTimeOut <= 0) return {};
  if (!zelWaitFor([&] { return FReceivedCount.load(std::memory_order_acquire) != before; }, aTimeOut))
    return {};
  return MsgReceived();
}

// --- closing ---

int TzelWSConnection::Transition(unsigned aFrom, TzelWSSessionState aTo, std::uint8_t aFlags) noexcept {
  std::uint8_t word = FState.load(std::memory_order_acquire);
  for (;;) {
    const auto from = static_cast<TzelWSSessionState>(word & kStateMask);
    if ((aFrom & Bit(from)) == 0) return -1;
    // A close frame is only ever sent by a session that is open.
    const std::uint8_t flags = from == wsOpen ? aFlags : static_cast<std::uint8_t>(aFlags & ~kCloseSent);
    const auto next = static_cast<std::uint8_t>((word & ~kStateMask) | flags | aTo);
    if (FState.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  // The transport level's view: reads and writes stop once the session ended.
  if (aTo >= wsClosed) TzelTCPConnection_Base::SetDisconnected(true);
  return word;
}

void TzelWSConnection::SetDisconnected(bool aValue) {
  if (aValue) Finish(TzelWSEnding{});
}

void TzelWSConnection::MarkTransportGone() noexcept { Transition(kLive | Bit(wsClosed), wsDropped); }

void TzelWSConnection::WriteCloseFrame(std::uint16_t aCode) {
  if (!HasTCPConnection()) return;
  const std::uint8_t body[2] = {static_cast<std::uint8_t>(aCode >> 8), static_cast<std::uint8_t>(aCode)};
  {
    TzelWriteBracket bracket(*this);
    FWriteBuffer.clear();
    FWriter.AppendClose(FWriteBuffer, aCode);
    WriteBytes(FWriteBuffer);
    bracket.Commit();
  }
  LogFrame(OpcodeName(opClose), false, body, 2);
}

bool TzelWSConnection::Finish(const TzelWSEnding& aEnding) {
  const bool framed = Transport != trpTCP;
  const std::uint8_t flags = aEnding.CloseFrame && framed ? kCloseSent : 0;
  // 1. The first ending wins; a later one can only drop.
  const int previous = Transition(kLive, wsClosed, flags);
  if (previous < 0) {
    if (aEnding.DropWhenLate) DropPeer();
    return false;
  }
  const auto from = static_cast<TzelWSSessionState>(previous & kStateMask);
  // 2. The owner hears of it before anything is sent.
  if (aEnding.BeforeDisconnect && (previous & kWasOpen) != 0 && OnBeforeDisconnect) OnBeforeDisconnect(*this);
  // 3. The close frame, from an open session only.
  if (flags != 0 && from == wsOpen) {
    if (aEnding.ClearInput) ClearInput();
    try {
      WriteCloseFrame(aEnding.Code);
    } catch (...) {
      // The peer may be gone already; the session ends below either way.
    }
  }
  // 4. A protocol error goes to the owner, which reports it and then drops.
  if (aEnding.Error != TzelWSError::wsNone && Options.RaiseDisconnectExceptions)
    throw EzelWSException(aEnding.Error);
  // 5. The drop.
  if (aEnding.Drop) DropPeer();
  return true;
}

void TzelWSConnection::SendCloseFrame(std::uint16_t aCode) {
  TzelWSEnding ending;
  ending.BeforeDisconnect = true;
  ending.CloseFrame = true;
  ending.Code = aCode;
  ending.ClearInput = true;
  Finish(ending);
}

void TzelWSConnection::Close(std::uint16_t aCode) {
  if (Transport == trpTCP) {
    Disconnect(aCode);
    return;
  }
  // Before the handshake completed nothing is sent: the session only ends.
  SendCloseFrame(aCode);
}

void TzelWSConnection::BeginClose(std::uint16_t aCode) {
  if (Transport == trpTCP || !Enabled()) {
    Close(aCode);
    return;
  }
  // The read thread keeps running: the server's close frame ends the
  // session in HandleTerminal, which sends nothing more.
  if (Transition(Bit(wsOpen), wsClosing, kCloseSent) < 0) return;
  try {
    WriteCloseFrame(aCode);
  } catch (...) {
    // The close handshake cannot happen: the session ends here, and the
    // caller learns why.
    DropPeer();
    throw;
  }
}

void TzelWSConnection::Disconnect(std::uint16_t aCode) {
  TzelWSEnding ending;
  ending.CloseFrame = Options.CleanDisconnect && aCode != 0 && Transport != trpTCP;
  ending.BeforeDisconnect = ending.CloseFrame;
  ending.Code = aCode;
  ending.ClearInput = true;
  ending.Drop = true;
  ending.DropWhenLate = true;
  Finish(ending);
}

void TzelWSConnection::DropPeer() {
  if (Transition(kLive | Bit(wsClosed), wsDropped) < 0) return;
  try {
    DisconnectPeer();
  } catch (...) {
    // Dropping never fails: the socket is closed whatever the handler said.
  }
}

void TzelWSConnection::DropConnection() {
  TzelWSEnding ending;
  ending.Drop = true;
  Finish(ending);
}

// --- reading ---

void TzelWSConnection::ProcessIncoming() {
#ifndef NDEBUG
  // One reader at a time: the reader's state has no lock.
  struct TReader {
    std::atomic<bool>& Inside;
    explicit TReader(std::atomic<bool>& aInside) : Inside(aInside) {
      ZEL_THREAD_RULE(!Inside.exchange(true), "ProcessIncoming runs on one reading thread at a time");
    }
    ~TReader() { Inside.store(false); }
  } reader(FReading);
#endif
  if (!HasTCPConnection() || Dropped()) return;
  if (!Enabled() && !ReadHandshake()) return;
  // A single-frame message that is not all in yet is held in the receive
  // buffer and the reads stop exactly at its end, so it is delivered in
  // place and the buffer is empty afterwards: its bytes are never copied or
  // moved. After such a frame the next read takes one chunk only, so that
  // the next large frame also starts at the front of the buffer.
  constexpr std::size_t kChunkAfterHeld = 64 * 1024;
  bool held = false;
  while (HasTCPConnection() && BufferedCount() > 0 && !Disconnected() && !MustDisconnect()) {
    ReadFrames();
    if (Disconnected() || MustDisconnect()) break;
    IzelByteTransport* tcp = TCPConnection();
    const bool holding = !FScanner && FReader->Holding();
    // A burst is decoded in one round as long as its gaps stay short.
    if (BufferedCount() == 0) {
      if (tcp) tcp->SetReadTarget(held ? kChunkAfterHeld : 0);
      WaitForData(ReadTimeOut());
    } else if (holding) {
      if (tcp) tcp->SetReadTarget(static_cast<std::size_t>(FReader->HeldFrameSize()));
      if (!WaitForData(ReadTimeOut())) {
        // The rest did not come (time-out, or the peer closed): decode the
        // part that is there the usual way.
        if (tcp) tcp->SetReadTarget(0);
        ReadFrames(false);
      }
    }
    held = holding;
  }
}

void TzelWSConnection::ReadFrames(bool aHold) {
  std::size_t used = 0;
  try {
    used = FScanner ? FScanner->Feed(BufferedData(), BufferedCount())
                    : FReader->Feed(BufferedData(), BufferedCount(), aHold);
  } catch (...) {
    // A payload recorded in place must not outlive this round.
    SettleBinaryReceived();
    throw;
  }
  ConsumeBuffered(used);
  if (FHandlerError) {
    std::exception_ptr e = std::exchange(FHandlerError, nullptr);
    std::rethrow_exception(e);
  }
  if (FTerminal) HandleTerminal();
}

bool TzelWSConnection::OnWSRecord(const TzelWSRecord& aRecord) {
  try {
    switch (aRecord.Kind) {
      case rkMessage:
        if (aRecord.OpCode == opText)
          DeliverText(aRecord.Text());
        else if (OnBinary)
          OnBinary(*this, TzelBytesView(aRecord.Data, aRecord.Size));
        break;
      case rkFragment:
        if (OnFragmented)
          OnFragmented(*this, TzelBytesView(aRecord.Data, aRecord.Size), aRecord.OpCode,
                       aRecord.Continuation);
        break;
      case rkPing:
        // RFC 6455 5.5.2: the pong carries the ping's payload.
        WriteControl(opPong, aRecord.Data, aRecord.Size);
        break;
      case rkPong:
        HandlePong(aRecord.Text());
        break;
      case rkClose:
        FCloseCode.store(aRecord.PeerCloseCode, std::memory_order_release);
        {
          std::lock_guard<std::mutex> g(FFields);
          FCloseReason.assign(aRecord.Text());
        }
        FCloseReceived.store(true, std::memory_order_release);
        FTerminal = true;
        FTerminalKind = rkClose;
        FTerminalError = TzelWSError::wsNone;
        FTerminalCode = 1000;
        return false;
      case rkError:
        if (aRecord.PeerCloseCode != 0) FCloseCode.store(aRecord.PeerCloseCode, std::memory_order_release);
        // An ill-formed text message whose error is not raised still
        // reaches the handler, as empty text; the session ends anyway.
        if (aRecord.Error == TzelWSError::wsInvalidUTF8 && aRecord.PeerCloseCode == 0 &&
            !Options.RaiseDisconnectExceptions && OnMessage)
          OnMessage(*this, std::string_view());
        FTerminal = true;
        FTerminalKind = rkError;
        FTerminalError = aRecord.Error;
        FTerminalCode = aRecord.CloseCode;
        return false;
    }
  } catch (...) {
    FHandlerError = std::current_exception();
    return false;
  }
  return !FTerminal && !Disconnected() && !MustDisconnect();
}

void TzelWSConnection::DeliverText(std::string_view aPayload) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(aPayload.data());
  // With ValidateUTF8 the reader has checked the text already (1007);
  // otherwise ill-formed bytes are shown as U+FFFD rather than passed on.
  if (Options.ValidateUTF8 || TzelUTF8Validator::IsValidUTF8(data, aPayload.size())) {
    if (OnMessage) OnMessage(*this, aPayload);
    return;
  }
  BytesToUTF8Text(TzelByteSpan(data, aPayload.size()), FTextScratch);
  if (OnMessage) OnMessage(*this, FTextScratch);
  if (FTextScratch.capacity() > kKeepWriteBuffer) std::string().swap(FTextScratch);
}

void TzelWSConnection::HandlePong(std::string_view aText) {
  bool mismatch = false;
  {
    std::lock_guard<std::mutex> g(FPingLock);
    FLastPong = Clock->Now();
    if (FPings.empty()) return;  // an unsolicited pong is a heartbeat (RFC 6455 5.5.3)
    const bool found =
        std::any_of(FPings.begin(), FPings.end(), [&](const TzelPing& p) { return p.Text == aText; });
    if (found) {
      // The oldest ping is the one answered: pongs come back in order.
      FPings.pop_front();
      FPong.assign(aText);
    } else {
      mismatch = true;
    }
  }
  if (mismatch) {
    FTerminal = true;
    FTerminalKind = rkError;
    FTerminalError = TzelWSError::wsPongMismatch;
    FTerminalCode = WSErrorCloseCode(TzelWSError::wsPongMismatch);
  }
}

void TzelWSConnection::HandleTerminal() {
  FTerminal = false;
  // RFC 6455 5.5.1: a close frame from the server is answered before the
  // connection is dropped, whatever CleanDisconnect says; a connection this
  // side fails gets a close frame with the error's code only with
  // CleanDisconnect. A protocol error goes to the owner first (OnException
  // before OnDisconnect).
  TzelWSEnding ending;
  ending.BeforeDisconnect = true;
  ending.CloseFrame = FTerminalKind == rkClose || (Options.CleanDisconnect && FTerminalCode != 0);
  ending.Code = FTerminalCode;
  ending.ClearInput = true;
  ending.Error = FTerminalKind == rkError ? FTerminalError : TzelWSError::wsNone;
  ending.Drop = true;
  Finish(ending);
}

// ---------------------------------------------------------------------------
// TzelWSConnectionClient

TzelWSConnectionClient::TzelWSConnectionClient() = default;
TzelWSConnectionClient::~TzelWSConnectionClient() = default;

std::string TzelWSConnectionClient::Key() const {
  std::lock_guard<std::mutex> g(FFields);
  return FKey;
}

void TzelWSConnectionClient::DoInitialize(IzelByteTransport* aTCPClient) {
  TzelTCPConnection_Base::DoInitialize(aTCPClient);
  SetRaiseDisconnectExceptions(Options.RaiseDisconnectExceptions);

  // WebSocket over HTTP/2 is not offered: the HTTP/1.1 upgrade is used.
  if (Transport == trpRFC8441 || Transport == trpHTTP2) Transport = trpRFC6455;
  PrepareReader();
  if (Transport == trpTCP) {
    SetEnabled();
    return;
  }

  TzelWSHandshakeSettings settings;
  settings.Host = Host;
  settings.Port = Port;
  settings.Parameters = Options.Parameters();
  settings.Origin = Options.Origin;
  settings.Protocol = Protocol();
  if (Authentication.Enabled) {
    settings.Authentication.Enabled = true;
    settings.Authentication.User = Authentication.User;
    settings.Authentication.Password = Authentication.Password;
    settings.Authentication.BasicEnabled = Authentication.Basic.Enabled;
    settings.Authentication.TokenEnabled = Authentication.Token.Enabled;
    settings.Authentication.AuthName = Authentication.Token.AuthName;
    settings.Authentication.AuthToken = Authentication.Token.AuthToken;
  }
  // The client offers the enabled compression extensions.
  Extensions.SetMode(appClient);
  Extensions.WriteHeader(settings.ExtensionLines);
  Transition(Bit(wsIdle), wsHandshaking);
  TzelSecureRandom random;
  std::string key = GenerateKey(random);
  std::vector<std::string> lines = BuildRequestLines(settings, key);
  if (OnHandshake) OnHandshake(*this, lines);
  // Refuses a line holding CR or LF (also one edited by OnHandshake) before
  // anything is sent.
  const std::string request = SerializeRequest(lines);
  {
    std::lock_guard<std::mutex> g(FFields);
    FKey = key;
    FHeadersResponse = std::move(lines);
  }
  // One write, outside a frame bracket: the traffic log shows the request
  // as sent.
  std::lock_guard<TzelCriticalSection> lock(Lock());
  WriteBytes(request.data(), request.size());
}

bool TzelWSConnectionClient::ReadHandshake() {
  const std::size_t used = FHandshake.Feed(BufferedData(), BufferedCount());
  ConsumeBuffered(used);
  if (!FHandshake.Complete()) return false;
  {
    std::lock_guard<std::mutex> g(FFields);
    FHeadersRequest = FHandshake.Lines();
  }
  std::string key;
  {
    std::lock_guard<std::mutex> g(FFields);
    key = FKey;
  }
  // The answer's extension list activates at most one of the offered
  // extensions; a parameter this side cannot honour fails the handshake.
  SetProtocol(FHandshake.Check(key, Protocol(),
                               [this](const std::string& aText) { Extensions.DecodeExtensions(aText); }));
  ApplyNegotiatedExtensions();
  SetEnabled();
  return true;
}

}  // namespace zel

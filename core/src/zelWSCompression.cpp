#include "zel/core/zelWSCompression.h"
#include "zel/base/zelStrings.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace zel {

namespace {

// The tail a sender strips and a receiver puts back (RFC 7692 7.2.1, 7.2.2):
// the empty stored block a sync flush ends with.
constexpr std::uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// zlib counts in uInt; larger inputs are fed in pieces of this size.
constexpr std::size_t kMaxPiece = 1u << 30;
// Smallest output growth step of the inflater.
constexpr std::size_t kInflateChunk = 256;
// The largest deflate window (RFC 1951): what context takeover carries over.
constexpr std::size_t kWindowSize = 32 * 1024;

constexpr int kPerMessageLevel = Z_BEST_SPEED;
constexpr int kDeflateFrameLevel = Z_DEFAULT_COMPRESSION;
constexpr int kDeflateFrameMemLevel = 1;

std::vector<std::string_view> Split(std::string_view s, char aDelimiter) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(aDelimiter);
    parts.push_back(Trim(s.substr(0, pos)));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return parts;
}

[[noreturn]] void ThrowWindowBits(std::string_view aValue) {
  std::string text = WSErrorText(TzelWSError::wsInvalidWindowBits);
  text.replace(text.find("%d"), 2, aValue);
  throw EzelWSException(TzelWSError::wsInvalidWindowBits, text);
}

void CheckWindowBits(int aValue) {
  if (aValue < kMinWindowBits || aValue > kMaxWindowBits) ThrowWindowBits(std::to_string(aValue));
}

// A window-bits value of the server's answer: decimal, 8 to 15. RFC 7692
// 7.1 also allows the value as a quoted string.
int ParseWindowBits(std::string_view aValue) {
  if (aValue.size() >= 2 && aValue.front() == '"' && aValue.back() == '"')
    aValue = aValue.substr(1, aValue.size() - 2);
  int n = 0;
  const auto [end, ec] = std::from_chars(aValue.data(), aValue.data() + aValue.size(), n);
  if (ec != std::errc() || end != aValue.data() + aValue.size()) ThrowWindowBits(aValue);
  CheckWindowBits(n);
  return n;
}

inline uInt ClampUInt(std::size_t n) noexcept {
  return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Deflater

struct TzelWSDeflater::TStream {
  z_stream S{};
  bool Ready = false;
  ~TStream() {
    if (Ready) deflateEnd(&S);
  }
};

TzelWSDeflater::TzelWSDeflater(int aLevel, int aWindowBits, int aMemLevel, bool aNoContextTakeover)
    : FStream(std::make_unique<TStream>()), FWindowBits(aWindowBits), FNoContextTakeover(aNoContextTakeover) {
  // Negative window bits: raw deflate, no zlib header or checksum.
  if (deflateInit2(&FStream->S, aLevel, Z_DEFLATED, -aWindowBits, aMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EzelWSException(TzelWSError::wsCompressFailed);
  FStream->Ready = true;
}

TzelWSDeflater::~TzelWSDeflater() = default;
TzelWSDeflater::TzelWSDeflater(TzelWSDeflater&&) noexcept = default;
TzelWSDeflater& TzelWSDeflater::operator=(TzelWSDeflater&&) noexcept = default;

void TzelWSDeflater::Compress(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut, bool aLast) {
  z_stream& s = FStream->S;
  const std::size_t start = aOut.size();
  std::size_t used = start;
  // Room for the whole result in one pass: the bound covers incompressible
  // input; the sync flush adds at most an empty stored block and a few bits.
  aOut.resize(start + deflateBound(&s, ClampUInt(aSize)) + 16);

  std::size_t left = aSize;
  s.next_in = const_cast<Bytef*>(aData);
  for (;;) {
    const uInt piece = static_cast<uInt>(std::min(left, kMaxPiece));
    s.avail_in = piece;
    // Every piece (and so every message) ends with a sync flush: the output
    // so far is complete deflate data the peer can inflate at once.
    const int flush = left > kMaxPiece ? Z_NO_FLUSH : Z_SYNC_FLUSH;
    int rc;
    do {
      if (used == aOut.size()) aOut.resize(aOut.size() + aOut.size() / 2 + 64);
      const uInt room = ClampUInt(aOut.size() - used);
      s.next_out = aOut.data() + used;
      s.avail_out = room;
      rc = deflate(&s, flush);
      used += room - s.avail_out;
      // Z_BUF_ERROR: nothing to do, e.g. a sync flush with no new input right
      // after another one. Not an error.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        aOut.resize(start);
        throw EzelWSException(TzelWSError::wsCompressFailed);
      }
    } while (s.avail_out == 0 && rc == Z_OK);
    left -= piece - s.avail_in;
    if (left == 0 || flush == Z_SYNC_FLUSH) break;
  }
  aOut.resize(used);

  if (!aLast) {
    FInMessage = true;
    return;
  }
  // RFC 7692 7.2.1: drop the 00 00 FF FF the final sync flush wrote.
  if (used - start >= 4 && std::memcmp(aOut.data() + used - 4, kTail, 4) == 0) aOut.resize(used - 4);
  // A sync flush right after another one produces nothing: an empty message
  // on a context-takeover stream, or an empty last piece of a streamed one,
  // whose earlier piece already went out with its 00 00 FF FF. The payload
  // then ends with the single byte 00 (RFC 7692 7.2.3.6), which the tail the
  // peer appends completes to an empty stored block; without it the tail
  // would start a stored block that swallows the next message.
  if (used == start) aOut.push_back(0x00);
  if (FNoContextTakeover) deflateReset(&s);
  FInMessage = false;
}

// ---------------------------------------------------------------------------
// Inflater

struct TzelWSInflater::TStream {
  z_stream S{};
  bool Ready = false;
  std::unique_ptr<Bytef[]> Window;  // only for a peer that ends its stream, see Restart
  ~TStream() {
    if (Ready) inflateEnd(&S);
  }
};

TzelWSInflater::TzelWSInflater(bool aNoContextTakeover, std::uint64_t aMaxMessageSize)
    : FStream(std::make_unique<TStream>()),
      FNoContextTakeover(aNoContextTakeover),
      FMaxMessageSize(aMaxMessageSize) {
  // Always the largest window: it inflates data compressed with any smaller
  // one, whatever the peer claimed.
  if (inflateInit2(&FStream->S, -kMaxWindowBits) != Z_OK) throw EzelWSException(TzelWSError::wsInflateFailed);
  FStream->Ready = true;
}

TzelWSInflater::~TzelWSInflater() = default;
TzelWSInflater::TzelWSInflater(TzelWSInflater&&) noexcept = default;
TzelWSInflater& TzelWSInflater::operator=(TzelWSInflater&&) noexcept = default;

// A peer may end a message with a final block (BFINAL, RFC 7692 7.2.3.4),
// which ends zlib's stream. The next message starts a new stream; with
// context takeover it may still refer to the data before, so the window is
// carried over as a dictionary.
bool TzelWSInflater::Restart(bool aKeepWindow) {
  z_stream& s = FStream->S;
  if (!aKeepWindow) return inflateReset(&s) == Z_OK;
  if (!FStream->Window) FStream->Window = std::make_unique<Bytef[]>(kWindowSize);
  uInt len = 0;
  if (inflateGetDictionary(&s, FStream->Window.get(), &len) != Z_OK) return false;
  if (inflateReset(&s) != Z_OK) return false;
  return len == 0 || inflateSetDictionary(&s, FStream->Window.get(), len) == Z_OK;
}

TzelWSError TzelWSInflater::Run(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut) {
  z_stream& s = FStream->S;
  const std::size_t first = aOut.size();
  std::size_t used = first;
  while (aSize > 0 && !FBlockEnded) {
    const uInt piece = static_cast<uInt>(std::min(aSize, kMaxPiece));
    s.next_in = const_cast<Bytef*>(aData);
    s.avail_in = piece;
    for (;;) {
      if (used == aOut.size()) {
        // Grow geometrically from a guess of a few times the input (the
        // vector zero-fills what it grows, so small messages must not pay
        // for a large first step), but never past one byte over the limit:
        // that byte is how an over-long message is noticed, and all a bomb
        // gets.
        std::size_t grow = std::max({kInflateChunk, static_cast<std::size_t>(s.avail_in) * 4, used - first});
        if (FMaxMessageSize != 0)
          grow = static_cast<std::size_t>(
              std::min<std::uint64_t>(grow, FMaxMessageSize - std::min(FMessageSize, FMaxMessageSize) + 1));
        aOut.resize(used + grow);
      }
      const uInt room = ClampUInt(aOut.size() - used);
      s.next_out = aOut.data() + used;
      s.avail_out = room;
      const int rc = inflate(&s, Z_SYNC_FLUSH);
      const std::size_t produced = room - s.avail_out;
      used += produced;
      FMessageSize += produced;
      if (FMaxMessageSize != 0 && FMessageSize > FMaxMessageSize) {
        aOut.resize(used - static_cast<std::size_t>(FMessageSize - FMaxMessageSize));
        return Fail(TzelWSError::wsMessageTooBig);
      }
      if (rc == Z_STREAM_END) {
        // Whatever follows the final block in this message (at least the
        // tail we append) is not deflate data and is ignored.
        FBlockEnded = true;
        if (!Restart(!FNoContextTakeover)) {
          aOut.resize(used);
          return Fail(TzelWSError::wsInflateFailed);
        }
        break;
      }
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && (s.avail_in == 0 || s.avail_out == 0))) {
        aOut.resize(used);
        return Fail(TzelWSError::wsInflateFailed);
      }
      if (s.avail_in == 0 && s.avail_out != 0) break;
    }
    aData += piece;
    aSize -= piece;
  }
  aOut.resize(used);
  return TzelWSError::wsNone;
}

TzelWSError TzelWSInflater::Inflate(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut) {
  if (FError != TzelWSError::wsNone) return FError;
  return Run(aData, aSize, aOut);
}

TzelWSError TzelWSInflater::Finish(TBytes& aOut) {
  if (FError != TzelWSError::wsNone) return FError;
  if (!FBlockEnded) {
    if (const auto e = Run(kTail, sizeof kTail, aOut); e != TzelWSError::wsNone) return e;
    // With the tail in, a well-formed message leaves the stream between
    // blocks (zlib flags that with 128 in data_type). Anything else is a
    // truncated message, which would corrupt every message after it.
    if (!FBlockEnded && (FStream->S.data_type & 128) == 0) return Fail(TzelWSError::wsInflateFailed);
  }
  if (FNoContextTakeover && !FBlockEnded && inflateReset(&FStream->S) != Z_OK)
    return Fail(TzelWSError::wsInflateFailed);
  FMessageSize = 0;
  FBlockEnded = false;
  return TzelWSError::wsNone;
}

TzelWSError TzelWSInflater::InflateMessage(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut) {
  if (const auto e = Inflate(aData, aSize, aOut); e != TzelWSError::wsNone) return e;
  return Finish(aOut);
}

// ---------------------------------------------------------------------------
// Extensions

TzelWSExtension_Base::~TzelWSExtension_Base() = default;

std::string TzelWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + HeaderExtension();
}

void TzelWSExtension_Base::AssignBase(const TzelWSExtension_Base& aSource) {
  Mode = aSource.Mode;
  Enabled = aSource.Enabled;
}

void TzelWSExtension_Base::Activate(int aLevel, int aDeflateBits, int aMemLevel, bool aDeflateReset,
                                    bool aInflateReset) {
  FLevel = aLevel;
  FDeflateBits = aDeflateBits;
  FMemLevel = aMemLevel;
  FDeflateReset = aDeflateReset;
  FDeflater.reset();
  FInflater = std::make_unique<TzelWSInflater>(aInflateReset);
  FActive = true;
}

TzelWSDeflater* TzelWSExtension_Base::Deflater() {
  if (!FDeflater && FActive)
    FDeflater = std::make_unique<TzelWSDeflater>(FLevel, FDeflateBits, FMemLevel, FDeflateReset);
  return FDeflater.get();
}

void TzelWSExtension_Base::Deactivate() noexcept {
  FActive = false;
  MessageCompressed = false;
  FDeflater.reset();
  FInflater.reset();
}

void TzelWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FClientMaxWindowBits = aValue;
}

void TzelWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FServerMaxWindowBits = aValue;
}

void TzelWSExtension_PerMessage_Deflate::Assign(const TzelWSExtension_PerMessage_Deflate& aSource) {
  AssignBase(aSource);
  FClientMaxWindowBits = aSource.FClientMaxWindowBits;
  ClientNoContextTakeOver = aSource.ClientNoContextTakeOver;
  FServerMaxWindowBits = aSource.FServerMaxWindowBits;
  ServerNoContextTakeOver = aSource.ServerNoContextTakeOver;
  MemLevel = aSource.MemLevel;
}

// "permessage-deflate; client_max_window_bits" announces that the client
// accepts a window limit in the answer (RFC 7692 7.1.2.1). A configured
// limit replaces the bare parameter: a parameter named twice makes servers
// refuse the offer. The server's window uses the RFC 7692 name.
std::string TzelWSExtension_PerMessage_Deflate::HeaderExtension() const {
  std::string s = "permessage-deflate; client_max_window_bits";
  if (FClientMaxWindowBits != 15) s += "=" + std::to_string(FClientMaxWindowBits);
  if (ClientNoContextTakeOver) s += ";client_no_context_takeover";
  if (FServerMaxWindowBits != 15) s += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
  if (ServerNoContextTakeOver) s += ";server_no_context_takeover";
  return s;
}

void TzelWSExtension_PerMessage_Deflate::DecodeExtension(const std::vector<std::string_view>& aParams) {
  bool clientBitsAnswered = false;
  // aParams[0] is the extension token.
  for (std::size_t i = 1; i < aParams.size(); ++i) {
    const auto eq = aParams[i].find('=');
    const auto key = Trim(aParams[i].substr(0, eq));
    const auto value = eq == std::string_view::npos ? std::string_view{} : Trim(aParams[i].substr(eq + 1));
    if (SameTextNoCase(key, "client_max_window_bits")) {
      if (value.empty()) continue;
      FClientMaxWindowBits = ParseWindowBits(value);
      clientBitsAnswered = true;
    } else if (SameTextNoCase(key, "client_no_context_takeover")) {
      ClientNoContextTakeOver = true;
    } else if (SameTextNoCase(key, "server_max_window_bits") || SameTextNoCase(key, "serv_max_window_bits")) {
      // Both spellings: the RFC 7692 one and the one older peers of this
      // library use.
      if (!value.empty()) FServerMaxWindowBits = ParseWindowBits(value);
    } else if (SameTextNoCase(key, "server_no_context_takeover")) {
      ServerNoContextTakeOver = true;
    }
  }

  // Our own compressor's window. zlib cannot compress raw deflate with 8
  // bits: when the peer demands 8 it could not inflate what a 9-bit window
  // produces, so the handshake fails rather than sending such data. A limit
  // of 8 only configured here and not answered binds nobody (without the
  // parameter the peer accepts any window, RFC 7692 7.1.2.2): 9 is used.
  const bool client = Mode != appServer;
  int deflateBits = client ? FClientMaxWindowBits : FServerMaxWindowBits;
  if (client && clientBitsAnswered && deflateBits < kMinDeflateWindowBits)
    throw EzelWSException(TzelWSError::hsWindowBits8);
  deflateBits = std::max(deflateBits, kMinDeflateWindowBits);
  Activate(kPerMessageLevel, deflateBits, MemLevel,
           client ? ClientNoContextTakeOver : ServerNoContextTakeOver,
           client ? ServerNoContextTakeOver : ClientNoContextTakeOver);
}

void TzelWSExtension_DeflateFrame::SetWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FWindowBits = aValue;
}

void TzelWSExtension_DeflateFrame::Assign(const TzelWSExtension_DeflateFrame& aSource) {
  AssignBase(aSource);
  FWindowBits = aSource.FWindowBits;
}

void TzelWSExtension_DeflateFrame::DecodeExtension() {
  Activate(kDeflateFrameLevel, std::max(FWindowBits, kMinDeflateWindowBits), kDeflateFrameMemLevel, false,
           false);
}

void TzelWSExtensions::SetMode(TwsApplicationMode aMode) noexcept {
  FMode = aMode;
  DeflateFrame.Mode = aMode;
  PerMessage_Deflate.Mode = aMode;
}

void TzelWSExtensions::Assign(const TzelWSExtensions& aSource) {
  DeflateFrame.Assign(aSource.DeflateFrame);
  PerMessage_Deflate.Assign(aSource.PerMessage_Deflate);
  DeflateFrame.Deactivate();
  PerMessage_Deflate.Deactivate();
  FMode = aSource.FMode;
  FMaxMessageSize = aSource.FMaxMessageSize;
  FExtensionNegotiated = false;
}

std::vector<std::string> TzelWSExtensions::List() const {
  std::vector<std::string> names;
  if (PerMessage_Deflate.Active()) names.push_back(PerMessage_Deflate.GetName());
  if (DeflateFrame.Active()) names.push_back(DeflateFrame.GetName());
  return names;
}

TzelWSExtension_Base* TzelWSExtensions::ActiveExtension() noexcept {
  if (PerMessage_Deflate.Active()) return &PerMessage_Deflate;
  if (DeflateFrame.Active()) return &DeflateFrame;
  return nullptr;
}

void TzelWSExtensions::WriteHeader(std::vector<std::string>& aHeaders) const {
  if (FMode != appClient) return;
  if (PerMessage_Deflate.Enabled) aHeaders.push_back(PerMessage_Deflate.GetHeaderExtension());
  if (DeflateFrame.Enabled) aHeaders.push_back(DeflateFrame.GetHeaderExtension());
}

// The answer is a comma-separated list of extensions, each a token with
// ";"-separated parameters. Only one extension is ever activated: both
// compress with RSV1, so two active ones would compress every payload twice.
// permessage-deflate wins wherever it stands in the list; an extension this
// side did not offer is ignored.
void TzelWSExtensions::DecodeExtensions(std::string_view aText) {
  DeflateFrame.Deactivate();
  PerMessage_Deflate.Deactivate();
  FExtensionNegotiated = false;
  if (Trim(aText).empty()) return;

  const auto items = Split(aText, ',');
  bool deflateFrameNamed = false;
  for (const auto item : items) {
    const auto params = Split(item, ';');
    if (PerMessage_Deflate.Enabled && SameTextNoCase(params[0], PerMessage_Deflate.GetName())) {
      PerMessage_Deflate.DecodeExtension(params);
      break;
    }
    if (SameTextNoCase(params[0], DeflateFrame.GetName())) deflateFrameNamed = true;
  }
  if (!PerMessage_Deflate.Active() && DeflateFrame.Enabled && deflateFrameNamed)
    DeflateFrame.DecodeExtension();

  if (auto* ext = ActiveExtension()) {
    ext->Inflater()->SetMaxMessageSize(FMaxMessageSize);
    FExtensionNegotiated = true;
  }
}

void TzelWSExtensions::EncodeHeader(std::uint8_t& aByte) const noexcept {
  if (Compression()) aByte |= kRsvCompressed;
}

void TzelWSExtensions::DecodeHeader(std::uint8_t aByte) noexcept {
  PerMessage_Deflate.DecodeHeader(aByte);
  DeflateFrame.DecodeHeader(aByte);
}

void TzelWSExtensions::WriteStream(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut, bool aLast) {
  auto* ext = ActiveExtension();
  if (!ext) throw EzelWSException(TzelWSError::wsCompressFailed);
  ext->Deflater()->Compress(aData, aSize, aOut, aLast);
}

TzelWSError TzelWSExtensions::ReadStream(const std::uint8_t* aData, std::size_t aSize, TBytes& aOut) {
  auto* ext = ActiveExtension();
  if (!ext) return TzelWSError::wsInflateFailed;
  return ext->Inflater()->Inflate(aData, aSize, aOut);
}

TzelWSError TzelWSExtensions::FinishReadStream(TBytes& aOut) {
  auto* ext = ActiveExtension();
  if (!ext) return TzelWSError::wsInflateFailed;
  return ext->Inflater()->Finish(aOut);
}

void TzelWSExtensions::SetMaxMessageSize(std::uint64_t aMax) noexcept {
  FMaxMessageSize = aMax;
  if (auto* ext = ActiveExtension()) ext->Inflater()->SetMaxMessageSize(aMax);
}

}  // namespace zel

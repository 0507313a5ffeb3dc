// Fuzz target for the Kraken WebSocket message handling: the book message
// reader and keeper, and the spot and Futures components' classification of
// received texts (events raised with whatever the message holds).
//
// Properties: nothing crashes or hangs; a message the reader accepts has
// plain decimal prices and volumes and a "book" channel; after applying it
// each side of the book is strictly ordered (asks up, bids down) and no
// longer than the depth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel/services/zelKrakenWS.h"
#include "zel/services/zelKrakenWSBook.h"

namespace {

class TSpot : public zel::TzelWSAPI_Kraken {
 public:
  TSpot() {
    SetNotifyEvents(zel::neNoSync);
    BookKeeping = true;
  }
  void Receive(std::string_view aText) { FireMessage(nullptr, aText); }
};

class TFutures : public zel::TzelWSAPI_Kraken_Futures {
 public:
  TFutures() {
    SetNotifyEvents(zel::neNoSync);
    Kraken().ApiKey = "key";
  }
  void Receive(std::string_view aText) { FireMessage(nullptr, aText); }
};

bool Decimal(std::string_view aText) {
  if (aText.empty()) return false;
  for (char c : aText)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);

  zel::TzelKrakenBookMessage message;
  if (zel::ParseKrakenBookMessage(input, message)) {
    if (message.ChannelName.substr(0, 4) != "book") std::abort();
    for (const auto* side : {&message.Asks, &message.Bids})
      for (const auto& level : *side)
        if (!Decimal(level.Price) || !Decimal(level.Volume)) std::abort();
    zel::TzelKrakenBook book(3);
    for (int round = 0; round < 2; ++round) {
      (void)book.Apply(message);
      if (book.Asks().size() > 3 || book.Bids().size() > 3) std::abort();
      for (std::size_t i = 1; i < book.Asks().size(); ++i)
        if (!(book.Asks()[i - 1].Key < book.Asks()[i].Key)) std::abort();
      for (std::size_t i = 1; i < book.Bids().size(); ++i)
        if (!(book.Bids()[i - 1].Key > book.Bids()[i].Key)) std::abort();
      (void)book.Checksum();
    }
  }

  TSpot spot;
  spot.Receive(input);
  // A snapshot first, so that an update in the input meets a book.
  spot.Receive(R"([1,{"as":[["1.0","1.0","1"]],"bs":[["0.5","1.0","1"]]},"book-10","XBT/USD"])");
  spot.Receive(input);
  TFutures futures;
  futures.Receive(input);
  return 0;
}

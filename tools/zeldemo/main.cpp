// zeldemo: a console tour of the library. Each section is one function in
// kSections; add a function there to show another part of the library.

#include <cstdio>
#include <exception>
#include <string>

#include "zel/base/zelHelpers.h"

namespace {

using namespace zel;

void Line(const std::string& label, const std::string& value) {
  std::printf("  %-26s %s\n", label.c_str(), value.c_str());
}

void ShowEncoding() {
  std::printf("Encoding\n");
  Line("Base64(\"zelWebSockets\")", EncodeBase64(std::string_view("zelWebSockets")));
  Line("SHA-256(\"abc\")", BytesToHex(GetSHA256Text("abc")));
  Line("EncodeURL(\"a b/U+20AC\")", EncodeURL("a b/\xE2\x82\xAC"));
  Line("NewGUIDText()", NewGUIDText());
}

void ShowKrakenSignature() {
  // Kraken's published spot REST example: API-Sign = Base64(HMAC-SHA512(
  // key = Base64-decoded secret, message = path + SHA-256(nonce + POST data))).
  std::printf("Kraken REST signature\n");
  const TBytes secret = DecodeBase64Bytes(
      "kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==");
  const std::string nonce = "1616492376594";
  const std::string postData =
      "nonce=" + nonce + "&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
  TBytes message = TextToUTF8Bytes("/0/private/AddOrder");
  AppendBytes(GetSHA256Text(nonce + postData), message);
  Line("API-Sign", GetHMACSHA512(message, secret, true));
}

void ShowURL() {
  std::printf("ParseURL\n");
  const char* url = "wss://ws-auth.kraken.com:443/v2?token=abc";
  const TzelURL parts = ParseURL(url);
  Line("URL", url);
  Line("Protocol", parts.Protocol);
  Line("Host", parts.Host);
  Line("Port", parts.Port);
  Line("Path", parts.Path);
  Line("Params", parts.Params);
}

void (*const kSections[])() = {ShowEncoding, ShowKrakenSignature, ShowURL};

}  // namespace

int main() {
  try {
    std::printf("zelWebSockets %s\n\n", zel::ZEL_VERSION);
    for (auto* section : kSections) {
      section();
      std::printf("\n");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeldemo: %s\n", e.what());
    return 1;
  }
}

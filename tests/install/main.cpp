// A program that uses the installed package the way an application would:
// find_package(zelWebSockets), the zel:: targets and "zel/..." headers only.
// Exits 0 when every result is the expected one, and names the first that is
// not.
#include <cstdio>
#include <string>

#include "zel/base/zelEncoding.h"
#include "zel/base/zelJSON.h"
#include "zel/core/zelWSFrameWriter.h"
#include "zel/core/zelWSHandshake.h"
#include "zel/core/zelWebSocketClient.h"

namespace {

int failures = 0;

void Expect(bool aOk, const char* aWhat) {
  if (!aOk) {
    std::fprintf(stderr, "installed package: wrong %s\n", aWhat);
    ++failures;
  }
}

}  // namespace

int main() {
  // base: the JSON model keeps scalars as text; Base64 through the package.
  auto doc = zel::CreateJSONDocument();
  doc->Read(R"({"event":"heartbeat","channelID":42})");
  auto event = doc->GetNode("event");
  auto channel = doc->GetNode("channelID");
  Expect(event && zel::JSONValueToText(event->GetValue()) == "heartbeat", "JSON text member");
  Expect(channel && zel::JSONValueToText(channel->GetValue()) == "42", "JSON number member");
  Expect(zel::EncodeBase64(zel::TextToUTF8Bytes("zel")) == "emVs", "Base64 encoding");

  // core: the RFC 6455 accept key (SHA-1 through OpenSSL) of the RFC's sample.
  Expect(zel::GetAcceptKey("dGhlIHNhbXBsZSBub25jZQ==") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "accept key");

  // core: an unmasked close frame, byte for byte.
  zel::TzelWSFrameWriter writer(nullptr, false);
  zel::TBytes frame;
  writer.AppendClose(frame, 1000, "ok");
  Expect(frame == zel::TBytes{0x88, 0x04, 0x03, 0xE8, 'o', 'k'}, "close frame");

  // core and transport: a client (never connected) reads its URL.
  zel::TzelWebSocketClient client;
  client.SetURL("wss://127.0.0.1/stream?x=1");
  Expect(client.Host == "127.0.0.1" && client.Port == 443 && client.TLS, "client URL");

  if (failures == 0) std::puts("installed package: ok");
  return failures == 0 ? 0 : 1;
}

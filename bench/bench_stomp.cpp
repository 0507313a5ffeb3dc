// STOMP frame codec throughput: building SEND frames and reading MESSAGE
// frames shaped as RabbitMQ sends them (with content-length), for 64 B and
// 16 KiB bodies, and a message of many small frames with escaped headers.
#include <benchmark/benchmark.h>

#include <string>

#include "zel/protocols/zelSTOMP.h"

namespace {

using namespace zel;

// Fills the body with the alphabet repeated, so a size of 30 gives 'a' through 'z' followed by
// "abcd".
std::string Body(std::size_t aSize) {
  std::string p(aSize, 'a');
  for (std::size_t i = 0; i < aSize; ++i) p[i] = static_cast<char>('a' + i % 26);
  return p;
}

void Negotiate(TzelSTOMP& aStomp) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the literal's full length, so the '\0' that ends the frame
  // and the '\n' after it stay in; a plain char pointer would stop at the '\0'.
  aStomp.Read("CONNECTED\nversion:1.2\nserver:RabbitMQ/3.10.8\nheart-beat:0,0\n\n\0\n"s);
}

void BM_WriteSend(benchmark::State& state) {
  const std::string body = Body(static_cast<std::size_t>(state.range(0)));
  TzelSTOMP s;
  Negotiate(s);
  for (auto _ : state) {
    std::string frame = s.Send("/queue/bench", body, "text/plain");
    benchmark::DoNotOptimize(frame.data());
  }
  // Bytes here count only the body, not the command and headers that Send adds around it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

std::string Message(const std::string& aBody) {
  // The content-length header is set to the body's exact size.
  std::string m =
      "MESSAGE\nsubscription:20261213083833123-1\ndestination:/queue/bench\n"
      "message-id:T_20261213083833123-1@@session-Y8mDRyDW2a3lC2hsPM2LFQ@@1\nredelivered:false\n"
      "content-type:text/plain\ncontent-length:" +
      std::to_string(aBody.size()) + "\n\n" + aBody;
  m.push_back('\0');
  m.push_back('\n');
  return m;
}

void BM_ReadMessage(benchmark::State& state) {
  const std::string text = Message(Body(static_cast<std::size_t>(state.range(0))));
  TzelSTOMPFrame frame;
  for (auto _ : state) {
    // A new reader is made for each iteration, so every pass parses the whole text from its start.
    TzelSTOMPReader reader(text, ses12);
    while (reader.Next(frame)) benchmark::DoNotOptimize(frame.Body.data());
  }
  // Unlike BM_WriteSend, bytes count the whole frame text, headers and terminators included.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One WebSocket message holding 32 small frames with escaped header values.
void BM_ReadBatchEscaped(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 32; ++i) {
    text +=
        "\nMESSAGE\nsubscription:s-1\ndestination:/exchange/amq.topic/a\\cb\nx-note:line\\none\\ctwo\\\\\n"
        "content-length:8\n\npayload";
    // "payload" is 7 bytes and the digit from i % 10 makes 8, which matches content-length:8.
    text += std::to_string(i % 10);
    text.push_back('\0');
  }
  TzelSTOMPFrame frame;
  for (auto _ : state) {
    TzelSTOMPReader reader(text, ses12);
    while (reader.Next(frame)) benchmark::DoNotOptimize(frame.Headers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Each iteration reads 32 frames, so items are counted per frame, not per message.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 32));
}

}  // namespace

// Each Arg becomes state.range(0), the body size in bytes: 64 and 16384.
BENCHMARK(BM_WriteSend)->Arg(64)->Arg(16384);
BENCHMARK(BM_ReadMessage)->Arg(64)->Arg(16384);
BENCHMARK(BM_ReadBatchEscaped);
BENCHMARK_MAIN();

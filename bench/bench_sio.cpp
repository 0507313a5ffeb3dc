// Socket.IO throughput: the Socket.IO component (TzelWSAPI_SocketIO) and
// socket.io-client on Node, against the same socket.io server in the same
// run (tools/peers/sio_server.js: it echoes events and answers acks).
//
//   emit      fire-and-forget events; a batch is done when the server's
//             echo of every event came back
//   ackseq    acknowledged round trips one at a time (ours: EmitAndWait)
//   ackcb     ours only: one at a time, through Emit's ack callback
//   ackwin    acknowledged emits with kWindow outstanding
//
// 64 B and 1 KiB string arguments. Every benchmark is one connection kept for
// the whole run (one for ours, one in a Node child running bench/sio_bench.js);
// an iteration is one batch, timed by hand. Repetitions of both clients are
// interleaved (several rounds, random order) and the medians compared in a
// table printed after Google Benchmark's own, with the client's CPU time per
// message (getrusage for this process, process.cpuUsage() for Node's).
//
//   PEERS_DIR=... bench_sio [--sio-port=N] [--node-modules=DIR] [--clients=zel,node]
//                           [benchmark flags]
//
// The server's port is SIO_PORT of $PEERS_DIR/peers.env (PEERS_DIR defaults
// to <repo>/build/peers) unless --sio-port gives it; when nothing listens
// there the program starts sio_server.js itself on that port (13000 when
// neither names one) and ends it on exit. DIR holds socket.io and
// socket.io-client (tools/peers.sh install puts them in
// $PEERS_DIR/node/node_modules).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelSocketIO.h"
#include "zelLiveBench.h"

namespace {

using namespace zel;
using namespace zel::bench;

constexpr int kEmitBatch = 5000;
constexpr int kAckSeqBatch = 300;
constexpr int kAckWinBatch = 5000;
constexpr int kWindow = 32;
constexpr int kWaitMs = 60000;
// Events sent when a session starts, before anything is timed (Node's JIT).
constexpr int kWarmUp = 500;
const int kSizes[] = {64, 1024};

TLiveRun gRun;

std::string Arguments(int aSize) { return "[\"" + std::string(static_cast<std::size_t>(aSize), 'x') + "\"]"; }

// --- Ours: one session for the whole run ---

class TZelSession {
 public:
  TZelSession() {
    FClient.SetNotifyEvents(neNoSync);
    FClient.Host = "127.0.0.1";
    FClient.Port = gRun.Port;
    FClient.OnException = [](TzelWSConnection*, const std::exception& e) {
      std::fprintf(stderr, "bench_sio: %s\n", e.what());
    };
    FClient.OnError = [](TzelWSConnection*, const std::string& aText) {
      std::fprintf(stderr, "bench_sio: %s\n", aText.c_str());
    };
    FSIO.OnSocketIOConnect = [this](TzelWS_API_SocketIO&, const std::string&, const std::string&) {
      std::lock_guard<std::mutex> g(FLock);
      FJoined = true;
      FChanged.notify_all();
    };
    FSIO.OnSocketIOEvent = [this](TzelWS_API_SocketIO&, const std::string&, const std::string& aEvent,
                                  const std::string&, std::int64_t) {
      if (aEvent != "bench") return;
      std::lock_guard<std::mutex> g(FLock);
      ++FEchoes;
      FChanged.notify_all();
    };
    FSIO.SetClient(&FClient);
    FClient.SetActive(true);
    std::unique_lock<std::mutex> g(FLock);
    if (!FChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [this] { return FJoined; }))
      throw std::runtime_error("our client did not join the namespace");
    g.unlock();
    Emit(64, kWarmUp);
  }
  ~TZelSession() {
    FClient.SetActive(false);
    FSIO.SetClient(nullptr);
  }

  TBatch Emit(int aSize, int aCount) {
    const std::string args = Arguments(aSize);
    {
      std::lock_guard<std::mutex> g(FLock);
      FEchoes = 0;
    }
    return Measure([&] {
      for (int i = 0; i < aCount; ++i)
        if (!FSIO.Emit("bench", args)) throw std::runtime_error("Emit failed");
      std::unique_lock<std::mutex> g(FLock);
      FChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return FEchoes >= aCount; });
      return static_cast<int>(FEchoes);
    });
  }

  TBatch AckSequential(int aSize, int aCount) {
    const std::string args = Arguments(aSize);
    return Measure([&] {
      std::string reply;
      int done = 0;
      for (int i = 0; i < aCount; ++i)
        if (FSIO.EmitAndWait("bench", args, kWaitMs, reply)) ++done;
      return done;
    });
  }

  TBatch AckCallback(int aSize, int aCount) {
    const std::string args = Arguments(aSize);
    return Measure([&] {
      int done = 0;
      for (int i = 0; i < aCount; ++i) {
        bool acked = false;
        FSIO.Emit("bench", args, [&](const std::string&) {
          std::lock_guard<std::mutex> g(FLock);
          acked = true;
          FChanged.notify_all();
        });
        std::unique_lock<std::mutex> g(FLock);
        if (!FChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return acked; })) LostAck();
        ++done;
      }
      return done;
    });
  }

  // As socket.io-client does it: each ack's handler (on the read thread)
  // sends the next event.
  TBatch AckWindow(int aSize, int aCount, int aWindow) {
    const std::string args = Arguments(aSize);
    return Measure([&] {
      int sent = std::min(aWindow, aCount), acked = 0;  // guarded by FLock
      TzelWSAPI_SocketIO::TAckHandler onAck;
      onAck = [&](const std::string&) {
        bool more = false;
        {
          std::lock_guard<std::mutex> g(FLock);
          ++acked;
          if (sent < aCount) {
            ++sent;
            more = true;
          }
          if (acked == aCount) FChanged.notify_all();
        }
        if (more) FSIO.Emit("bench", args, onAck);
      };
      for (int i = 0; i < std::min(aWindow, aCount); ++i) FSIO.Emit("bench", args, onAck);
      std::unique_lock<std::mutex> g(FLock);
      if (!FChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return acked >= aCount; }))
        LostAck();
      return acked;
    });
  }

 private:
  // An ack that never came: its handler still refers to the batch's locals,
  // so the run cannot go on.
  [[noreturn]] static void LostAck() {
    std::fprintf(stderr, "bench_sio: an ack did not come within %d ms\n", kWaitMs);
    std::_Exit(1);
  }

  TzelWebSocketClient FClient;
  TzelWSAPI_SocketIO FSIO;
  // Guards FJoined and FEchoes (and the batches' own counters).
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FJoined = false;
  int FEchoes = 0;
};

TLazy<TZelSession> Zel;

void Register() {
  for (int size : kSizes) {
    const std::string s = "/" + std::to_string(size), z = " " + std::to_string(size) + " ";
    if (gRun.Ours()) {
      AddBatches(gRun, "emit/zel" + s, kEmitBatch, [size] { return Zel().Emit(size, kEmitBatch); });
      AddBatches(gRun, "ackseq/zel" + s, kAckSeqBatch,
                 [size] { return Zel().AckSequential(size, kAckSeqBatch); });
      AddBatches(gRun, "ackcb/zel" + s, kAckSeqBatch,
                 [size] { return Zel().AckCallback(size, kAckSeqBatch); });
      AddBatches(gRun, "ackwin/zel" + s, kAckWinBatch,
                 [size] { return Zel().AckWindow(size, kAckWinBatch, kWindow); });
    }
    if (gRun.Node()) {
      AddBatches(gRun, "emit/node" + s, kEmitBatch,
                 [z] { return gRun.NodeClient().Run("emit" + z + std::to_string(kEmitBatch)); });
      AddBatches(gRun, "ackseq/node" + s, kAckSeqBatch,
                 [z] { return gRun.NodeClient().Run("ackseq" + z + std::to_string(kAckSeqBatch)); });
      AddBatches(gRun, "ackwin/node" + s, kAckWinBatch, [z] {
        return gRun.NodeClient().Run("ackwin" + z + std::to_string(kAckWinBatch) + " " +
                                     std::to_string(kWindow));
      });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const TLiveSetup setup{
      .Program = "bench_sio",
      .PortFlag = "--sio-port=",
      .PortName = "SIO_PORT",
      .DefaultPort = 13000,
      .Repetitions = 9,
      .Script = "sio_server.js",
      .PidName = "sio",
      .ServerRole = "server",
      .CPUCounter = "cpu_us_per_msg",
      .NodeScript = std::string(ZEL_BENCH_SIO_DIR) + "/sio_bench.js",
      .NodeHint = "socket.io-client",
      .NodeWarmUp = "emit 64 " + std::to_string(kWarmUp),
      .TableTitle = "\nSocket.IO, messages per second (medians); ratio = zel / socket.io-client\n",
      .TitleWidth = 20,
      .OursRate = "zel msg/s",
      .NodeRate = "node msg/s",
      .Rows =
          {
              {"emit (echoed)", "emit/zel", "emit/node"},
              {"ack, sequential", "ackseq/zel", "ackseq/node"},
              {"ack, seq. callback", "ackcb/zel", "ackseq/node"},
              {"ack, window 32", "ackwin/zel", "ackwin/node"},
          },
      .Sizes = {std::begin(kSizes), std::end(kSizes)},
      .TableNote =
          "(cpu us: the client process's user + system CPU time per message; \"seq. callback\" is Emit "
          "with\n an ack callback, compared with socket.io-client's sequential acks; srv busy: the server "
          "process's CPU\n time over the wall time, near 100% the server is the bottleneck)\n",
  };
  return RunLive(argc, argv, setup, gRun, Register, [] { Zel.Reset(); });
}

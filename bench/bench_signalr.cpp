// SignalR hub invocations: the hub component (TzelWS_API_SignalRCore) and
// @microsoft/signalr on Node, against the same test hub in the same run
// (tools/peers/signalr_server.js, hub /hub: Echo answers its argument,
// Invocations the number of invocations the connection sent before it).
//
//   seq     invoke-and-wait round trips, one at a time (ours: InvokeAndWait)
//   win     invocations with kWindow outstanding; each completion sends the
//           next one (ours: Invoke with an id, OnSignalRCoreCompletion)
//   oneway  invocations without id (no answer); a batch ends with an
//           invoke-and-wait of Invocations, which must count all of them
//
// 64 B and 1 KiB text arguments. Every benchmark is one connection kept for
// the whole run (one for ours, one in a Node child running
// bench/signalr_bench.js); an iteration is one batch, timed by hand.
// Repetitions of both clients are interleaved (several rounds, random order)
// and the medians compared in a table printed after Google Benchmark's own,
// with the client's CPU time per invocation (getrusage for this process,
// process.cpuUsage() for Node's).
//
//   PEERS_DIR=... bench_signalr [--port=N] [--node-modules=DIR] [--clients=zel,node]
//                               [benchmark flags]
//
// The hub's port is SIGNALR_PORT of $PEERS_DIR/peers.env (PEERS_DIR defaults
// to <repo>/build/peers) unless --port gives it; when nothing listens there
// the program starts signalr_server.js itself on that port (15100 when
// neither names one) and ends it on exit. DIR holds ws and @microsoft/signalr
// (tools/peers.sh install puts them in $PEERS_DIR/node/node_modules).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelSignalRCore.h"
#include "zelLiveBench.h"

namespace {

using namespace zel;
using namespace zel::bench;

constexpr int kSeqBatch = 1000;
constexpr int kWinBatch = 10000;
constexpr int kOneWayBatch = 20000;
constexpr int kWindow = 32;
constexpr int kWaitMs = 60000;
// Invocations made when a session starts, before anything is timed (Node's JIT).
constexpr int kWarmUp = 500;
const int kSizes[] = {64, 1024};

TLiveRun gRun;

// --- Ours: one session for the whole run ---

class TZelSession {
 public:
  TZelSession() {
    FClient.SetNotifyEvents(neNoSync);
    FClient.Host = "127.0.0.1";
    FClient.Port = gRun.Port;
    FHub.SignalRCore.Hub = "/hub";
    FHub.OnSignalRCoreConnect = [this](TzelWS_API_SignalRCore&, const TSignalRCore_Connect&) {
      std::lock_guard<std::mutex> g(FLock);
      FConnected = true;
      FChanged.notify_all();
    };
    FHub.OnSignalRCoreError = [](TzelWS_API_SignalRCore&, const TSignalRCore_Error& e) {
      std::fprintf(stderr, "bench_signalr: %s\n", e.Error.c_str());
    };
    FHub.OnSignalRCoreCompletion = [this](TzelWS_API_SignalRCore&, const TSignalRCore_Completion& e) {
      if (FOnCompletion) FOnCompletion(e);
    };
    FHub.SetClient(&FClient);
    FClient.SetActive(true);
    std::unique_lock<std::mutex> g(FLock);
    if (!FChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [this] { return FConnected; }))
      throw std::runtime_error("our client did not connect to the hub");
    g.unlock();
    Sequential(64, kWarmUp);
  }
  ~TZelSession() {
    FClient.SetActive(false);
    FHub.SetClient(nullptr);
  }

  TBatch Sequential(int aSize, int aCount) {
    const TzelSignalRArguments args{std::string(static_cast<std::size_t>(aSize), 'x')};
    return Measure([&] {
      TSignalRCore_Completion c;
      int done = 0;
      for (int i = 0; i < aCount; ++i)
        if (FHub.InvokeAndWait("Echo", args, kWaitMs, c) &&
            c.Result.size() == static_cast<std::size_t>(aSize))
          ++done;
      return done;
    });
  }

  // As the official client does it: each completion's handler (on the read
  // thread) sends the next invocation.
  TBatch Window(int aSize, int aCount, int aWindow) {
    const TzelSignalRArguments args{std::string(static_cast<std::size_t>(aSize), 'x')};
    return Measure([&] {
      int sent = std::min(aWindow, aCount), answered = 0, done = 0;  // guarded by FLock
      FOnCompletion = [&](const TSignalRCore_Completion& e) {
        bool more = false;
        {
          std::lock_guard<std::mutex> g(FLock);
          ++answered;
          if (e.Error.empty() && e.Result.size() == static_cast<std::size_t>(aSize)) ++done;
          if (sent < aCount) {
            ++sent;
            more = true;
          }
          if (answered == aCount) FChanged.notify_all();
        }
        if (more) FHub.Invoke("Echo", args, FHub.NewInvocationId());
      };
      for (int i = 0; i < std::min(aWindow, aCount); ++i) FHub.Invoke("Echo", args, FHub.NewInvocationId());
      std::unique_lock<std::mutex> g(FLock);
      if (!FChanged.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return answered >= aCount; }))
        LostCompletion();
      FOnCompletion = nullptr;
      return done;
    });
  }

  TBatch OneWay(int aSize, int aCount) {
    const TzelSignalRArguments args{std::string(static_cast<std::size_t>(aSize), 'x')};
    const int before = Invocations();
    return Measure([&] {
      for (int i = 0; i < aCount; ++i) FHub.Invoke("Echo", args);
      return Invocations() - before - 1;
    });
  }

 private:
  // The hub's count of this connection's earlier invocations; -1 on failure.
  int Invocations() {
    TSignalRCore_Completion c;
    if (!FHub.InvokeAndWait("Invocations", {}, kWaitMs, c)) return -1;
    return std::atoi(c.Result.c_str());
  }

  // A completion that never came: the handler still refers to the batch's
  // locals, so the run cannot go on.
  [[noreturn]] static void LostCompletion() {
    std::fprintf(stderr, "bench_signalr: a completion did not come within %d ms\n", kWaitMs);
    std::_Exit(1);
  }

  TzelWebSocketClient FClient;
  TzelWS_API_SignalRCore FHub;  // after the client: detaches first
  // Guards FConnected (and the batches' own counters).
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FConnected = false;
  // Set only while no invocation with an id is outstanding.
  std::function<void(const TSignalRCore_Completion&)> FOnCompletion;
};

TLazy<TZelSession> Zel;

void Register() {
  for (int size : kSizes) {
    const std::string s = "/" + std::to_string(size), z = " " + std::to_string(size) + " ";
    if (gRun.Ours()) {
      AddBatches(gRun, "seq/zel" + s, kSeqBatch, [size] { return Zel().Sequential(size, kSeqBatch); });
      AddBatches(gRun, "win/zel" + s, kWinBatch, [size] { return Zel().Window(size, kWinBatch, kWindow); });
      AddBatches(gRun, "oneway/zel" + s, kOneWayBatch, [size] { return Zel().OneWay(size, kOneWayBatch); });
    }
    if (gRun.Node()) {
      AddBatches(gRun, "seq/node" + s, kSeqBatch,
                 [z] { return gRun.NodeClient().Run("seq" + z + std::to_string(kSeqBatch)); });
      AddBatches(gRun, "win/node" + s, kWinBatch, [z] {
        return gRun.NodeClient().Run("win" + z + std::to_string(kWinBatch) + " " + std::to_string(kWindow));
      });
      AddBatches(gRun, "oneway/node" + s, kOneWayBatch,
                 [z] { return gRun.NodeClient().Run("oneway" + z + std::to_string(kOneWayBatch)); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const TLiveSetup setup{
      .Program = "bench_signalr",
      .PortFlag = "--port=",
      .PortName = "SIGNALR_PORT",
      .DefaultPort = 15100,
      .Repetitions = 7,
      .Script = "signalr_server.js",
      .PidName = "signalr",
      .ServerRole = "hub",
      .CPUCounter = "cpu_us_per_call",
      .NodeScript = std::string(ZEL_BENCH_SIGNALR_DIR) + "/signalr_bench.js",
      .NodeHint = "@microsoft/signalr",
      .NodeWarmUp = "seq 64 " + std::to_string(kWarmUp),
      .TableTitle = "\nSignalR hub, invocations per second (medians); ratio = zel / @microsoft/signalr\n",
      .TitleWidth = 22,
      .OursRate = "zel call/s",
      .NodeRate = "node call/s",
      .Rows =
          {
              {"invoke-and-wait, seq.", "seq/zel", "seq/node"},
              {"invoke, window 32", "win/zel", "win/node"},
              {"one-way invocations", "oneway/zel", "oneway/node"},
          },
      .Sizes = {std::begin(kSizes), std::end(kSizes)},
      .TableNote =
          "(cpu us: the client process's user + system CPU time per invocation; one-way: the batch ends\n"
          " with an invoke-and-wait whose answer counts the batch; srv busy: the server process's CPU time\n"
          " over the wall time, near 100% the server is the bottleneck)\n",
  };
  return RunLive(argc, argv, setup, gRun, Register, [] { Zel.Reset(); });
}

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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zel/core/zelWebSocketClient.h"
#include "zel/services/zelSignalRCore.h"

namespace {

using namespace zel;
using TClock = std::chrono::steady_clock;

constexpr int kSeqBatch = 1000;
constexpr int kWinBatch = 10000;
constexpr int kOneWayBatch = 20000;
constexpr int kWindow = 32;
constexpr int kWaitMs = 60000;
// Invocations made when a session starts, before anything is timed (Node's JIT).
constexpr int kWarmUp = 500;
const int kSizes[] = {64, 1024};

int gPort = 0;
std::string gNodeModules;
std::string gClients = "zel,node";
pid_t gServerPid = -1;
// The server process whose CPU time is read (ours, or the peers' one).
pid_t gServerCPUPid = -1;

bool PortOpen(int aPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(aPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int PortFromEnvFile(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SIGNALR_PORT=", 0) == 0) return std::atoi(line.c_str() + 13);
  return 0;
}

// Starts signalr_server.js on gPort (plain listener only) and waits for it.
void StartServer() {
  const std::string script = std::string(ZEL_SOURCE_DIR) + "/tools/peers/signalr_server.js";
  const std::string port = std::to_string(gPort);
  gServerPid = fork();
  if (gServerPid < 0) throw std::runtime_error("fork failed");
  if (gServerPid == 0) {
    setenv("NODE_PATH", gNodeModules.c_str(), 1);
    execlp("node", "node", script.c_str(), "--host", "127.0.0.1", "--port", port.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !PortOpen(gPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!PortOpen(gPort)) throw std::runtime_error("signalr_server.js did not listen on " + port);
  std::fprintf(stderr, "bench_signalr: started signalr_server.js on 127.0.0.1:%d\n", gPort);
}

void StopServer() {
  if (gServerPid <= 0) return;
  kill(gServerPid, SIGTERM);
  waitpid(gServerPid, nullptr, 0);
  gServerPid = -1;
}

// User + system CPU seconds of process aPid from /proc; 0 when unknown.
double OtherProcessCPUSeconds(pid_t aPid) {
  if (aPid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One batch's figures.
struct TBatch {
  double Seconds = 0;
  double CPUSeconds = 0;
  int Done = 0;
};

// --- Ours: one session for the whole run ---

class TZelSession {
 public:
  TZelSession() {
    FClient.SetNotifyEvents(neNoSync);
    FClient.Host = "127.0.0.1";
    FClient.Port = gPort;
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

  template <class TRun>
  static TBatch Measure(TRun aRun) {
    TBatch b;
    const double cpu0 = ProcessCPUSeconds();
    const auto t0 = TClock::now();
    b.Done = aRun();
    b.Seconds = std::chrono::duration<double>(TClock::now() - t0).count();
    b.CPUSeconds = ProcessCPUSeconds() - cpu0;
    return b;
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

// --- @microsoft/signalr: bench/signalr_bench.js in a child process ---

class TNodeSession {
 public:
  TNodeSession() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = std::string(ZEL_BENCH_SIGNALR_DIR) + "/signalr_bench.js";
    const std::string port = std::to_string(gPort);
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      setenv("NODE_PATH", gNodeModules.c_str(), 1);
      execlp("node", "node", script.c_str(), port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FIn = fdopen(in[1], "w");
    FOut = fdopen(out[0], "r");
    if (ReadLine() != "ready")
      throw std::runtime_error("signalr_bench.js did not connect (is @microsoft/signalr in " + gNodeModules +
                               "?)");
    Run("seq 64 " + std::to_string(kWarmUp));
  }
  ~TNodeSession() {
    if (FIn) {
      std::fputs("quit\n", FIn);
      std::fclose(FIn);
    }
    if (FOut) std::fclose(FOut);
    if (FPid > 0) waitpid(FPid, nullptr, 0);
  }

  TBatch Run(const std::string& aCommand) {
    std::fputs((aCommand + "\n").c_str(), FIn);
    std::fflush(FIn);
    TBatch b;
    if (std::sscanf(ReadLine().c_str(), "%lf %lf %d", &b.Seconds, &b.CPUSeconds, &b.Done) != 3)
      throw std::runtime_error("signalr_bench.js: no result for " + aCommand);
    return b;
  }

 private:
  std::string ReadLine() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, FOut)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  pid_t FPid = -1;
  std::FILE* FIn = nullptr;
  std::FILE* FOut = nullptr;
};

std::unique_ptr<TZelSession> gZel;
std::unique_ptr<TNodeSession> gNode;

TZelSession& Zel() {
  if (!gZel) gZel = std::make_unique<TZelSession>();
  return *gZel;
}
TNodeSession& Node() {
  if (!gNode) gNode = std::make_unique<TNodeSession>();
  return *gNode;
}

template <class TRun>
void RunBatches(benchmark::State& aState, int aCount, TRun aRun) {
  double cpu = 0, server = 0, seconds = 0;
  std::int64_t done = 0;
  try {
    for (auto _ : aState) {
      const double server0 = OtherProcessCPUSeconds(gServerCPUPid);
      const TBatch b = aRun();
      server += OtherProcessCPUSeconds(gServerCPUPid) - server0;
      seconds += b.Seconds;
      if (b.Done != aCount) {
        aState.SkipWithError(
            ("only " + std::to_string(b.Done) + " of " + std::to_string(aCount) + " completed").c_str());
        return;
      }
      aState.SetIterationTime(b.Seconds);
      cpu += b.CPUSeconds;
      done += b.Done;
    }
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
    return;
  }
  aState.SetItemsProcessed(done);
  aState.counters["cpu_us_per_call"] = done ? cpu * 1e6 / static_cast<double>(done) : 0;
  // The server's CPU time over the wall time: near 1, the server is the
  // bottleneck (its clock ticks are coarse: 10 ms).
  aState.counters["server_busy"] = seconds > 0 ? server / seconds : 0;
}

// --- The table after the run ---

struct TFigures {
  double PerSecond = 0;
  double CPUMicros = 0;
  double ServerBusy = 0;
};

class TSignalRReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const auto& run : aRuns) {
      const std::string name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (!median && (run.run_type != Run::RT_Iteration || FFromMedian[name])))
        continue;
      const auto rate = run.counters.find("items_per_second");
      const auto cpu = run.counters.find("cpu_us_per_call");
      const auto busy = run.counters.find("server_busy");
      if (rate == run.counters.end() || cpu == run.counters.end() || busy == run.counters.end()) continue;
      FFigures[name] = {rate->second.value, cpu->second.value, busy->second.value};
      if (median) FFromMedian[name] = true;
    }
    ConsoleReporter::ReportRuns(aRuns);
  }

  const TFigures* Find(const std::string& aName) const {
    const auto it = FFigures.find(aName);
    return it == FFigures.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, TFigures> FFigures;
  std::map<std::string, bool> FFromMedian;
};

void PrintTable(const TSignalRReporter& aReporter) {
  const std::pair<const char*, const char*> rows[] = {
      {"invoke-and-wait, seq.", "seq"},
      {"invoke, window 32", "win"},
      {"one-way invocations", "oneway"},
  };
  std::printf("\nSignalR hub, invocations per second (medians); ratio = zel / @microsoft/signalr\n");
  std::printf("%-22s %6s %11s %11s %6s %11s %11s %9s %9s\n", "measure", "size", "zel call/s", "node call/s",
              "ratio", "zel cpu us", "node cpu us", "srv busy", "srv busy");
  std::printf("%-22s %6s %11s %11s %6s %11s %11s %9s %9s\n", "", "", "", "", "", "", "", "(zel)", "(node)");
  for (const auto& [title, name] : rows) {
    for (int size : kSizes) {
      const std::string suffix = "/" + std::to_string(size);
      const TFigures* ours = aReporter.Find(std::string(name) + "/zel" + suffix);
      const TFigures* node = aReporter.Find(std::string(name) + "/node" + suffix);
      if (!ours && !node) continue;
      auto rate = [](const TFigures* f) { return f ? f->PerSecond : 0.0; };
      auto cpu = [](const TFigures* f) { return f ? f->CPUMicros : 0.0; };
      auto busy = [](const TFigures* f) { return f ? f->ServerBusy * 100 : 0.0; };
      const double ratio = ours && node && node->PerSecond > 0 ? ours->PerSecond / node->PerSecond : 0;
      std::printf("%-22s %6d %11.0f %11.0f %6.2f %11.1f %11.1f %8.0f%% %8.0f%%\n", title, size, rate(ours),
                  rate(node), ratio, cpu(ours), cpu(node), busy(ours), busy(node));
    }
  }
  std::printf(
      "(cpu us: the client process's user + system CPU time per invocation; one-way: the batch ends\n"
      " with an invoke-and-wait whose answer counts the batch; srv busy: the server process's CPU time\n"
      " over the wall time, near 100%% the server is the bottleneck)\n");
}

void Register() {
  const bool zel = gClients.find("zel") != std::string::npos;
  const bool node = gClients.find("node") != std::string::npos;
  for (int size : kSizes) {
    const std::string s = "/" + std::to_string(size);
    auto add = [](const std::string& aName, auto aFn) {
      benchmark::RegisterBenchmark(aName.c_str(), aFn)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    };
    if (zel) {
      add("seq/zel" + s, [size](benchmark::State& st) {
        RunBatches(st, kSeqBatch, [&] { return Zel().Sequential(size, kSeqBatch); });
      });
      add("win/zel" + s, [size](benchmark::State& st) {
        RunBatches(st, kWinBatch, [&] { return Zel().Window(size, kWinBatch, kWindow); });
      });
      add("oneway/zel" + s, [size](benchmark::State& st) {
        RunBatches(st, kOneWayBatch, [&] { return Zel().OneWay(size, kOneWayBatch); });
      });
    }
    if (node) {
      const std::string z = " " + std::to_string(size) + " ";
      add("seq/node" + s, [z](benchmark::State& st) {
        RunBatches(st, kSeqBatch, [&] { return Node().Run("seq" + z + std::to_string(kSeqBatch)); });
      });
      add("win/node" + s, [z](benchmark::State& st) {
        RunBatches(st, kWinBatch, [&] {
          return Node().Run("win" + z + std::to_string(kWinBatch) + " " + std::to_string(kWindow));
        });
      });
      add("oneway/node" + s, [z](benchmark::State& st) {
        RunBatches(st, kOneWayBatch, [&] { return Node().Run("oneway" + z + std::to_string(kOneWayBatch)); });
      });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* peers = std::getenv("PEERS_DIR");
  const std::string peersDir =
      peers && *peers ? std::string(peers) : std::string(ZEL_SOURCE_DIR) + "/build/peers";
  gNodeModules = peersDir + "/node/node_modules";
  // Our flags are taken out; by default the repetitions of both clients are
  // interleaved and only their statistics shown.
  std::vector<char*> args{argv[0]};
  bool repetitions = false, interleaving = false;
  static char defaultRepetitions[] = "--benchmark_repetitions=7";
  static char defaultInterleaving[] = "--benchmark_enable_random_interleaving=true";
  static char defaultAggregates[] = "--benchmark_report_aggregates_only=true";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--port=", 0) == 0) {
      gPort = std::atoi(a.c_str() + 7);
    } else if (a.rfind("--node-modules=", 0) == 0) {
      gNodeModules = a.substr(15);
    } else if (a.rfind("--clients=", 0) == 0) {
      gClients = a.substr(10);
    } else if (a == "--help" || a == "-h") {
      std::printf(
          "usage: bench_signalr [--port=N] [--node-modules=DIR] [--clients=zel,node] [benchmark flags]\n");
      return 0;
    } else {
      repetitions = repetitions || a.rfind("--benchmark_repetitions", 0) == 0;
      interleaving = interleaving || a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
      args.push_back(argv[i]);
    }
  }
  if (!repetitions) {
    args.push_back(defaultRepetitions);
    args.push_back(defaultAggregates);
  }
  if (!interleaving) args.push_back(defaultInterleaving);
  if (gPort == 0) gPort = PortFromEnvFile(peersDir + "/peers.env");
  if (gPort == 0) gPort = 15100;
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  int status = 0;
  try {
    if (!PortOpen(gPort)) StartServer();
    gServerCPUPid = gServerPid;
    if (gServerCPUPid <= 0) {
      std::ifstream pidFile(peersDir + "/run/signalr-" + std::to_string(gPort) + ".pid");
      if (!(pidFile >> gServerCPUPid)) gServerCPUPid = -1;
    }
    std::fprintf(stderr, "bench_signalr: hub 127.0.0.1:%d, node modules %s\n", gPort, gNodeModules.c_str());
    Register();
    TSignalRReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                    : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintTable(reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_signalr: %s\n", e.what());
    status = 1;
  }
  gZel.reset();
  gNode.reset();
  StopServer();
  benchmark::Shutdown();
  return status;
}

// Pieces shared by the live benchmarks (a client of ours against a loopback
// peer, side by side with another client run as a child process): reading
// the peers' files, starting a server when none listens, CPU time of this
// and other processes, the child-process driver speaking one command and one
// result line at a time, Google Benchmark batches with their medians, and
// the small formatting of the tables printed after a run.
#pragma once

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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel/core/zelWebSocketClient.h"

namespace zel::bench {

using TClock = std::chrono::steady_clock;

// --- the peers ---

// $PEERS_DIR, or aDefault when it is unset or empty.
inline std::string PeersDir(const std::string& aDefault) {
  const char* dir = std::getenv("PEERS_DIR");
  return dir && *dir ? std::string(dir) : aDefault;
}

// The NAME=VALUE lines of aPath (tools/peers.sh write_env); empty when the
// file cannot be read.
inline std::map<std::string, std::string> ReadEnvFile(const std::string& aPath) {
  std::map<std::string, std::string> env;
  std::ifstream in(aPath);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// aPeersDir/peers.env; throws when it is missing.
inline std::map<std::string, std::string> ReadPeersEnv(const std::string& aPeersDir) {
  const std::string path = aPeersDir + "/peers.env";
  if (!std::ifstream(path)) throw std::runtime_error("no " + path + ": start the peers first");
  return ReadEnvFile(path);
}

// The port aName of aPath, 0 when the file or the name is missing.
inline int PortFromEnvFile(const std::string& aPath, const std::string& aName) {
  const auto env = ReadEnvFile(aPath);
  const auto it = env.find(aName);
  return it == env.end() ? 0 : std::atoi(it->second.c_str());
}

// The directory of the benchmarks' sources (the scripts sit beside them).
inline std::string BenchDir() {
  const std::string file = __FILE__;
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

// The repository's top directory.
inline std::string SourceDir() {
#ifdef ZEL_SOURCE_DIR
  return ZEL_SOURCE_DIR;
#else
  return BenchDir() + "/..";
#endif
}

// The process id in aPath, aMissing when it cannot be read.
inline pid_t PidFromFile(const std::string& aPath, pid_t aMissing = -1) {
  std::ifstream in(aPath);
  pid_t pid = 0;
  return in >> pid ? pid : aMissing;
}

// Whether something accepts connections on 127.0.0.1:aPort.
inline bool PortOpen(int aPort) {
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

// A Node peer server started by the benchmark (when none listens) and ended
// with it.
class TNodeServer {
 public:
  TNodeServer() = default;
  TNodeServer(const TNodeServer&) = delete;
  TNodeServer& operator=(const TNodeServer&) = delete;
  ~TNodeServer() { Stop(); }

  // Runs aScript --host 127.0.0.1 --port aPort and waits until it listens.
  void Start(const std::string& aProgram, const std::string& aScript, int aPort,
             const std::string& aNodeModules) {
    const std::string port = std::to_string(aPort);
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      setenv("NODE_PATH", aNodeModules.c_str(), 1);
      execlp("node", "node", aScript.c_str(), "--host", "127.0.0.1", "--port", port.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string name = aScript.substr(aScript.rfind('/') + 1);
    for (int i = 0; i < 200 && !PortOpen(aPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!PortOpen(aPort)) throw std::runtime_error(name + " did not listen on " + port);
    std::fprintf(stderr, "%s: started %s on 127.0.0.1:%d\n", aProgram.c_str(), name.c_str(), aPort);
  }

  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
};

// --- CPU time ---

// User + system CPU seconds of process aPid from /proc; 0 when unknown.
inline double ProcessCPUSeconds(pid_t aPid) {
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

// User + system CPU seconds of this process (every thread).
inline double SelfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double Seconds(TClock::time_point aFrom, TClock::time_point aTo) {
  return std::chrono::duration<double>(aTo - aFrom).count();
}

inline double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// --- Google Benchmark batches ---

// One batch's figures.
struct TBatch {
  double Seconds = 0;
  double CPUSeconds = 0;
  int Done = 0;
};

// Runs aRun (which returns how many completed) and times it.
template <class TRun>
TBatch Measure(TRun aRun) {
  TBatch b;
  const double cpu0 = SelfCPUSeconds();
  const auto t0 = TClock::now();
  b.Done = aRun();
  b.Seconds = Seconds(t0, TClock::now());
  b.CPUSeconds = SelfCPUSeconds() - cpu0;
  return b;
}

// A Node script in a child process speaking over its standard input and
// output: "ready" once connected, then one "SECONDS CPU DONE" line for each
// command line, and "quit" to end.
class TNodeChild {
 public:
  // Runs node aScript aPort; aHint names what is missing when it does not
  // say "ready". aWarmUp, when given, is run before anything is timed (for
  // Node's JIT).
  TNodeChild(const std::string& aScript, int aPort, const std::string& aNodeModules, const std::string& aHint,
             const std::string& aWarmUp = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string port = std::to_string(aPort);
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      setenv("NODE_PATH", aNodeModules.c_str(), 1);
      execlp("node", "node", aScript.c_str(), port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FIn = fdopen(in[1], "w");
    FOut = fdopen(out[0], "r");
    FName = aScript.substr(aScript.rfind('/') + 1);
    if (ReadLine() != "ready")
      throw std::runtime_error(FName + " did not connect (is " + aHint + " in " + aNodeModules + "?)");
    if (!aWarmUp.empty()) Run(aWarmUp);
  }
  TNodeChild(const TNodeChild&) = delete;
  TNodeChild& operator=(const TNodeChild&) = delete;
  ~TNodeChild() {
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
      throw std::runtime_error(FName + ": no result for " + aCommand);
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
  std::string FName;
};

// A session made on first use (by aMaker, or by default) and kept until
// Reset().
template <class TSession>
class TLazy {
 public:
  using TMaker = std::function<std::unique_ptr<TSession>()>;
  TLazy() = default;
  explicit TLazy(TMaker aMaker) : FMaker(std::move(aMaker)) {}

  TSession& operator()() {
    if (!FSession) {
      if constexpr (std::is_default_constructible_v<TSession>)
        FSession = FMaker ? FMaker() : std::make_unique<TSession>();
      else
        FSession = FMaker();
    }
    return *FSession;
  }
  void Reset() { FSession.reset(); }

 private:
  TMaker FMaker;
  std::unique_ptr<TSession> FSession;
};

// The run's settings, read by the sessions and the benchmarks.
struct TLiveRun {
  int Port = 0;
  std::string NodeModules;
  std::string Clients = "zel,node";
  // The server process whose CPU time is read (ours, or the peers' one).
  pid_t ServerCPUPid = -1;
  // The counter of the client's CPU time per item.
  std::string CPUCounter = "cpu_us";

  // The Node client, made by RunLive().
  TLazy<TNodeChild> NodeClient;

  bool Ours() const { return Clients.find("zel") != std::string::npos; }
  bool Node() const { return Clients.find("node") != std::string::npos; }
};

// The benchmark body: aRun gives one batch of aCount per iteration. Reports
// items per second, the client's CPU per item (counter aLive.CPUCounter) and the
// server process's CPU time over the wall time (server_busy).
template <class TRun>
void RunBatches(benchmark::State& aState, const TLiveRun& aLive, int aCount, TRun aRun) {
  const pid_t serverPid = aLive.ServerCPUPid;
  double cpu = 0, server = 0, seconds = 0;
  std::int64_t done = 0;
  try {
    for (auto _ : aState) {
      const double server0 = ProcessCPUSeconds(serverPid);
      const TBatch b = aRun();
      server += ProcessCPUSeconds(serverPid) - server0;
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
  aState.counters[aLive.CPUCounter] = done ? cpu * 1e6 / static_cast<double>(done) : 0;
  // The server's CPU time over the wall time: near 1, the server is the
  // bottleneck (its clock ticks are coarse: 10 ms).
  aState.counters["server_busy"] = seconds > 0 ? server / seconds : 0;
}

// Registers a benchmark of one manually timed iteration.
template <class TFn>
void AddManual(const std::string& aName, TFn aFn) {
  benchmark::RegisterBenchmark(aName.c_str(), aFn)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// A benchmark's figures for the table: the median's when there are
// repetitions, else the single run's.
struct TBatchFigures {
  double PerSecond = 0;
  double CPUMicros = 0;
  double ServerBusy = 0;
};

class TMedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit TMedianReporter(std::string aCPUCounter)
      : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        FCPUCounter(std::move(aCPUCounter)) {}

  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const auto& run : aRuns) {
      const std::string name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (!median && (run.run_type != Run::RT_Iteration || FFromMedian[name])))
        continue;
      const auto rate = run.counters.find("items_per_second");
      const auto cpu = run.counters.find(FCPUCounter);
      const auto busy = run.counters.find("server_busy");
      if (rate == run.counters.end() || cpu == run.counters.end() || busy == run.counters.end()) continue;
      FFigures[name] = {rate->second.value, cpu->second.value, busy->second.value};
      if (median) FFromMedian[name] = true;
    }
    ConsoleReporter::ReportRuns(aRuns);
  }

  const TBatchFigures* Find(const std::string& aName) const {
    const auto it = FFigures.find(aName);
    return it == FFigures.end() ? nullptr : &it->second;
  }

 private:
  std::string FCPUCounter;
  std::map<std::string, TBatchFigures> FFigures;
  std::map<std::string, bool> FFromMedian;
};

// One row of a table comparing ours with node: aTitle is left-aligned in
// aTitleWidth columns, then the size, both rates, their ratio, both CPU
// times per item and both servers' busy shares.
inline void PrintRatioRow(int aTitleWidth, const char* aTitle, int aSize, const TBatchFigures* aOurs,
                          const TBatchFigures* aNode) {
  auto rate = [](const TBatchFigures* f) { return f ? f->PerSecond : 0.0; };
  auto cpu = [](const TBatchFigures* f) { return f ? f->CPUMicros : 0.0; };
  auto busy = [](const TBatchFigures* f) { return f ? f->ServerBusy * 100 : 0.0; };
  const double ratio = aOurs && aNode && aNode->PerSecond > 0 ? aOurs->PerSecond / aNode->PerSecond : 0;
  std::printf("%-*s %6d %11.0f %11.0f %6.2f %11.1f %11.1f %8.0f%% %8.0f%%\n", aTitleWidth, aTitle, aSize,
              rate(aOurs), rate(aNode), ratio, cpu(aOurs), cpu(aNode), busy(aOurs), busy(aNode));
}

// A row of that table: the benchmarks of ours and node, without the size.
struct TRatioRow {
  const char* Title;
  std::string Ours, Node;
};

// The rows for every size (those with no figures left out).
inline void PrintRatioRows(const TMedianReporter& aReporter, int aTitleWidth,
                           const std::vector<TRatioRow>& aRows, const std::vector<int>& aSizes) {
  for (const TRatioRow& row : aRows)
    for (int size : aSizes) {
      const std::string suffix = "/" + std::to_string(size);
      const TBatchFigures* ours = aReporter.Find(row.Ours + suffix);
      const TBatchFigures* node = aReporter.Find(row.Node + suffix);
      if (ours || node) PrintRatioRow(aTitleWidth, row.Title, size, ours, node);
    }
}

// Adds aName: one batch of aCount (aBatch() gives its figures) an iteration.
template <class TBatchFn>
void AddBatches(const TLiveRun& aLive, const std::string& aName, int aCount, TBatchFn aBatch) {
  AddManual(aName, [&aLive, aCount, aBatch](benchmark::State& aState) {
    RunBatches(aState, aLive, aCount, aBatch);
  });
}

// The two heading lines of that table.
inline void PrintRatioHeading(int aTitleWidth, const char* aOursRate, const char* aNodeRate) {
  std::printf("%-*s %6s %11s %11s %6s %11s %11s %9s %9s\n", aTitleWidth, "measure", "size", aOursRate,
              aNodeRate, "ratio", "zel cpu us", "node cpu us", "srv busy", "srv busy");
  std::printf("%-*s %6s %11s %11s %6s %11s %11s %9s %9s\n", aTitleWidth, "", "", "", "", "", "", "", "(zel)",
              "(node)");
}

// The command line of a Google Benchmark program with options of its own:
// Take() gives those to the program; everything else goes to the library,
// with repetitions (only their statistics shown) and random interleaving by
// default.
class TBenchmarkArgs {
 public:
  TBenchmarkArgs(char* aProgram, int aRepetitions)
      : FArgs{aProgram}, FRepetitions("--benchmark_repetitions=" + std::to_string(aRepetitions)) {}

  void Pass(char* aArg) {
    const std::string a = aArg;
    FHasRepetitions = FHasRepetitions || a.rfind("--benchmark_repetitions", 0) == 0;
    FHasInterleaving = FHasInterleaving || a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
    FArgs.push_back(aArg);
  }

  // Initialises the library; false when some argument was not understood.
  bool Initialize() {
    if (!FHasRepetitions) {
      FArgs.push_back(FRepetitions.data());
      FArgs.push_back(FAggregates.data());
    }
    if (!FHasInterleaving) FArgs.push_back(FInterleaving.data());
    int count = static_cast<int>(FArgs.size());
    FArgs.push_back(nullptr);
    benchmark::Initialize(&count, FArgs.data());
    return !benchmark::ReportUnrecognizedArguments(count, FArgs.data());
  }

 private:
  std::vector<char*> FArgs;
  std::string FRepetitions;
  std::string FAggregates = "--benchmark_report_aggregates_only=true";
  std::string FInterleaving = "--benchmark_enable_random_interleaving=true";
  bool FHasRepetitions = false, FHasInterleaving = false;
};

// The whole table: aTitle, the headings, the rows and aNote.
inline void PrintRatioTable(const TMedianReporter& aReporter, const char* aTitle, int aTitleWidth,
                            const char* aOursRate, const char* aNodeRate, const std::vector<TRatioRow>& aRows,
                            const std::vector<int>& aSizes, const char* aNote) {
  std::printf("%s", aTitle);
  PrintRatioHeading(aTitleWidth, aOursRate, aNodeRate);
  PrintRatioRows(aReporter, aTitleWidth, aRows, aSizes);
  std::printf("%s", aNote);
}

// What a benchmark of ours against a Node client names for RunLive().
struct TLiveSetup {
  const char* Program;     // for messages and the usage line
  const char* PortFlag;    // e.g. "--port=": the server's port
  const char* PortName;    // its name in peers.env
  int DefaultPort;         // when neither names one
  int Repetitions;         // the default of --benchmark_repetitions
  const char* Script;      // the server under tools/peers/, started when none listens
  const char* PidName;     // its pid file: PEERS_DIR/run/<PidName>-<port>.pid
  const char* ServerRole;  // "server", "hub"...
  const char* CPUCounter;  // the counter of the client's CPU per item
  // The Node client: its script, what it needs (named when it does not
  // start) and its warm-up command.
  std::string NodeScript;
  const char* NodeHint;
  std::string NodeWarmUp;
  // The table after the run (see PrintRatioTable).
  const char* TableTitle;
  int TitleWidth;
  const char* OursRate;
  const char* NodeRate;
  std::vector<TRatioRow> Rows;
  std::vector<int> Sizes;
  const char* TableNote;
};

// The main program of such a benchmark:
//   PEERS_DIR=... <program> [<port flag>N] [--node-modules=DIR] [--clients=zel,node] [benchmark flags]
// The port is aSetup.PortName of $PEERS_DIR/peers.env (PEERS_DIR defaults to
// <repo>/build/peers) unless the flag gives it; when nothing listens there,
// the server script is started on it and ended on exit. aRegister() adds
// the benchmarks; the table follows them; aEndSessions() ends our sessions
// (and the Node client is ended) before the server stops.
template <class TRegister, class TEndSessions>
int RunLive(int argc, char** argv, const TLiveSetup& aSetup, TLiveRun& aRun, TRegister aRegister,
            TEndSessions aEndSessions) {
  const std::string peersDir = PeersDir(SourceDir() + "/build/peers");
  const std::string program = aSetup.Program, portFlag = aSetup.PortFlag;
  aRun.NodeModules = peersDir + "/node/node_modules";
  aRun.CPUCounter = aSetup.CPUCounter;
  aRun.NodeClient = TLazy<TNodeChild>([&aRun, &aSetup] {
    return std::make_unique<TNodeChild>(aSetup.NodeScript, aRun.Port, aRun.NodeModules, aSetup.NodeHint,
                                        aSetup.NodeWarmUp);
  });
  // Our flags are taken out; by default the repetitions of both clients are
  // interleaved and only their statistics shown.
  TBenchmarkArgs args(argv[0], aSetup.Repetitions);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(portFlag, 0) == 0) {
      aRun.Port = std::atoi(a.c_str() + portFlag.size());
    } else if (a.rfind("--node-modules=", 0) == 0) {
      aRun.NodeModules = a.substr(15);
    } else if (a.rfind("--clients=", 0) == 0) {
      aRun.Clients = a.substr(10);
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: %s [%sN] [--node-modules=DIR] [--clients=zel,node] [benchmark flags]\n",
                  program.c_str(), portFlag.c_str());
      return 0;
    } else {
      args.Pass(argv[i]);
    }
  }
  if (aRun.Port == 0) aRun.Port = PortFromEnvFile(peersDir + "/peers.env", aSetup.PortName);
  if (aRun.Port == 0) aRun.Port = aSetup.DefaultPort;
  if (!args.Initialize()) return 1;
  TNodeServer server;
  int status = 0;
  try {
    if (!PortOpen(aRun.Port))
      server.Start(program, SourceDir() + "/tools/peers/" + aSetup.Script, aRun.Port, aRun.NodeModules);
    aRun.ServerCPUPid = server.Pid();
    if (aRun.ServerCPUPid <= 0)
      aRun.ServerCPUPid =
          PidFromFile(peersDir + "/run/" + aSetup.PidName + "-" + std::to_string(aRun.Port) + ".pid");
    std::fprintf(stderr, "%s: %s 127.0.0.1:%d, node modules %s\n", program.c_str(), aSetup.ServerRole,
                 aRun.Port, aRun.NodeModules.c_str());
    aRegister();
    TMedianReporter reporter(aSetup.CPUCounter);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatioTable(reporter, aSetup.TableTitle, aSetup.TitleWidth, aSetup.OursRate, aSetup.NodeRate,
                    aSetup.Rows, aSetup.Sizes, aSetup.TableNote);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    status = 1;
  }
  aEndSessions();
  aRun.NodeClient.Reset();
  server.Stop();
  benchmark::Shutdown();
  return status;
}

// --- rounds against a broker ---

// One measurement: messages, seconds of the span, client CPU seconds,
// broker CPU seconds; Count 0 when it failed.
struct TRoundResult {
  double Count = 0, Seconds = 0, CPU = 0, BrokerCPU = 0;
  double Rate() const { return Seconds > 0 ? Count / Seconds : 0; }
  double CPUPerMessage() const { return Count > 0 ? CPU / Count * 1e6 : 0; }
  double BrokerPerMessage() const { return Count > 0 ? BrokerCPU / Count * 1e6 : 0; }
};

// The per-round figures of one client on one row.
struct TRoundFigures {
  std::vector<double> Rate, CPUPerMessage, BrokerPerMessage;
  // False (and nothing kept) when the measurement failed.
  bool Add(const TRoundResult& aResult) {
    if (aResult.Count <= 0) return false;
    Rate.push_back(aResult.Rate());
    CPUPerMessage.push_back(aResult.CPUPerMessage());
    BrokerPerMessage.push_back(aResult.BrokerPerMessage());
    return true;
  }
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// aValue in aFormat, "failed" when not positive.
inline std::string Number(double aValue, const char* aFormat = "%.0f") {
  char buf[32];
  if (aValue <= 0) return "failed";
  std::snprintf(buf, sizeof(buf), aFormat, aValue);
  return buf;
}

inline std::string Ratio(double aA, double aB) {
  char buf[32];
  if (aA <= 0 || aB <= 0) return "-";
  std::snprintf(buf, sizeof(buf), "%.2fx", aA / aB);
  return buf;
}

// The median with one decimal, "-" when there is none.
inline std::string Micro(const std::vector<double>& aValues) {
  char buf[32];
  if (aValues.empty()) return "-";
  std::snprintf(buf, sizeof(buf), "%.1f", Median(aValues));
  return buf;
}

// "client / broker" CPU microseconds per message.
inline std::string CPUCell(const TRoundFigures& aFigures) {
  return Micro(aFigures.CPUPerMessage) + " / " + Micro(aFigures.BrokerPerMessage);
}

inline void PrintMediansHeading(int aRounds) {
  std::printf(
      "\nmedians of %d rounds (messages/s; CPU us per message: client process / broker during that client's "
      "run)\n",
      aRounds);
}

// The common options of the broker benchmarks: --rounds N, --scale F, and
// --only NAME (one client's name: run only that one, for a profiler).
struct TRoundOptions {
  int Rounds = 3;
  double Scale = 1;
  std::string Only;

  // Takes aName's value when it is one of these.
  bool Take(const std::string& aName, const char* aValue) {
    if (aName == "--rounds")
      Rounds = std::max(1, std::atoi(aValue));
    else if (aName == "--scale")
      Scale = std::max(0.01, std::atof(aValue));
    else if (aName == "--only")
      Only = aValue;
    else
      return false;
    return true;
  }
  bool Runs(const char* aClient) const { return Only.empty() || Only == aClient; }
};

// Runs every row once per round and every client (of aClients, those
// options.Only lets run) once per row, the order of the clients turning
// from round to round: aTurn(round, row index, client index).
template <class TTurn>
void RunRounds(const TRoundOptions& aOptions, std::size_t aRows, const std::vector<const char*>& aClients,
               TTurn aTurn) {
  const int n = static_cast<int>(aClients.size());
  for (int round = 0; round < aOptions.Rounds; ++round)
    for (std::size_t ri = 0; ri < aRows; ++ri)
      for (int k = 0; k < n; ++k) {
        const int who = (k + round) % n;
        if (aOptions.Runs(aClients[static_cast<std::size_t>(who)])) aTurn(round, ri, who);
      }
}

// The state every broker client of ours keeps: whether it is connected (1,
// 0 not yet, -1 lost), the messages received and the span from the first to
// the last. Lock guards every field; the protocol's events take it.
struct TSessionState {
  TzelWebSocketClient Client;
  std::mutex Lock;
  std::condition_variable Changed;
  int Connected = 0;
  int Received = 0, Expected = 0;
  TClock::time_point First, Last;
  double FirstCPU = 0;

  TSessionState() { Client.SetNotifyEvents(neNoSync); }

  template <class TPred>
  bool Wait(TPred aPred, int aSeconds = 120) {
    std::unique_lock<std::mutex> g(Lock);
    return Changed.wait_for(g, std::chrono::seconds(aSeconds), [&] { return aPred() || Connected < 0; }) &&
           Connected > 0;
  }

  bool Connect(const std::string& aURL) {
    Client.SetURL(aURL);
    Client.SetActive(true);
    return Wait([&] { return Connected > 0; }, 30);
  }

  void SetConnected(int aConnected) {
    std::lock_guard<std::mutex> g(Lock);
    Connected = aConnected;
    Changed.notify_all();
  }

  // A message arrived at aNow (called without Lock).
  void Arrived(TClock::time_point aNow) {
    std::lock_guard<std::mutex> g(Lock);
    if (Received++ == 0) {
      First = aNow;
      FirstCPU = SelfCPUSeconds();
    }
    Last = aNow;
    if (Received >= Expected) Changed.notify_all();
  }

  // Waits until aCount messages came or none came for 3 s; fills the
  // count, span and client CPU of aResult.
  void Drain(int aCount, TRoundResult& aResult) {
    std::unique_lock<std::mutex> g(Lock);
    int seen = -1;
    while (Received < aCount && Received != seen) {
      seen = Received;
      Changed.wait_for(g, std::chrono::seconds(3), [&] { return Received >= aCount; });
    }
    aResult.Count = Received;
    aResult.Seconds = Received > 1 ? bench::Seconds(First, Last) : 0;
    aResult.CPU = SelfCPUSeconds() - FirstCPU;
  }
};

}  // namespace zel::bench

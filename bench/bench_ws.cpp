// WebSocket client performance against Boost.Beast's and websocketpp's
// clients, all on loopback against the same Beast server (a separate
// process, bench/ws/bench_ws_server.cpp, so the process CPU time measured
// here is the client's alone).
//
// Rows:
//   receive throughput of 64 B, 1 KiB, 64 KiB and 1 MiB binary messages:
//     messages/s, MB/s (10^6 bytes) and client CPU seconds per GB (10^9
//     bytes; user + system time of this process over the run);
//   echo round trip of 64 B binary messages: p50 and p99, each client
//     sending the next message as soon as the echo arrived (ours from its
//     OnBinary handler on the read thread, like websocketpp's handler;
//     Beast's synchronous write/read loop);
//   resident memory per idle connection: VmRSS growth / N with N
//     connections open (each measured in a fresh child process).
// The clients take turns within each repetition, so a busy machine slows
// them alike; the table shows medians over the repetitions and the ratios
// ours / Beast and ours / websocketpp.
//
//   bench_ws [--repeats=5] [--scale=1.0] [--conns=1000] [--echo=20000]
//            [--only=receive,echo,idle] [--clients=zel,beast,wspp]
//            [--sizes=64,1K,64K,1M] [--keep-binary=1]
// (the ratios compare the first client listed with the others)
//
// Our client runs with neNoSync (events on its read thread, no main thread
// needed), TCP_NODELAY and no compression, as do the others.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zel/core/zelWebSocketClient.h"

#ifdef ZEL_HAVE_BOOST
#include "bench_ws_peers.h"
#include "bench_ws_zel.h"

using namespace zel;
using namespace zelbench;

namespace {

int gRepeats = 5;
double gScale = 1.0;
int gConns = 1000;
int gEcho = 20000;
std::string gOnly = "receive,echo,idle";
std::string gClients = "zel,beast,wspp";
std::string gSizes = "64,1K,64K,1M";
bool gKeepBinary = true;  // --keep-binary=0: KeepBinaryReceived off

// --- our client ---

void Configure(TzelWebSocketClient& aClient, std::uint16_t aPort, TEvents& aEvents) {
  aClient.SetNotifyEvents(neNoSync);
  aClient.Host = "127.0.0.1";
  aClient.Port = aPort;
  aClient.UseNagle = false;
  aClient.KeepBinaryReceived = gKeepBinary;
  aClient.ConnectTimeout = 10000;
  aClient.Options.CleanDisconnect = true;
  aClient.OnConnect = [&aEvents](TzelWSConnection*) { aEvents.Set([&] { aEvents.Connected = true; }); };
  aClient.OnError = [&aEvents](TzelWSConnection*, const std::string& aText) {
    aEvents.Set([&] { aEvents.Error = aText; });
  };
  aClient.OnException = [&aEvents](TzelWSConnection*, const std::exception& e) {
    const std::string text = e.what();
    aEvents.Set([&] { aEvents.Error = text; });
  };
}

TReceiveRun OursReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
  TzelWebSocketClient client;
  TEvents events;
  Configure(client, aPort, events);
  TReceiveRun run;
  double t1 = 0, c1 = 0;
  bool bad = false;
  client.OnBinary = [&](TzelWSConnection*, TzelBytesView aData) {
    if (aData.size() != aSize) bad = true;
    run.Bytes += aData.size();
    if (++run.Messages == aCount) {
      t1 = WallSeconds();
      c1 = ProcessCpuSeconds();
      events.Set([&] { events.Done = true; });
    }
  };
  client.SetActive(true);
  events.Wait([&] { return events.Connected; }, 10, "the connection");
  const std::string request = "stream " + std::to_string(aSize) + " " + std::to_string(aCount);
  const double t0 = WallSeconds(), c0 = ProcessCpuSeconds();
  client.WriteData(std::string_view(request));
  events.Wait([&] { return events.Done; }, 300, "the messages");
  client.SetActive(false);
  if (bad || run.Messages != aCount) throw std::runtime_error("zelWebSockets: wrong messages");
  run.Seconds = t1 - t0;
  run.CpuSeconds = c1 - c0;
  return run;
}

void OursEcho(std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRttNs) {
  TzelWebSocketClient client;
  TEvents events;
  Configure(client, aPort, events);
  const std::vector<std::uint8_t> payload(aSize, 'p');
  int done = 0;
  double sent = 0;
  bool bad = false;
  aRttNs.reserve(aRttNs.size() + static_cast<std::size_t>(aCount));
  client.OnBinary = [&](TzelWSConnection* aConnection, TzelBytesView aData) {
    const double now = WallSeconds();
    if (aData.size() != aSize) bad = true;
    if (done++ >= aWarmup) aRttNs.push_back((now - sent) * 1e9);
    if (done == aWarmup + aCount) {
      events.Set([&] { events.Done = true; });
      return;
    }
    sent = WallSeconds();
    aConnection->WriteData(TzelBytesView(payload));
  };
  client.SetActive(true);
  events.Wait([&] { return events.Connected; }, 10, "the connection");
  sent = WallSeconds();
  client.WriteData(TzelBytesView(payload));
  events.Wait([&] { return events.Done; }, 300, "the echoes");
  client.SetActive(false);
  if (bad) throw std::runtime_error("zelWebSockets: wrong echoes");
}

double OursIdleBytes(std::uint16_t aPort, int aCount) {
  const double before = ResidentBytes();
  std::vector<std::unique_ptr<TzelWebSocketClient>> clients;
  std::vector<std::unique_ptr<TEvents>> events;
  for (int i = 0; i < aCount; ++i) {
    clients.push_back(std::make_unique<TzelWebSocketClient>());
    events.push_back(std::make_unique<TEvents>());
    Configure(*clients.back(), aPort, *events.back());
    clients.back()->SetActive(true);
  }
  for (auto& e : events) e->Wait([&] { return e->Connected; }, 30, "an idle connection");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double grown = ResidentBytes() - before;
  for (auto& c : clients) c->SetActive(false);
  return grown;
}

// Runs aMeasure in a child process (a fresh heap) and returns its figure;
// negative when the child failed.
double InChild(const std::function<double()>& aMeasure) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    double v = -1;
    try {
      v = aMeasure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "idle connections: %s\n", e.what());
    }
    if (write(p[1], &v, sizeof(v)) != sizeof(v)) _exit(1);
    _exit(0);
  }
  close(p[1]);
  double v = -1;
  if (read(p[0], &v, sizeof(v)) != sizeof(v)) v = -1;
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return v;
}

// --- figures ---

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double>& aSorted, double aP) {
  if (aSorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(aP * static_cast<double>(aSorted.size() - 1) + 0.5);
  return aSorted[std::min(i, aSorted.size() - 1)];
}

struct TPeer {
  const char* Name;
  std::function<TReceiveRun(std::uint16_t, std::size_t, std::uint64_t)> Receive;
  std::function<void(std::uint16_t, std::size_t, int, int, std::vector<double>&)> Echo;
};

struct TRow {
  std::vector<double> MsgsPerSec, MBPerSec, CpuPerGB;
  double P50 = 0, P99 = 0;
};

std::string SizeName(std::size_t aSize) {
  if (aSize >= (1u << 20)) return std::to_string(aSize >> 20) + " MiB";
  if (aSize >= 1024) return std::to_string(aSize >> 10) + " KiB";
  return std::to_string(aSize) + " B";
}

std::string Ratio(double aOurs, double aTheirs) {
  char b[32];
  std::snprintf(b, sizeof(b), "%.2f", aTheirs > 0 ? aOurs / aTheirs : 0.0);
  return b;
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* aName) { return ArgValue(a, aName); };
    if (const char* v = value("--repeats=")) {
      gRepeats = std::max(1, std::atoi(v));
    } else if (const char* v2 = value("--scale=")) {
      gScale = std::max(0.001, std::atof(v2));
    } else if (const char* v3 = value("--conns=")) {
      gConns = std::max(1, std::atoi(v3));
    } else if (const char* v4 = value("--echo=")) {
      gEcho = std::max(100, std::atoi(v4));
    } else if (const char* v5 = value("--only=")) {
      gOnly = v5;
    } else if (const char* v6 = value("--clients=")) {
      gClients = v6;
    } else if (const char* v7 = value("--sizes=")) {
      gSizes = "," + std::string(v7) + ",";
    } else if (const char* v8 = value("--keep-binary=")) {
      gKeepBinary = std::atoi(v8) != 0;
    } else {
      std::fprintf(
          stderr,
          "usage: bench_ws [--repeats=N] [--scale=F] [--conns=N] [--echo=N] [--only=receive,echo,idle] "
          "[--clients=zel,beast,wspp] [--sizes=64,1K,64K,1M] [--keep-binary=1]\n");
      std::exit(2);
    }
  }
}

int Run() {
  RaiseFileLimit();
  TServer server = StartServer();

  std::vector<TPeer> peers;
  if (gClients.find("zel") != std::string::npos) peers.push_back({"zelWebSockets", OursReceive, OursEcho});
  if (gClients.find("beast") != std::string::npos) peers.push_back({"Beast", BeastReceive, BeastEcho});
#ifdef ZEL_HAVE_WEBSOCKETPP
  if (gClients.find("wspp") != std::string::npos) peers.push_back({"websocketpp", WsppReceive, WsppEcho});
#endif
  if (peers.empty()) throw std::runtime_error("no client selected");

  // Idle memory first, each in a child forked while this process is still
  // single-threaded (the server is another process).
  double oursIdle = -1, beastIdle = -1;
  if (gOnly.find("idle") != std::string::npos) {
    oursIdle = InChild([&] {
      OursReceive(server.Port, 64, 10);  // one-time initialisation outside the measurement
      return OursIdleBytes(server.Port, gConns);
    });
    beastIdle = InChild([&] {
      BeastReceive(server.Port, 64, 10);
      return BeastIdleBytes(server.Port, gConns);
    });
  }

  struct TCase {
    std::size_t Size;
    std::uint64_t Count;
  };
  std::vector<TCase> cases;
  for (const TCase& c :
       {TCase{64, 1000000}, TCase{1024, 200000}, TCase{64 << 10, 4000}, TCase{1 << 20, 256}}) {
    const char* name = c.Size == 64           ? ",64,"
                       : c.Size == 1024       ? ",1K,"
                       : c.Size == (64 << 10) ? ",64K,"
                                              : ",1M,";
    if (gSizes == "64,1K,64K,1M" || gSizes.find(name) != std::string::npos) cases.push_back(c);
  }
  std::vector<std::vector<TRow>> rows(cases.size(), std::vector<TRow>(peers.size()));
  if (gOnly.find("receive") != std::string::npos) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const auto count = std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(static_cast<double>(cases[c].Count) * gScale));
      for (auto& p : peers)
        p.Receive(server.Port, cases[c].Size, std::max<std::uint64_t>(1, count / 10));  // warm-up
      for (int r = 0; r < gRepeats; ++r) {
        for (std::size_t p = 0; p < peers.size(); ++p) {
          const TReceiveRun run = peers[p].Receive(server.Port, cases[c].Size, count);
          TRow& row = rows[c][p];
          row.MsgsPerSec.push_back(static_cast<double>(run.Messages) / run.Seconds);
          row.MBPerSec.push_back(static_cast<double>(run.Bytes) / run.Seconds / 1e6);
          row.CpuPerGB.push_back(run.CpuSeconds / (static_cast<double>(run.Bytes) / 1e9));
        }
      }
    }
  }

  std::vector<TRow> echo(peers.size());
  if (gOnly.find("echo") != std::string::npos) {
    std::vector<std::vector<double>> p50(peers.size()), p99(peers.size());
    for (int r = 0; r < gRepeats; ++r) {
      for (std::size_t p = 0; p < peers.size(); ++p) {
        std::vector<double> rtt;
        peers[p].Echo(server.Port, 64, 1000, gEcho, rtt);
        std::sort(rtt.begin(), rtt.end());
        p50[p].push_back(Percentile(rtt, 0.50));
        p99[p].push_back(Percentile(rtt, 0.99));
      }
    }
    for (std::size_t p = 0; p < peers.size(); ++p) {
      echo[p].P50 = Median(p50[p]);
      echo[p].P99 = Median(p99[p]);
    }
  }
  StopServer(server);

  // --- the table ---
  double load[3] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf(
      "bench_ws: loopback, Beast server in its own process; medians of %d repetitions; "
      "load average %.2f %.2f %.2f on %u cores\n\n",
      gRepeats, load[0], load[1], load[2], std::thread::hardware_concurrency());
  if (gOnly.find("receive") != std::string::npos) {
    std::printf("Receive throughput (binary messages; MB = 10^6 B, GB = 10^9 B)\n");
    std::printf("%-8s %-14s %12s %10s %10s\n", "size", "client", "msgs/s", "MB/s", "CPU s/GB");
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (std::size_t p = 0; p < peers.size(); ++p) {
        const TRow& row = rows[c][p];
        std::printf("%-8s %-14s %12.0f %10.1f %10.3f\n", p == 0 ? SizeName(cases[c].Size).c_str() : "",
                    peers[p].Name, Median(row.MsgsPerSec), Median(row.MBPerSec), Median(row.CpuPerGB));
      }
      for (std::size_t p = 1; p < peers.size(); ++p) {
        const TRow& o = rows[c][0];
        const TRow& t = rows[c][p];
        std::printf("%-8s ours/%-9s %12s %10s %10s\n", "", peers[p].Name,
                    Ratio(Median(o.MsgsPerSec), Median(t.MsgsPerSec)).c_str(),
                    Ratio(Median(o.MBPerSec), Median(t.MBPerSec)).c_str(),
                    Ratio(Median(o.CpuPerGB), Median(t.CpuPerGB)).c_str());
      }
    }
    std::printf("\n");
  }
  if (gOnly.find("echo") != std::string::npos) {
    std::printf("Echo round trip, 64 B binary, %d per run (microseconds)\n", gEcho);
    std::printf("%-23s %10s %10s\n", "client", "p50", "p99");
    for (std::size_t p = 0; p < peers.size(); ++p)
      std::printf("%-23s %10.1f %10.1f\n", peers[p].Name, echo[p].P50 / 1e3, echo[p].P99 / 1e3);
    for (std::size_t p = 1; p < peers.size(); ++p)
      std::printf("ours/%-18s %10s %10s\n", peers[p].Name, Ratio(echo[0].P50, echo[p].P50).c_str(),
                  Ratio(echo[0].P99, echo[p].P99).c_str());
    std::printf("\n");
  }
  if (gOnly.find("idle") != std::string::npos) {
    std::printf("Resident memory per idle connection, %d connections (VmRSS growth / N)\n", gConns);
    std::printf("%-23s %10.1f KiB%s\n", "zelWebSockets", oursIdle / gConns / 1024,
                oursIdle < 0 ? "  (FAILED)" : "");
    std::printf("%-23s %10.1f KiB%s\n", "Beast (sync, no thread)", beastIdle / gConns / 1024,
                beastIdle < 0 ? "  (FAILED)" : "");
    if (oursIdle < 0 || beastIdle < 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ParseArgs(argc, argv);
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ws: %s\n", e.what());
    return 1;
  }
}

#else  // !ZEL_HAVE_BOOST

int main() {
  std::fprintf(stderr, "bench_ws: needs Boost (Debian libboost-dev) for its server and the Beast client\n");
  return 1;
}

#endif

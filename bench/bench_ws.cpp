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
//     connections open (each measured in a fresh child process);
//   TLS (wss, ours and Beast's only): receive throughput of 64 B, 64 KiB
//     and 1 MiB messages and the 64 B echo round trip, against the same
//     server started with --tls: TLS 1.3, TLS_AES_128_GCM_SHA256 (the only
//     suite the server accepts), a self-signed certificate for 127.0.0.1
//     made by the server, which both clients trust and verify (chain and
//     IP address);
//   scale (ours and Beast's, once per set-up, each in a fresh child
//     process, against the server started with --async): N concurrent
//     idle connections opened one after the other (batches of 500 for
//     ours, whose handshakes complete on their read threads), the connect
//     rate to have all N up, VmRSS growth / N and the process's thread
//     count, and the CPU the process burns per second while they idle
//     ("idle CPU", in cores); then 100 of them ask for "stream 1024 COUNT"
//     at once: total messages/s. Our client has a read thread per
//     connection; when a connection cannot be made, or the connect phase
//     passes 60 s, the row shows how many were made and why it stopped.
// The clients take turns within each repetition, so a busy machine slows
// them alike; the table shows medians over the repetitions and the ratios
// ours / Beast and ours / websocketpp.
//
// Set-ups (bench/ws/bench_ws_setup.h): "free" (no pinning, the default) and
// "pinned" (the bench pins itself to one CPU before it starts the server,
// which inherits that: server and client share one core, so the client's
// CPU cost per message shows in its throughput). --pin=CPU alone runs the
// pinned set-up on CPU; --setups=free,pinned runs both, one table each.
//
//   bench_ws [--repeats=5] [--scale=1.0] [--conns=1000] [--echo=20000]
//            [--only=receive,echo,idle,tls,scale] [--clients=zel,beast,wspp]
//            [--sizes=64,1K,64K,1M] [--keep-binary=1] [--scale-conns=10000]
//            [--pin=CPU] [--setups=free,pinned]
// (the ratios compare the first client listed with the others; --only=tls
// selects the TLS receive rows and the TLS echo row, --only=echo the plain
// echo row; --sizes applies to the TLS rows too)
//
// Our client runs with neNoSync (events on its read thread, no main thread
// needed), TCP_NODELAY and no compression, as do the others.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zel/core/zelWebSocketClient.h"

#ifdef ZEL_HAVE_BOOST
#include "bench_ws_peers.h"
#include "bench_ws_setup.h"
#include "bench_ws_zel.h"

using namespace zel;
using namespace zelbench;

namespace {

int gRepeats = 5;
double gScale = 1.0;
int gConns = 1000;
int gEcho = 20000;
std::string gOnly = "receive,echo,idle,tls,scale";
std::string gClients = "zel,beast,wspp";
std::string gSizes = "64,1K,64K,1M";
bool gKeepBinary = true;  // --keep-binary=0: KeepBinaryReceived off
int gScaleConns = 10000;
int gScaleStreams = 100;
std::vector<TSetup> gSetups;
std::string gCertFile;  // written by the TLS server of each set-up

bool Selected(const char* aPart) { return gOnly.find(aPart) != std::string::npos; }

// --- our client ---

// aCertFile set: TLS 1.3, trusting that certificate, verification on.
void Configure(TzelWebSocketClient& aClient, std::uint16_t aPort, TEvents& aEvents,
               const std::string& aCertFile = std::string()) {
  aClient.SetNotifyEvents(neNoSync);
  aClient.Host = "127.0.0.1";
  aClient.Port = aPort;
  if (!aCertFile.empty()) {
    aClient.TLS = true;
    aClient.TLSOptions.RootCertFile = aCertFile;
    aClient.TLSOptions.VerifyCertificate = true;
    aClient.TLSOptions.Version = tls1_3;
  }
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

TReceiveRun OursReceiveOn(std::uint16_t aPort, const std::string& aCertFile, std::size_t aSize,
                          std::uint64_t aCount) {
  TzelWebSocketClient client;
  TEvents events;
  Configure(client, aPort, events, aCertFile);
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

TReceiveRun OursReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
  return OursReceiveOn(aPort, std::string(), aSize, aCount);
}

void OursEchoOn(std::uint16_t aPort, const std::string& aCertFile, std::size_t aSize, int aWarmup, int aCount,
                std::vector<double>& aRttNs) {
  TzelWebSocketClient client;
  TEvents events;
  Configure(client, aPort, events, aCertFile);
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

void OursEcho(std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRttNs) {
  OursEchoOn(aPort, std::string(), aSize, aWarmup, aCount, aRttNs);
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

// Runs aMeasure in a child process (a fresh heap; it leaves without
// tidying up) and stores its figure (plain old data) in aOut. False when
// the child failed; a thrown text goes to standard error.
template <class T>
bool InChild(const char* aWhat, const std::function<T()>& aMeasure, T& aOut) {
  int p[2];
  if (pipe(p) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the bench
    close(p[0]);
    T v{};
    try {
      v = aMeasure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", aWhat, e.what());
      _exit(1);
    }
    if (write(p[1], &v, sizeof(v)) != sizeof(v)) _exit(1);
    _exit(0);
  }
  close(p[1]);
  std::size_t got = 0;
  auto* to = reinterpret_cast<char*>(&aOut);
  for (ssize_t r = 1; got < sizeof(T) && r > 0; got += static_cast<std::size_t>(std::max<ssize_t>(r, 0)))
    r = read(p[0], to + got, sizeof(T) - got);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) std::fprintf(stderr, "%s: the child died of signal %d\n", aWhat, WTERMSIG(status));
  return got == sizeof(T) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double IdleInChild(const std::function<double()>& aMeasure) {
  double v = -1;
  return InChild<double>("idle connections", aMeasure, v) ? v : -1;
}

// One of many concurrent connections of ours.
struct TScaleClient {
  TzelWebSocketClient Client;
  TEvents Events;
  std::atomic<std::uint64_t> Received{0};
};

// See TScaleRun: our clients' side. Connections are activated in batches
// of 500 (each activation connects and sends the upgrade request; the
// handshake completes on the connection's read thread), each batch waited
// for before the next so the server's backlog never overflows.
TScaleRun OursScale(std::uint16_t aPort, int aWanted, int aStreams, std::uint64_t aCount) {
  TScaleRun run;
  run.Wanted = aWanted;
  // Each failure is appended ("; " between), as far as the text holds.
  auto fail = [&run](const std::string& aText) {
    const std::size_t used = std::strlen(run.Error);
    std::snprintf(run.Error + used, sizeof(run.Error) - used, "%s%s", used > 0 ? "; " : "", aText.c_str());
  };
  OursReceive(aPort, 64, 10);  // one-time initialisation outside the measurement
  std::mutex doneLock;
  std::condition_variable doneChanged;
  int doneStreams = 0;
  std::atomic<bool> bad{false};
  const double before = ResidentBytes();
  std::vector<std::unique_ptr<TScaleClient>> clients;
  clients.reserve(static_cast<std::size_t>(aWanted));
  const double t0 = WallSeconds();
  constexpr int kBatch = 500;
  // Past kScaleConnectSeconds no connection is started or waited for any
  // more: those already up count, the rest are left as they are.
  bool late = false;
  auto overdue = [&] { return WallSeconds() - t0 > kScaleConnectSeconds; };
  for (int first = 0; first < aWanted && !late && run.Error[0] == 0; first += kBatch) {
    const int last = std::min(aWanted, first + kBatch);
    try {
      for (int i = first; i < last && !late; ++i) {
        if (overdue()) {
          late = true;
          break;
        }
        auto c = std::make_unique<TScaleClient>();
        Configure(c->Client, aPort, c->Events);
        c->Client.OnBinary = [&, raw = c.get()](TzelWSConnection*, TzelBytesView aData) {
          if (aData.size() != 1024) bad = true;
          if (++raw->Received == aCount) {
            {
              std::lock_guard<std::mutex> g(doneLock);
              ++doneStreams;
            }
            doneChanged.notify_all();
          }
        };
        c->Client.SetActive(true);
        clients.push_back(std::move(c));
      }
    } catch (const std::exception& e) {
      fail("creating connection " + std::to_string(clients.size() + 1) + ": " + e.what());
    }
    for (std::size_t i = static_cast<std::size_t>(first); i < clients.size(); ++i) {
      TEvents& e = clients[i]->Events;
      const double left = late || overdue() ? 0 : kScaleConnectSeconds - (WallSeconds() - t0);
      const int waitSeconds = left > 0 ? std::min(30, static_cast<int>(left) + 1) : 0;
      try {
        e.Wait([&] { return e.Connected; }, waitSeconds, "a connection");
        ++run.Opened;
      } catch (const std::exception& x) {
        if (left > 0)
          fail("connection " + std::to_string(i + 1) + ": " + x.what());
        else
          late = true;
      }
    }
  }
  if (late)
    fail("connect phase stopped after " + std::to_string(static_cast<int>(kScaleConnectSeconds)) + " s");
  run.ConnectSeconds = WallSeconds() - t0;
  MeasureIdle(run, before);  // what the idle connections cost while nothing arrives

  // The first aStreams connected ones receive at once.
  std::vector<TScaleClient*> streams;
  for (auto& c : clients) {
    if (static_cast<int>(streams.size()) == aStreams) break;
    std::lock_guard<std::mutex> g(c->Events.Lock);
    if (c->Events.Connected && c->Events.Error.empty()) streams.push_back(c.get());
  }
  run.Streams = static_cast<int>(streams.size());
  const std::string request = "stream 1024 " + std::to_string(aCount);
  const double s0 = WallSeconds();
  for (TScaleClient* c : streams) c->Client.WriteData(std::string_view(request));
  // Lock order: doneLock, then a client's Events.Lock (the handlers take
  // either alone).
  std::unique_lock<std::mutex> g(doneLock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (doneStreams < run.Streams) {
    doneChanged.wait_for(g, std::chrono::seconds(1));
    std::string streamError;
    for (TScaleClient* c : streams) {
      std::lock_guard<std::mutex> e(c->Events.Lock);
      if (streamError.empty() && !c->Events.Error.empty()) streamError = c->Events.Error;
    }
    if (!streamError.empty()) {
      fail("stream: " + streamError);
      return run;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      fail("time-out: " + std::to_string(doneStreams) + " of " + std::to_string(run.Streams) +
           " streams complete");
      return run;
    }
  }
  const double seconds = WallSeconds() - s0;
  if (bad) {
    fail("stream: wrong message size");
    return run;
  }
  run.MsgsPerSec = static_cast<double>(aCount) * run.Streams / seconds;
  return run;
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
  std::string setups;
  int pin = -1;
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
    } else if (const char* v9 = value("--scale-conns=")) {
      gScaleConns = std::max(1, std::atoi(v9));
    } else if (const char* v10 = value("--pin=")) {
      pin = std::max(0, std::atoi(v10));
    } else if (const char* v11 = value("--setups=")) {
      setups = v11;
    } else {
      std::fprintf(stderr,
                   "usage: bench_ws [--repeats=N] [--scale=F] [--conns=N] [--echo=N] "
                   "[--only=receive,echo,idle,tls,scale] [--clients=zel,beast,wspp] [--sizes=64,1K,64K,1M] "
                   "[--keep-binary=1] [--scale-conns=N] [--pin=CPU] [--setups=free,pinned]\n");
      std::exit(2);
    }
  }
  if (setups.empty()) setups = pin >= 0 ? "pinned" : "free";
  try {
    gSetups = ParseSetups(setups, std::max(pin, 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ws: %s\n", e.what());
    std::exit(2);
  }
}

struct TCase {
  std::size_t Size;
  std::uint64_t Count;
};

// The cases of aAll that --sizes selects.
std::vector<TCase> SelectSizes(const std::vector<TCase>& aAll) {
  std::vector<TCase> cases;
  for (const TCase& c : aAll) {
    const char* name = c.Size == 64           ? ",64,"
                       : c.Size == 1024       ? ",1K,"
                       : c.Size == (64 << 10) ? ",64K,"
                                              : ",1M,";
    if (gSizes == "64,1K,64K,1M" || gSizes.find(name) != std::string::npos) cases.push_back(c);
  }
  return cases;
}

// [case][peer]: the receive runs, a warm-up per case and client first.
std::vector<std::vector<TRow>> MeasureReceive(const std::vector<TPeer>& aPeers,
                                              const std::vector<TCase>& aCases, std::uint16_t aPort) {
  std::vector<std::vector<TRow>> rows(aCases.size(), std::vector<TRow>(aPeers.size()));
  for (std::size_t c = 0; c < aCases.size(); ++c) {
    const auto count =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(aCases[c].Count) * gScale));
    for (auto& p : aPeers)
      p.Receive(aPort, aCases[c].Size, std::max<std::uint64_t>(1, count / 10));  // warm-up
    for (int r = 0; r < gRepeats; ++r) {
      for (std::size_t p = 0; p < aPeers.size(); ++p) {
        const TReceiveRun run = aPeers[p].Receive(aPort, aCases[c].Size, count);
        TRow& row = rows[c][p];
        row.MsgsPerSec.push_back(static_cast<double>(run.Messages) / run.Seconds);
        row.MBPerSec.push_back(static_cast<double>(run.Bytes) / run.Seconds / 1e6);
        row.CpuPerGB.push_back(run.CpuSeconds / (static_cast<double>(run.Bytes) / 1e9));
      }
    }
  }
  return rows;
}

void PrintReceive(const char* aTitle, const std::vector<TPeer>& aPeers, const std::vector<TCase>& aCases,
                  const std::vector<std::vector<TRow>>& aRows) {
  std::printf("%s\n", aTitle);
  std::printf("%-8s %-14s %12s %10s %10s\n", "size", "client", "msgs/s", "MB/s", "CPU s/GB");
  for (std::size_t c = 0; c < aCases.size(); ++c) {
    for (std::size_t p = 0; p < aPeers.size(); ++p) {
      const TRow& row = aRows[c][p];
      std::printf("%-8s %-14s %12.0f %10.1f %10.3f\n", p == 0 ? SizeName(aCases[c].Size).c_str() : "",
                  aPeers[p].Name, Median(row.MsgsPerSec), Median(row.MBPerSec), Median(row.CpuPerGB));
    }
    for (std::size_t p = 1; p < aPeers.size(); ++p) {
      const TRow& o = aRows[c][0];
      const TRow& t = aRows[c][p];
      std::printf("%-8s ours/%-9s %12s %10s %10s\n", "", aPeers[p].Name,
                  Ratio(Median(o.MsgsPerSec), Median(t.MsgsPerSec)).c_str(),
                  Ratio(Median(o.MBPerSec), Median(t.MBPerSec)).c_str(),
                  Ratio(Median(o.CpuPerGB), Median(t.CpuPerGB)).c_str());
    }
  }
  std::printf("\n");
}

// Per peer: the medians of the 64 B echo's p50 and p99.
std::vector<TRow> MeasureEcho(const std::vector<TPeer>& aPeers, std::uint16_t aPort) {
  std::vector<TRow> echo(aPeers.size());
  std::vector<std::vector<double>> p50(aPeers.size()), p99(aPeers.size());
  for (int r = 0; r < gRepeats; ++r) {
    for (std::size_t p = 0; p < aPeers.size(); ++p) {
      std::vector<double> rtt;
      aPeers[p].Echo(aPort, 64, 1000, gEcho, rtt);
      std::sort(rtt.begin(), rtt.end());
      p50[p].push_back(Percentile(rtt, 0.50));
      p99[p].push_back(Percentile(rtt, 0.99));
    }
  }
  for (std::size_t p = 0; p < aPeers.size(); ++p) {
    echo[p].P50 = Median(p50[p]);
    echo[p].P99 = Median(p99[p]);
  }
  return echo;
}

void PrintEcho(const char* aRow, const std::vector<TPeer>& aPeers, const std::vector<TRow>& aEcho) {
  for (std::size_t p = 0; p < aPeers.size(); ++p)
    std::printf("%-16s %-18s %10.1f %10.1f\n", p == 0 ? aRow : "", aPeers[p].Name, aEcho[p].P50 / 1e3,
                aEcho[p].P99 / 1e3);
  for (std::size_t p = 1; p < aPeers.size(); ++p)
    std::printf("%-16s ours/%-13s %10s %10s\n", "", aPeers[p].Name, Ratio(aEcho[0].P50, aEcho[p].P50).c_str(),
                Ratio(aEcho[0].P99, aEcho[p].P99).c_str());
}

void PrintScale(const char* aName, const TScaleRun& aRun, bool aOk) {
  if (!aOk) {
    std::printf("%-14s  (FAILED: the measuring child did not report; see standard error)\n", aName);
    return;
  }
  std::printf("%-14s %8d %10.0f %9.1f %8d %9.3f %8d %12.0f\n", aName, aRun.Opened,
              aRun.ConnectSeconds > 0 ? aRun.Opened / aRun.ConnectSeconds : 0.0,
              aRun.Opened > 0 ? aRun.GrownBytes / aRun.Opened / 1024 : 0.0, aRun.Threads, aRun.IdleCpu,
              aRun.Streams, aRun.MsgsPerSec);
}

// One set-up: its servers, every selected row and its table.
int RunSetup(const TSetup& aSetup) {
  ApplySetup(aSetup);
  const bool ours = gClients.find("zel") != std::string::npos;
  const bool beast = gClients.find("beast") != std::string::npos;
  std::vector<TPeer> peers;
  if (ours) peers.push_back({"zelWebSockets", OursReceive, OursEcho});
  if (beast) peers.push_back({"Beast", BeastReceive, BeastEcho});
#ifdef ZEL_HAVE_WEBSOCKETPP
  if (gClients.find("wspp") != std::string::npos) peers.push_back({"websocketpp", WsppReceive, WsppEcho});
#endif
  if (peers.empty()) throw std::runtime_error("no client selected");
  const std::uint64_t scaleCount = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(10000 * gScale));
  const std::string loadAtStart = LoadAverage();

  // Many connections first, each in a child forked while this process has
  // no client threads, against a server of its own.
  TScaleRun oursScale, beastScale;
  bool oursScaleOk = false, beastScaleOk = false;
  if (Selected("scale")) {
    TServer scaleServer = StartServer("--async");
    if (ours)
      oursScaleOk = InChild<TScaleRun>(
          "scale (zelWebSockets)",
          [&] { return OursScale(scaleServer.Port, gScaleConns, gScaleStreams, scaleCount); }, oursScale);
    if (beast)
      beastScaleOk = InChild<TScaleRun>(
          "scale (Beast)",
          [&] {
            BeastReceive(scaleServer.Port, 64, 10);  // one-time initialisation outside the measurement
            return BeastScale(scaleServer.Port, gScaleConns, gScaleStreams, scaleCount);
          },
          beastScale);
    StopServer(scaleServer);
  }

  TServer server = StartServer();
  // Idle memory next, each in a child forked while this process is still
  // single-threaded (the server is another process).
  double oursIdle = -1, beastIdle = -1;
  if (Selected("idle")) {
    oursIdle = IdleInChild([&] {
      OursReceive(server.Port, 64, 10);  // one-time initialisation outside the measurement
      return OursIdleBytes(server.Port, gConns);
    });
    beastIdle = IdleInChild([&] {
      BeastReceive(server.Port, 64, 10);
      return BeastIdleBytes(server.Port, gConns);
    });
  }

  const std::vector<TCase> cases =
      SelectSizes({TCase{64, 1000000}, TCase{1024, 200000}, TCase{64 << 10, 4000}, TCase{1 << 20, 256}});
  std::vector<std::vector<TRow>> rows;
  if (Selected("receive")) rows = MeasureReceive(peers, cases, server.Port);
  std::vector<TRow> echo;
  if (Selected("echo")) echo = MeasureEcho(peers, server.Port);
  StopServer(server);

  // TLS: ours and Beast's against the server with --tls.
  std::vector<TPeer> tlsPeers;
  const std::string cert = gCertFile;
  if (ours)
    tlsPeers.push_back(
        {"zelWebSockets",
         [cert](std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
           return OursReceiveOn(aPort, cert, aSize, aCount);
         },
         [cert](std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRtt) {
           OursEchoOn(aPort, cert, aSize, aWarmup, aCount, aRtt);
         }});
  if (beast)
    tlsPeers.push_back(
        {"Beast",
         [cert](std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
           return BeastTlsReceive(aPort, cert, aSize, aCount);
         },
         [cert](std::uint16_t aPort, std::size_t aSize, int aWarmup, int aCount, std::vector<double>& aRtt) {
           BeastTlsEcho(aPort, cert, aSize, aWarmup, aCount, aRtt);
         }});
  const std::vector<TCase> tlsCases =
      SelectSizes({TCase{64, 1000000}, TCase{64 << 10, 4000}, TCase{1 << 20, 256}});
  std::vector<std::vector<TRow>> tlsRows;
  std::vector<TRow> tlsEcho;
  std::string cipher;
  if (Selected("tls")) {
    TServer tlsServer = StartServer(("--tls=" + gCertFile).c_str());
    if (beast) cipher = BeastTlsCipher(tlsServer.Port, cert);
    tlsRows = MeasureReceive(tlsPeers, tlsCases, tlsServer.Port);
    tlsEcho = MeasureEcho(tlsPeers, tlsServer.Port);
    StopServer(tlsServer);
  }

  // --- the table ---
  std::printf(
      "bench_ws: %s; loopback, Beast server in its own process; medians of %d repetitions; "
      "load average %s at the start, %s at the end, %u cores\n\n",
      SetupText(aSetup).c_str(), gRepeats, loadAtStart.c_str(), LoadAverage().c_str(),
      std::thread::hardware_concurrency());
  if (Selected("receive"))
    PrintReceive("Receive throughput (binary messages; MB = 10^6 B, GB = 10^9 B)", peers, cases, rows);
  if (Selected("tls")) {
    const std::string title = "Receive throughput over TLS (wss; " + (cipher.empty() ? "TLSv1.3" : cipher) +
                              "; certificate verified by both clients)";
    PrintReceive(title.c_str(), tlsPeers, tlsCases, tlsRows);
  }
  if (Selected("echo") || Selected("tls")) {
    std::printf("Echo round trip, 64 B binary, %d per run (microseconds)\n", gEcho);
    std::printf("%-16s %-18s %10s %10s\n", "row", "client", "p50", "p99");
    if (Selected("echo")) PrintEcho("echo 64 B plain", peers, echo);
    if (Selected("tls")) PrintEcho("echo 64 B TLS", tlsPeers, tlsEcho);
    std::printf("\n");
  }
  int status = 0;
  if (Selected("idle")) {
    std::printf("Resident memory per idle connection, %d connections (VmRSS growth / N)\n", gConns);
    std::printf("%-23s %10.1f KiB%s\n", "zelWebSockets", oursIdle / gConns / 1024,
                oursIdle < 0 ? "  (FAILED)" : "");
    std::printf("%-23s %10.1f KiB%s\n", "Beast (sync, no thread)", beastIdle / gConns / 1024,
                beastIdle < 0 ? "  (FAILED)" : "");
    std::printf("\n");
    if (oursIdle < 0 || beastIdle < 0) status = 1;
  }
  if (Selected("scale")) {
    std::printf(
        "Scale: %d concurrent idle connections (one run, fresh child process each; server on one "
        "io_context), "
        "then %d of them receive %llu x 1 KiB each at once\n",
        gScaleConns, gScaleStreams, static_cast<unsigned long long>(scaleCount));
    std::printf("%-14s %8s %10s %9s %8s %9s %8s %12s\n", "client", "opened", "conn/s", "KiB/conn", "threads",
                "idle CPU", "streams", "msgs/s");
    if (ours) PrintScale("zelWebSockets", oursScale, oursScaleOk);
    if (beast) PrintScale("Beast (1 thr)", beastScale, beastScaleOk);
    if (ours && beast && oursScaleOk && beastScaleOk) {
      auto rate = [](const TScaleRun& r) { return r.ConnectSeconds > 0 ? r.Opened / r.ConnectSeconds : 0.0; };
      auto kib = [](const TScaleRun& r) { return r.Opened > 0 ? r.GrownBytes / r.Opened : 0.0; };
      std::printf("%-14s %8s %10s %9s %8s %9s %8s %12s\n", "ours/Beast", "",
                  Ratio(rate(oursScale), rate(beastScale)).c_str(),
                  Ratio(kib(oursScale), kib(beastScale)).c_str(), "", "", "",
                  Ratio(oursScale.MsgsPerSec, beastScale.MsgsPerSec).c_str());
    }
    for (const auto& [name, run, ok] :
         {std::tuple<const char*, const TScaleRun*, bool>{"zelWebSockets", &oursScale, oursScaleOk},
          {"Beast", &beastScale, beastScaleOk}}) {
      if (ok && run->Error[0] != 0) {
        std::printf("  %s: %d of %d connected; %s\n", name, run->Opened, run->Wanted, run->Error);
        status = 1;
      }
      if (!ok && ((name[0] == 'z' && ours) || (name[0] == 'B' && beast))) status = 1;
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  return status;
}

// A directory of its own for the TLS server's certificate.
struct TCertDir {
  std::string Dir;
  TCertDir() {
    char path[] = "/tmp/bench_ws_XXXXXX";
    if (!mkdtemp(path)) throw std::runtime_error("mkdtemp failed");
    Dir = path;
    gCertFile = Dir + "/cert.pem";
  }
  ~TCertDir() {
    unlink(gCertFile.c_str());
    rmdir(Dir.c_str());
  }
  TCertDir(const TCertDir&) = delete;
  TCertDir& operator=(const TCertDir&) = delete;
};

int Run() {
  RaiseFileLimit();
  StartAffinity();  // the mask to restore after a pinned set-up
  TCertDir certDir;
  int status = 0;
  for (const TSetup& setup : gSetups) status |= RunSetup(setup);
  return status;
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

// Compressed WebSocket throughput: our client against Boost.Beast's and
// Node ws's clients, all with permessage-deflate (RFC 7692) on loopback
// against the same Beast server (bench/ws/bench_ws_server.cpp --deflate, a
// process of its own).
//
// Messages are order-book JSON text of 64 B, 1 KiB and 64 KiB generated
// deterministically (bench/ws/bench_ws_json.h), 16 different ones per size.
// Rows:
//   receive: the server writes COUNT pre-compressed messages as fast as the
//     socket takes them; the client inflates and counts them. Messages/s and
//     MB/s of uncompressed payload (MB = 10^6 B), request to last message,
//     and the client's CPU seconds per GB of uncompressed payload (10^9 B;
//     user + system time of this process over the run; for Node, the
//     child's own process.cpuUsage() over its timed part).
//   echo: the client sends a message, the server (Beast) inflates it,
//     deflates it back, the client inflates it, then sends the next one.
//     Round trips per second after 100 unmeasured ones.
// Node's client is node bench/ws/node_client.js run as a child process; it
// times itself (its start-up is not counted). The clients take turns within
// each repetition, the first one changing from one repetition to the next,
// so a busy machine slows them alike; the table shows
// medians over the repetitions and the ratios ours / Beast, ours / Node.
//
// Set-ups (bench/ws/bench_ws_setup.h): "free" (no pinning, the default) and
// "pinned" (the bench pins itself to one CPU before it starts the server
// and Node, which inherit that: server and client share one core, so the
// client's CPU cost per message shows in its throughput). --pin=CPU alone
// runs the pinned set-up on CPU; --setups=free,pinned runs both, one table
// each.
//
//   bench_ws_deflate [--repeats=3] [--scale=1.0] [--only=receive,echo]
//                    [--clients=zel,beast,node] [--node-modules=DIR]
//                    [--pin=CPU] [--setups=free,pinned]
// DIR holds ws 8 (tools/peers.sh install puts it in $PEERS_DIR/node/
// node_modules; that, with PEERS_DIR defaulting to <repo>/build/peers, is
// the default).
//
// Our client: neNoSync (events on its read thread), TCP_NODELAY,
// Extensions.PerMessage_Deflate enabled with its default parameters (window
// 15 both ways, context takeover), like Beast's client_enable and Node's
// perMessageDeflate.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zel/core/zelWebSocketClient.h"

#if defined(ZEL_HAVE_BOOST) && defined(ZEL_BENCH_WS_SERVER)
#include <fcntl.h>

#include "bench_ws_json.h"
#include "bench_ws_peers.h"
#include "bench_ws_setup.h"
#include "bench_ws_zel.h"

using namespace zel;
using namespace zelbench;

namespace {

int gRepeats = 3;
double gScale = 1.0;
std::string gOnly = "receive,echo";
std::string gClients = "zel,beast,node";
std::string gNodeModules;
std::vector<TSetup> gSetups;

// --- our client ---

void Configure(TzelWebSocketClient& aClient, std::uint16_t aPort, TEvents& aEvents) {
  aClient.SetNotifyEvents(neNoSync);
  aClient.Host = "127.0.0.1";
  aClient.Port = aPort;
  aClient.UseNagle = false;
  aClient.ConnectTimeout = 10000;
  aClient.Options.CleanDisconnect = true;
  aClient.Extensions.SetMode(appClient);
  aClient.Extensions.PerMessage_Deflate.Enabled = true;
  aClient.OnConnect = [&aEvents](TzelWSConnection* aConnection) {
    bool negotiated = false;
    for (const std::string& l : aConnection->HeadersResponse())
      negotiated = negotiated || l.find("permessage-deflate") != std::string::npos;
    aEvents.Set([&] {
      if (negotiated)
        aEvents.Connected = true;
      else
        aEvents.Error = "permessage-deflate not negotiated";
    });
  };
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
  client.OnMessage = [&](TzelWSConnection*, std::string_view aText) {
    if (aText.size() != aSize || aText.front() != '{') bad = true;
    run.Bytes += aText.size();
    if (++run.Messages == aCount) {
      t1 = WallSeconds();
      c1 = ProcessCpuSeconds();
      events.Set([&] { events.Done = true; });
    }
  };
  client.SetActive(true);
  events.Wait([&] { return events.Connected; }, 10, "the connection");
  const std::string request = "zstream " + std::to_string(aSize) + " " + std::to_string(aCount);
  const double t0 = WallSeconds(), c0 = ProcessCpuSeconds();
  client.WriteData(std::string_view(request));
  events.Wait([&] { return events.Done; }, 300, "the messages");
  client.SetActive(false);
  if (bad || run.Messages != aCount) throw std::runtime_error("zelWebSockets: wrong messages");
  run.Seconds = t1 - t0;
  run.CpuSeconds = c1 - c0;
  return run;
}

double OursEcho(std::uint16_t aPort, const std::string& aPayload, int aCount) {
  TzelWebSocketClient client;
  TEvents events;
  Configure(client, aPort, events);
  int round = 0;
  double t0 = 0, t1 = 0;
  bool bad = false;
  client.OnMessage = [&](TzelWSConnection* aConnection, std::string_view aText) {
    if (aText != aPayload) bad = true;
    ++round;
    if (round == 100) t0 = WallSeconds();
    if (round == 100 + aCount) {
      t1 = WallSeconds();
      events.Set([&] { events.Done = true; });
      return;
    }
    aConnection->WriteData(std::string_view(aPayload));
  };
  client.SetActive(true);
  events.Wait([&] { return events.Connected; }, 10, "the connection");
  client.WriteData(std::string_view(aPayload));
  events.Wait([&] { return events.Done; }, 300, "the echoes");
  client.SetActive(false);
  if (bad) throw std::runtime_error("zelWebSockets: wrong echoes");
  return t1 - t0;
}

// --- Node's client ---

std::string Shell(const std::string& aArg) {
  std::string q = "'";
  for (char c : aArg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs node_client.js and reads its "SECONDS MESSAGES BYTES CPU" line.
TReceiveRun NodeRun(const std::string& aMode, std::uint16_t aPort, const std::string& aArg,
                    std::uint64_t aCount) {
  const std::string cmd = "NODE_PATH=" + Shell(gNodeModules) + " node " + Shell(ZEL_BENCH_WS_NODE_CLIENT) +
                          " " + aMode + " " + std::to_string(aPort) + " " + Shell(aArg) + " " +
                          std::to_string(aCount);
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("node: popen failed");
  TReceiveRun run;
  unsigned long long messages = 0, bytes = 0;
  const int got = std::fscanf(p, "%lf %llu %llu %lf", &run.Seconds, &messages, &bytes, &run.CpuSeconds);
  const int status = pclose(p);
  if (got != 4 || status != 0 || messages != aCount)
    throw std::runtime_error("node client failed (is ws 8 in " + gNodeModules + "?)");
  run.Messages = messages;
  run.Bytes = bytes;
  return run;
}

TReceiveRun NodeReceive(std::uint16_t aPort, std::size_t aSize, std::uint64_t aCount) {
  return NodeRun("receive", aPort, std::to_string(aSize), aCount);
}

double NodeEcho(std::uint16_t aPort, const std::string& aPayload, int aCount) {
  char path[] = "/tmp/bench_ws_deflate_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const bool written = write(fd, aPayload.data(), aPayload.size()) == static_cast<ssize_t>(aPayload.size());
  close(fd);
  try {
    if (!written) throw std::runtime_error("payload file not written");
    const TReceiveRun run = NodeRun("echo", aPort, path, static_cast<std::uint64_t>(aCount));
    unlink(path);
    return run.Seconds;
  } catch (...) {
    unlink(path);
    throw;
  }
}

// --- figures ---

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct TPeer {
  const char* Name;
  std::function<TReceiveRun(std::uint16_t, std::size_t, std::uint64_t)> Receive;
  std::function<double(std::uint16_t, const std::string&, int)> Echo;
};

std::string SizeName(std::size_t aSize) {
  if (aSize >= 1024) return std::to_string(aSize >> 10) + " KiB";
  return std::to_string(aSize) + " B";
}

std::string Ratio(double aOurs, double aTheirs) {
  char b[32];
  std::snprintf(b, sizeof(b), "%.2f", aTheirs > 0 ? aOurs / aTheirs : 0.0);
  return b;
}

void ParseArgs(int argc, char** argv) {
  const char* peers = std::getenv("PEERS_DIR");
  gNodeModules = (peers && *peers ? std::string(peers) : std::string(ZEL_SOURCE_DIR) + "/build/peers") +
                 "/node/node_modules";
  std::string setups;
  int pin = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* aName) { return ArgValue(a, aName); };
    if (const char* v = value("--repeats=")) {
      gRepeats = std::max(1, std::atoi(v));
    } else if (const char* v2 = value("--scale=")) {
      gScale = std::max(0.001, std::atof(v2));
    } else if (const char* v3 = value("--only=")) {
      gOnly = v3;
    } else if (const char* v4 = value("--clients=")) {
      gClients = v4;
    } else if (const char* v5 = value("--node-modules=")) {
      gNodeModules = v5;
    } else if (const char* v6 = value("--pin=")) {
      pin = std::max(0, std::atoi(v6));
    } else if (const char* v7 = value("--setups=")) {
      setups = v7;
    } else {
      std::fprintf(stderr,
                   "usage: bench_ws_deflate [--repeats=N] [--scale=F] [--only=receive,echo] "
                   "[--clients=zel,beast,node] [--node-modules=DIR] [--pin=CPU] [--setups=free,pinned]\n");
      std::exit(2);
    }
  }
  if (setups.empty()) setups = pin >= 0 ? "pinned" : "free";
  try {
    gSetups = ParseSetups(setups, std::max(pin, 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ws_deflate: %s\n", e.what());
    std::exit(2);
  }
}

struct TCase {
  std::size_t Size;
  std::uint64_t ReceiveCount;
  int EchoCount;
};

std::uint64_t Scaled(std::uint64_t aCount) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(aCount) * gScale));
}

// One set-up: its server, every selected row and its table.
int RunSetup(const TSetup& aSetup) {
  ApplySetup(aSetup);
  const std::string loadAtStart = LoadAverage();
  TServer server = StartServer("--deflate");
  std::vector<TPeer> peers;
  if (gClients.find("zel") != std::string::npos) peers.push_back({"zelWebSockets", OursReceive, OursEcho});
  if (gClients.find("beast") != std::string::npos)
    peers.push_back({"Beast", BeastDeflateReceive, BeastDeflateEcho});
  if (gClients.find("node") != std::string::npos) peers.push_back({"Node ws", NodeReceive, NodeEcho});
  if (peers.empty()) throw std::runtime_error("no client selected");

  const std::vector<TCase> cases = {{64, 100000, 10000}, {1024, 50000, 5000}, {64 << 10, 2000, 500}};
  const bool receive = gOnly.find("receive") != std::string::npos;
  const bool echo = gOnly.find("echo") != std::string::npos;
  // [case][peer][repetition]
  using TRuns = std::vector<std::vector<std::vector<double>>>;
  TRuns recvMsgs(cases.size(), std::vector<std::vector<double>>(peers.size()));
  TRuns recvMB = recvMsgs, recvCpu = recvMsgs, echoMsgs = recvMsgs, echoMB = recvMsgs;

  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::size_t size = cases[c].Size;
    const std::uint64_t count = Scaled(cases[c].ReceiveCount);
    const int echoes =
        static_cast<int>(std::max<std::uint64_t>(10, Scaled(static_cast<std::uint64_t>(cases[c].EchoCount))));
    const std::string payload = BookJson(size, 7);
    if (receive) {
      for (auto& p : peers) p.Receive(server.Port, size, std::max<std::uint64_t>(1, count / 10));  // warm-up
      for (int r = 0; r < gRepeats; ++r) {
        for (std::size_t k = 0; k < peers.size(); ++k) {
          const std::size_t p = (k + static_cast<std::size_t>(r)) % peers.size();
          const TReceiveRun run = peers[p].Receive(server.Port, size, count);
          recvMsgs[c][p].push_back(static_cast<double>(run.Messages) / run.Seconds);
          recvMB[c][p].push_back(static_cast<double>(run.Bytes) / run.Seconds / 1e6);
          recvCpu[c][p].push_back(run.CpuSeconds / (static_cast<double>(run.Bytes) / 1e9));
        }
      }
    }
    if (echo) {
      for (int r = 0; r < gRepeats; ++r) {
        for (std::size_t k = 0; k < peers.size(); ++k) {
          const std::size_t p = (k + static_cast<std::size_t>(r)) % peers.size();
          const double seconds = peers[p].Echo(server.Port, payload, echoes);
          echoMsgs[c][p].push_back(echoes / seconds);
          echoMB[c][p].push_back(static_cast<double>(echoes) * static_cast<double>(size) / seconds / 1e6);
        }
      }
    }
  }
  StopServer(server);

  std::printf(
      "bench_ws_deflate: %s; permessage-deflate, order-book JSON text, loopback, Beast server in its own "
      "process; medians of %d repetitions; load average %s at the start, %s at the end, %u cores\n\n",
      SetupText(aSetup).c_str(), gRepeats, loadAtStart.c_str(), LoadAverage().c_str(),
      std::thread::hardware_concurrency());
  // aCpu null: no CPU column.
  auto table = [&](const char* aTitle, const TRuns& aMsgs, const TRuns& aMB, const TRuns* aCpu) {
    std::printf("%s\n%-8s %-14s %12s %10s%s\n", aTitle, "size", "client", "msgs/s", "MB/s",
                aCpu ? "   CPU s/GB" : "");
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (std::size_t p = 0; p < peers.size(); ++p) {
        std::printf("%-8s %-14s %12.0f %10.1f", p == 0 ? SizeName(cases[c].Size).c_str() : "", peers[p].Name,
                    Median(aMsgs[c][p]), Median(aMB[c][p]));
        if (aCpu) std::printf(" %10.3f", Median((*aCpu)[c][p]));
        std::printf("\n");
      }
      for (std::size_t p = 1; p < peers.size(); ++p) {
        std::printf("%-8s ours/%-9s %12s %10s", "", peers[p].Name,
                    Ratio(Median(aMsgs[c][0]), Median(aMsgs[c][p])).c_str(),
                    Ratio(Median(aMB[c][0]), Median(aMB[c][p])).c_str());
        if (aCpu) std::printf(" %10s", Ratio(Median((*aCpu)[c][0]), Median((*aCpu)[c][p])).c_str());
        std::printf("\n");
      }
    }
    std::printf("\n");
  };
  if (receive)
    table("Receive throughput (server streams; MB/s of uncompressed payload, MB = 10^6 B, GB = 10^9 B)",
          recvMsgs, recvMB, &recvCpu);
  if (echo)
    table("Echo throughput (one message in flight; round trips/s, MB/s one way uncompressed)", echoMsgs,
          echoMB, nullptr);
  std::fflush(stdout);
  return 0;
}

int Run() {
  StartAffinity();  // the mask to restore after a pinned set-up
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
    std::fprintf(stderr, "bench_ws_deflate: %s\n", e.what());
    return 1;
  }
}

#else

int main() {
  std::fprintf(stderr,
               "bench_ws_deflate: needs Boost (Debian libboost-dev) for its server and the Beast client\n");
  return 1;
}

#endif

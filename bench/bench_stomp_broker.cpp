// Our STOMP client against a local RabbitMQ (Web-STOMP, ws://.../ws), side
// by side with @stomp/stompjs on Node (bench/stomp_bench.js, run as a child
// process against the same broker in the same run).
//
// Rows:
// - send throughput, 64 B and 16 KiB: COUNT SEND frames to a topic nobody
//   listens to, the last one asking for a RECEIPT, which shows the broker has
//   read everything before it; the span runs to that RECEIPT;
// - subscribe receive throughput, 64 B and 16 KiB: a queue is filled
//   beforehand (by a separate connection of ours, outside the span), then
//   the client subscribes (ack auto) and drains it; the span runs from the
//   first message to the last;
// - latency: the client subscribes to a queue and sends one body, waits for
//   it to come back, then sends the next (the first tenth warms up); p50 and
//   p99 of send-to-receive in microseconds.
// Each row runs both clients once per round, the order turning from round to
// round, and prints medians. CPU per message is the client process's (every
// thread: getrusage / process.cpuUsage) over the span; the broker's comes
// from /proc for the same span (the whole child run for the script). When a
// client's CPU per message is far below the broker's, the broker is the
// limit, not the client.
//
// Needs the loopback peers: PEERS_DIR with peers.env (tools/peers.sh
// start_rabbitmq and write_env) and the npm peers in PEERS_DIR/node
// (tools/peers.sh install).
//   bench_stomp_broker [--rounds N] [--scale F] [--port P] [--only ours|stompjs]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zel/core/zelWebSocketClient.h"
#include "zel/protocols/zelSTOMPClient.h"

namespace {

using namespace zel;
using TClock = std::chrono::steady_clock;

// --- the peers ---

std::string PeersDir() {
  const char* dir = std::getenv("PEERS_DIR");
  return dir && *dir ? dir : "/work/main/build/peers";
}

std::map<std::string, std::string> ReadEnv() {
  std::map<std::string, std::string> env;
  std::ifstream in(PeersDir() + "/peers.env");
  if (!in) throw std::runtime_error("no " + PeersDir() + "/peers.env: start the peers first");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// The directory of this program's sources (the script sits beside it).
std::string BenchDir() {
  const std::string file = __FILE__;
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

// CPU seconds of a process from /proc (utime + stime); 0 when unreadable.
double ProcessCPU(int aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Seconds(TClock::time_point aFrom, TClock::time_point aTo) {
  return std::chrono::duration<double>(aTo - aFrom).count();
}

// One measurement: messages, seconds of the span, client CPU seconds,
// broker CPU seconds, latency percentiles (us); Count 0 when it failed.
struct TResult {
  double Count = 0, Seconds = 0, CPU = 0, BrokerCPU = 0, P50 = 0, P99 = 0;
  double Rate() const { return Seconds > 0 ? Count / Seconds : 0; }
};

enum TMode { mSend, mSub, mLat };

struct TRow {
  std::string Name;
  TMode Mode = mSend;
  int Count = 0;
  int Size = 64;
};

struct TTarget {
  std::string URL;
  int BrokerPid = 0;
};

double Percentile(std::vector<double>& aSorted, double aP) {
  if (aSorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(static_cast<double>(aSorted.size()) * aP / 100);
  return aSorted[std::min(aSorted.size() - 1, i)];
}

// --- our client ---

class TOurs {
 public:
  TOurs() {
    Client.SetNotifyEvents(neNoSync);
    Stomp.Authentication = {true, "guest", "guest"};
    Stomp.HeartBeat.Enabled = false;
    Stomp.OnSTOMPConnected = [this](TzelWSConnection*, std::string_view, std::string_view, std::string_view,
                                    std::string_view, std::string_view) {
      std::lock_guard<std::mutex> g(Lock);
      Connected = 1;
      Changed.notify_all();
    };
    Stomp.OnSTOMPReceipt = [this](TzelWSConnection*, std::string_view aId, std::string_view) {
      std::lock_guard<std::mutex> g(Lock);
      Receipts.emplace_back(aId);
      Changed.notify_all();
    };
    Stomp.OnSTOMPMessage = [this](TzelWSConnection*, std::string_view, std::string_view, std::string_view,
                                  std::string_view, std::string_view, std::string_view, std::string_view) {
      const auto now = TClock::now();
      if (OnMessage) return OnMessage(now);
      std::lock_guard<std::mutex> g(Lock);
      if (Received++ == 0) {
        First = now;
        FirstCPU = SelfCPU();
      }
      Last = now;
      if (Received >= Expected) Changed.notify_all();
    };
    const auto lost = [this] {
      std::lock_guard<std::mutex> g(Lock);
      Connected = -1;
      Changed.notify_all();
    };
    Stomp.OnSTOMPError = [this, lost](TzelWSConnection*, std::string_view aText, std::string_view, int,
                                      std::string_view, std::string_view aHeaders) {
      std::fprintf(stderr, "ours: ERROR %.*s %.*s\n", static_cast<int>(aHeaders.size()), aHeaders.data(),
                   static_cast<int>(aText.size()), aText.data());
      lost();
    };
    Stomp.OnSTOMPDisconnected = [lost](TzelWSConnection*, int) { lost(); };
    Stomp.SetClient(&Client);
  }
  ~TOurs() {
    Client.SetActive(false);
    Stomp.SetClient(nullptr);
  }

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
  bool HasReceipt(const std::string& aId) const {
    return std::find(Receipts.begin(), Receipts.end(), aId) != Receipts.end();
  }
  // Sends aCount bodies, the last with a receipt; waits for it.
  bool SendAll(const std::string& aDestination, const std::string& aBody, int aCount) {
    for (int i = 1; i < aCount; ++i) Stomp.Send(aDestination, aBody);
    Stomp.Send(aDestination, aBody, {}, {}, {"receipt:end"});
    return Wait([&] { return HasReceipt("end"); });
  }

  TzelWebSocketClient Client;
  TzelWSProtocol_STOMP_Client_Base Stomp;
  std::mutex Lock;
  std::condition_variable Changed;
  int Connected = 0;
  std::vector<std::string> Receipts;
  int Received = 0, Expected = 0;
  TClock::time_point First, Last;
  double FirstCPU = 0;
  // When set, each message goes here (on the reading thread) instead.
  std::function<void(TClock::time_point)> OnMessage;
};

// Fills aQueue with aCount bodies of aSize bytes (outside any span).
bool Fill(const TTarget& aTarget, const std::string& aQueue, int aCount, int aSize) {
  TOurs filler;
  return filler.Connect(aTarget.URL) &&
         filler.SendAll(aQueue, std::string(static_cast<std::size_t>(aSize), 'y'), aCount);
}

TResult RunOurs(const TRow& aRow, const TTarget& aTarget, const std::string& aDestination) {
  TResult r;
  TOurs ours;
  if (!ours.Connect(aTarget.URL)) {
    std::fprintf(stderr, "ours: no CONNECTED\n");
    return r;
  }
  const std::string body(static_cast<std::size_t>(aRow.Size), 'x');
  const double broker = ProcessCPU(aTarget.BrokerPid);
  if (aRow.Mode == mSend) {
    const double cpu = SelfCPU();
    const auto start = TClock::now();
    if (!ours.SendAll(aDestination, body, aRow.Count)) {
      std::fprintf(stderr, "ours: no RECEIPT for the last message\n");
      return r;
    }
    r.Seconds = Seconds(start, TClock::now());
    r.CPU = SelfCPU() - cpu;
    r.Count = aRow.Count;
  } else if (aRow.Mode == mSub) {
    ours.Expected = aRow.Count;
    ours.Stomp.Subscribe("0", aDestination);
    // Until every message came or none came for 3 s.
    std::unique_lock<std::mutex> g(ours.Lock);
    int seen = -1;
    while (ours.Received < aRow.Count && ours.Received != seen) {
      seen = ours.Received;
      ours.Changed.wait_for(g, std::chrono::seconds(3), [&] { return ours.Received >= aRow.Count; });
    }
    r.Count = ours.Received;
    r.Seconds = ours.Received > 1 ? Seconds(ours.First, ours.Last) : 0;
    r.CPU = SelfCPU() - ours.FirstCPU;
  } else {
    // Ping-pong on the reading thread: each arrival sends the next body.
    const int warm = aRow.Count / 10;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(aRow.Count));
    int n = 0;
    bool done = false;
    double cpu = 0;
    TClock::time_point sent, start, end;
    ours.OnMessage = [&](TClock::time_point aNow) {
      if (n == warm) {
        cpu = SelfCPU();
        start = aNow;
      } else if (n > warm) {
        samples.push_back(std::chrono::duration<double, std::micro>(aNow - sent).count());
      }
      if (++n <= aRow.Count) {
        sent = TClock::now();
        ours.Stomp.Send(aDestination, body);
        return;
      }
      end = aNow;
      cpu = SelfCPU() - cpu;
      std::lock_guard<std::mutex> g(ours.Lock);
      done = true;
      ours.Changed.notify_all();
    };
    ours.Stomp.Subscribe("0", aDestination);
    sent = TClock::now();
    ours.Stomp.Send(aDestination, body);
    const bool finished = ours.Wait([&] { return done; });
    ours.Client.SetActive(false);  // no more arrivals into the locals above
    if (!finished) {
      std::fprintf(stderr, "ours: latency run did not finish\n");
      return r;
    }
    std::sort(samples.begin(), samples.end());
    r.Count = static_cast<double>(samples.size());
    r.Seconds = Seconds(start, end);
    r.CPU = cpu;
    r.P50 = Percentile(samples, 50);
    r.P99 = Percentile(samples, 99);
  }
  r.BrokerCPU = ProcessCPU(aTarget.BrokerPid) - broker;
  return r;
}

// --- the script ---

TResult RunScript(const std::string& aCommand, const TRow& aRow, const TTarget& aTarget,
                  const std::string& aDestination) {
  static const char* modes[] = {"send", "sub", "lat"};
  const std::string cmd = aCommand + " " + modes[aRow.Mode] + " " + aTarget.URL + " '" + aDestination + "' " +
                          std::to_string(aRow.Count) + " " + std::to_string(aRow.Size);
  const double broker = ProcessCPU(aTarget.BrokerPid);
  FILE* child = ::popen(cmd.c_str(), "r");
  if (!child) return {};
  TResult r;
  char line[512];
  while (std::fgets(line, sizeof(line), child)) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != "result") continue;
    if (!(in >> r.Count >> r.Seconds >> r.CPU >> r.P50 >> r.P99)) r = TResult{};
  }
  if (::pclose(child) != 0) r = TResult{};
  r.BrokerCPU = ProcessCPU(aTarget.BrokerPid) - broker;
  return r;
}

// --- figures ---

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct TFigures {
  std::vector<double> Rate, CPUPerMessage, BrokerPerMessage, P50, P99;
  void Add(const TResult& aResult) {
    if (aResult.Count <= 0) return;
    Rate.push_back(aResult.Rate());
    CPUPerMessage.push_back(aResult.CPU / aResult.Count * 1e6);
    BrokerPerMessage.push_back(aResult.BrokerCPU / aResult.Count * 1e6);
    P50.push_back(aResult.P50);
    P99.push_back(aResult.P99);
  }
};

std::string Number(double aValue, const char* aFormat = "%.0f") {
  char buf[32];
  if (aValue <= 0) return "failed";
  std::snprintf(buf, sizeof(buf), aFormat, aValue);
  return buf;
}

std::string Ratio(double aA, double aB) {
  char buf[32];
  if (aA <= 0 || aB <= 0) return "-";
  std::snprintf(buf, sizeof(buf), "%.2fx", aA / aB);
  return buf;
}

std::string Micro(const std::vector<double>& aValues) {
  char buf[32];
  if (aValues.empty()) return "-";
  std::snprintf(buf, sizeof(buf), "%.1f", Median(aValues));
  return buf;
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, port = 0;
  std::string only;  // one client's name: run only that one (for a profiler)
  double scale = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--scale")
      scale = std::max(0.01, std::atof(argv[i + 1]));
    else if (name == "--port")
      port = std::atoi(argv[i + 1]);
    else if (name == "--only")
      only = argv[i + 1];
    else {
      std::fprintf(stderr,
                   "usage: bench_stomp_broker [--rounds N] [--scale F] [--port P] [--only ours|stompjs]\n");
      return 2;
    }
  }
  TTarget target;
  try {
    if (port == 0) port = std::stoi(ReadEnv().at("RABBIT_WEB_STOMP_PORT"));
    std::ifstream pid(PeersDir() + "/rabbit/rabbit.pid");
    pid >> target.BrokerPid;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stomp_broker: %s (or give --port)\n", e.what());
    return 1;
  }
  target.URL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  const auto count = [&](int aBase) { return std::max(20, static_cast<int>(aBase * scale)); };
  const std::vector<TRow> rows = {
      {"send 64 B", mSend, count(20000), 64},
      {"send 16 KiB", mSend, count(2000), 16384},
      {"subscribe 64 B", mSub, count(20000), 64},
      {"subscribe 16 KiB", mSub, count(2000), 16384},
      {"latency 64 B (p50/p99 us)", mLat, count(2000), 64},
  };
  const std::string node =
      "NODE_PATH='" + PeersDir() + "/node/node_modules' node '" + BenchDir() + "/stomp_bench.js'";
  const char* names[] = {"ours", "stompjs"};
  const std::string stamp = std::to_string(getpid());

  std::printf("RabbitMQ pid %d, %s, %d rounds, load %.1f at start\n", target.BrokerPid, target.URL.c_str(),
              rounds, LoadAverage());
  std::fflush(stdout);
  std::vector<std::vector<TFigures>> figures(rows.size(), std::vector<TFigures>(2));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      const TRow& row = rows[ri];
      for (int k = 0; k < 2; ++k) {
        const int who = (k + round) % 2;  // the order turns each round
        if (!only.empty() && only != names[who]) continue;
        const std::string name =
            "zel-bench-" + stamp + "-" + std::to_string(ri) + "-" + std::to_string(round) + "-" + names[who];
        const std::string destination = (row.Mode == mSend ? "/topic/" : "/queue/") + name;
        if (row.Mode == mSub && !Fill(target, destination, row.Count, row.Size)) {
          std::fprintf(stderr, "could not fill %s\n", destination.c_str());
          continue;
        }
        const TResult r =
            who == 0 ? RunOurs(row, target, destination) : RunScript(node, row, target, destination);
        figures[ri][who].Add(r);
        std::fprintf(
            stderr,
            "round %d %-26s %-8s %8.0f msg/s  %6.0f of %d  cpu %.1f us/msg  broker %.1f us/msg  p50 %.0f "
            "p99 %.0f us\n",
            round + 1, row.Name.c_str(), names[who], r.Rate(), r.Count, row.Count,
            r.Count > 0 ? r.CPU / r.Count * 1e6 : 0, r.Count > 0 ? r.BrokerCPU / r.Count * 1e6 : 0, r.P50,
            r.P99);
      }
    }
  }

  std::printf(
      "\nmedians of %d rounds (messages/s; CPU us per message: client process / broker during that client's "
      "run)\n",
      rounds);
  std::printf("%-26s %15s %15s %9s   %-17s %-17s\n", "", "ours", "stompjs", "ratio", "cpu ours/broker",
              "cpu stompjs/brk");
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    const auto& f = figures[ri];
    const bool latency = rows[ri].Mode == mLat;
    // Throughput: ours / stompjs (higher is better); latency: stompjs p50 /
    // ours p50 (higher is better too).
    std::string o, j, ratio;
    if (latency) {
      o = Number(Median(f[0].P50)) + "/" + Number(Median(f[0].P99));
      j = Number(Median(f[1].P50)) + "/" + Number(Median(f[1].P99));
      ratio = Ratio(Median(f[1].P50), Median(f[0].P50));
    } else {
      o = Number(Median(f[0].Rate));
      j = Number(Median(f[1].Rate));
      ratio = Ratio(Median(f[0].Rate), Median(f[1].Rate));
    }
    if (!only.empty() && only != names[0]) o = "-";
    if (!only.empty() && only != names[1]) j = "-";
    std::printf("%-26s %15s %15s %9s   %-17s %-17s\n", rows[ri].Name.c_str(), o.c_str(), j.c_str(),
                ratio.c_str(), (Micro(f[0].CPUPerMessage) + " / " + Micro(f[0].BrokerPerMessage)).c_str(),
                (Micro(f[1].CPUPerMessage) + " / " + Micro(f[1].BrokerPerMessage)).c_str());
  }
  std::printf("load %.1f at end; latency ratio: stompjs p50 / ours p50\n", LoadAverage());
  return 0;
}

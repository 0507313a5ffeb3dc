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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zel/core/zelWebSocketClient.h"
#include "zel/protocols/zelSTOMPClient.h"
#include "zelLiveBench.h"

namespace {

using namespace zel;
using namespace zel::bench;

std::string PeersDir() { return bench::PeersDir("/work/main/build/peers"); }

// One measurement (Count 0 when it failed), with the latency rows'
// percentiles (us).
struct TResult : bench::TRoundResult {
  double P50 = 0, P99 = 0;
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

class TOurs : public TSessionState {
 public:
  TOurs() {
    Stomp.Authentication = {true, "guest", "guest"};
    Stomp.HeartBeat.Enabled = false;
    Stomp.OnSTOMPConnected = [this](TzelWSConnection*, std::string_view, std::string_view, std::string_view,
                                    std::string_view, std::string_view) { SetConnected(1); };
    Stomp.OnSTOMPReceipt = [this](TzelWSConnection*, std::string_view aId, std::string_view) {
      std::lock_guard<std::mutex> g(Lock);
      Receipts.emplace_back(aId);
      Changed.notify_all();
    };
    Stomp.OnSTOMPMessage = [this](TzelWSConnection*, std::string_view, std::string_view, std::string_view,
                                  std::string_view, std::string_view, std::string_view, std::string_view) {
      const auto now = TClock::now();
      if (OnMessage) return OnMessage(now);
      Arrived(now);
    };
    const auto lost = [this] { SetConnected(-1); };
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

  bool HasReceipt(const std::string& aId) const {
    return std::find(Receipts.begin(), Receipts.end(), aId) != Receipts.end();
  }
  // Sends aCount bodies, the last with a receipt; waits for it.
  bool SendAll(const std::string& aDestination, const std::string& aBody, int aCount) {
    for (int i = 1; i < aCount; ++i) Stomp.Send(aDestination, aBody);
    Stomp.Send(aDestination, aBody, {}, {}, {"receipt:end"});
    return Wait([&] { return HasReceipt("end"); });
  }

  TzelWSProtocol_STOMP_Client_Base Stomp;
  std::vector<std::string> Receipts;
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
  const double broker = ProcessCPUSeconds(aTarget.BrokerPid);
  if (aRow.Mode == mSend) {
    const double cpu = SelfCPUSeconds();
    const auto start = TClock::now();
    if (!ours.SendAll(aDestination, body, aRow.Count)) {
      std::fprintf(stderr, "ours: no RECEIPT for the last message\n");
      return r;
    }
    r.Seconds = Seconds(start, TClock::now());
    r.CPU = SelfCPUSeconds() - cpu;
    r.Count = aRow.Count;
  } else if (aRow.Mode == mSub) {
    ours.Expected = aRow.Count;
    ours.Stomp.Subscribe("0", aDestination);
    // Until every message came or none came for 3 s.
    ours.Drain(aRow.Count, r);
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
        cpu = SelfCPUSeconds();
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
      cpu = SelfCPUSeconds() - cpu;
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
  r.BrokerCPU = ProcessCPUSeconds(aTarget.BrokerPid) - broker;
  return r;
}

// --- the script ---

TResult RunScript(const std::string& aCommand, const TRow& aRow, const TTarget& aTarget,
                  const std::string& aDestination) {
  static const char* modes[] = {"send", "sub", "lat"};
  const std::string cmd = aCommand + " " + modes[aRow.Mode] + " " + aTarget.URL + " '" + aDestination + "' " +
                          std::to_string(aRow.Count) + " " + std::to_string(aRow.Size);
  const double broker = ProcessCPUSeconds(aTarget.BrokerPid);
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
  r.BrokerCPU = ProcessCPUSeconds(aTarget.BrokerPid) - broker;
  return r;
}

// --- figures ---

struct TFigures : TRoundFigures {
  std::vector<double> P50, P99;
  void Add(const TResult& aResult) {
    if (!TRoundFigures::Add(aResult)) return;
    P50.push_back(aResult.P50);
    P99.push_back(aResult.P99);
  }
};

}  // namespace

int main(int argc, char** argv) {
  TRoundOptions options;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (options.Take(name, argv[i + 1])) continue;
    if (name == "--port")
      port = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr,
                   "usage: bench_stomp_broker [--rounds N] [--scale F] [--port P] [--only ours|stompjs]\n");
      return 2;
    }
  }
  const int rounds = options.Rounds;
  TTarget target;
  try {
    if (port == 0) port = std::stoi(ReadPeersEnv(PeersDir()).at("RABBIT_WEB_STOMP_PORT"));
    target.BrokerPid = PidFromFile(PeersDir() + "/rabbit/rabbit.pid", 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stomp_broker: %s (or give --port)\n", e.what());
    return 1;
  }
  target.URL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  const auto count = [&](int aBase) { return std::max(20, static_cast<int>(aBase * options.Scale)); };
  const std::vector<TRow> rows = {
      {"send 64 B", mSend, count(20000), 64},
      {"send 16 KiB", mSend, count(2000), 16384},
      {"subscribe 64 B", mSub, count(20000), 64},
      {"subscribe 16 KiB", mSub, count(2000), 16384},
      {"latency 64 B (p50/p99 us)", mLat, count(2000), 64},
  };
  const std::string node =
      "NODE_PATH='" + PeersDir() + "/node/node_modules' node '" + BenchDir() + "/stomp_bench.js'";
  const std::vector<const char*> names = {"ours", "stompjs"};
  const std::string stamp = std::to_string(getpid());

  std::printf("RabbitMQ pid %d, %s, %d rounds, load %.1f at start\n", target.BrokerPid, target.URL.c_str(),
              rounds, LoadAverage());
  std::fflush(stdout);
  std::vector<std::vector<TFigures>> figures(rows.size(), std::vector<TFigures>(2));
  RunRounds(options, rows.size(), names, [&](int round, std::size_t ri, int who) {
    const TRow& row = rows[ri];
    const std::string name =
        "zel-bench-" + stamp + "-" + std::to_string(ri) + "-" + std::to_string(round) + "-" + names[who];
    const std::string destination = (row.Mode == mSend ? "/topic/" : "/queue/") + name;
    if (row.Mode == mSub && !Fill(target, destination, row.Count, row.Size)) {
      std::fprintf(stderr, "could not fill %s\n", destination.c_str());
      return;
    }
    const TResult r =
        who == 0 ? RunOurs(row, target, destination) : RunScript(node, row, target, destination);
    figures[ri][who].Add(r);
    std::fprintf(
        stderr,
        "round %d %-26s %-8s %8.0f msg/s  %6.0f of %d  cpu %.1f us/msg  broker %.1f us/msg  p50 %.0f "
        "p99 %.0f us\n",
        round + 1, row.Name.c_str(), names[who], r.Rate(), r.Count, row.Count, r.CPUPerMessage(),
        r.BrokerPerMessage(), r.P50, r.P99);
  });

  PrintMediansHeading(rounds);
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
    if (!options.Runs(names[0])) o = "-";
    if (!options.Runs(names[1])) j = "-";
    std::printf("%-26s %15s %15s %9s   %-17s %-17s\n", rows[ri].Name.c_str(), o.c_str(), j.c_str(),
                ratio.c_str(), CPUCell(f[0]).c_str(), CPUCell(f[1]).c_str());
  }
  std::printf("load %.1f at end; latency ratio: stompjs p50 / ours p50\n", LoadAverage());
  return 0;
}

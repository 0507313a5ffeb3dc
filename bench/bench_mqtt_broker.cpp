// Our MQTT client against a local mosquitto, side by side with MQTT.js
// (bench/mqtt_bench.js) and Paho's Python client (bench/mqtt_bench_paho.py),
// both run as child processes against the same broker in the same run.
//
// Rows (MQTT 3.1.1, clean session):
// - QoS 0 publish throughput, 64 B and 16 KiB: COUNT publications, then one
//   QoS 1 message whose PUBACK shows the broker has read everything before;
// - QoS 1 and QoS 2 publish-and-acknowledge rate with WINDOW messages
//   outstanding (PUBACK, PUBCOMP);
// - subscriber receive throughput over ws:// and mqtt:// (TCP): the client
//   subscribes at QoS 0 and mosquitto_pub -l (TCP) publishes COUNT lines of
//   64 B; the rate runs from the first message to the last.
// Each row runs every client once per round, the order turning from round
// to round, and prints medians. CPU per message is the client process's
// (every thread, getrusage / process.cpuUsage / process_time) over the
// measured span; the broker's comes from /proc for the same span (the whole
// child run for the two scripts). The client whose CPU per message is below
// the broker's is not the limit: the broker is.
//
// Needs the loopback peers: PEERS_DIR with peers.env (tools/peers.sh
// start_mosquitto and write_env) and the npm peers in PEERS_DIR/node
// (tools/peers.sh install); /usr/bin/python3 with python3-paho-mqtt.
//   bench_mqtt_broker [--rounds N] [--scale F] [--window W] [--only ours|MQTT.js|paho]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zel/core/zelWebSocketClient.h"
#include "zel/protocols/zelMQTTClient.h"
#include "zelLiveBench.h"

namespace {

using namespace zel;
using namespace zel::bench;

std::string PeersDir() { return bench::PeersDir("/work/main/build/peers"); }

// One measurement (Count 0 when it failed); subscriber rows also keep
// mosquitto_pub's messages/s, start to exit.
struct TResult : bench::TRoundResult {
  double PublisherRate = 0;
};

struct TRow {
  std::string Name;
  bool Subscribe = false;
  bool TCP = false;  // the client connects over mqtt:// (subscriber rows)
  int Count = 0;
  int Size = 64;
  int QoS = 0;
};

struct TTarget {
  std::string WsURL, TcpURL, TcpHost;
  int TcpPort = 0;
  int BrokerPid = 0;
  int Window = 64;
};

// Writes aCount lines of 64 characters for mosquitto_pub -l (each line,
// without its newline, is one 64 B message).
std::string LinesFile(int aCount) {
  const std::string path = PeersDir() + "/mqtt_bench_lines_" + std::to_string(aCount) + ".txt";
  std::ofstream out(path, std::ios::trunc);
  const std::string line(64, 'y');
  for (int i = 0; i < aCount; ++i) out << line << '\n';
  return path;
}

bool RunPublisher(const TTarget& aTarget, const std::string& aTopic, const std::string& aLines, int aCount,
                  TResult& aResult) {
  const std::string cmd = "mosquitto_pub -h " + aTarget.TcpHost + " -p " + std::to_string(aTarget.TcpPort) +
                          " -q 0 -t '" + aTopic + "' -l < '" + aLines + "'";
  const auto start = TClock::now();
  if (std::system(cmd.c_str()) != 0) return false;
  aResult.PublisherRate = aCount / Seconds(start, TClock::now());
  return true;
}

// --- our client ---

class TOurs : public TSessionState {
 public:
  TOurs() {
    MQTT.HeartBeat.Enabled = false;
    MQTT.OnMQTTConnect = [this](TzelWSConnection*, bool, int aCode, const std::string&,
                                const TzelWSMQTTProperties&) { SetConnected(aCode == 0 ? 1 : -1); };
    const auto ack = [this](TzelWSConnection*, int, int, const std::string&, const TzelWSMQTTProperties&) {
      std::lock_guard<std::mutex> g(Lock);
      ++Acked;
      Changed.notify_all();
    };
    MQTT.OnMQTTPubAck = ack;
    MQTT.OnMQTTPubComp = ack;
    MQTT.OnMQTTSubscribe = [this](TzelWSConnection*, int, const std::vector<TzelWSMQTTReasonItem>&,
                                  const TzelWSMQTTProperties&) {
      std::lock_guard<std::mutex> g(Lock);
      Subscribed = true;
      Changed.notify_all();
    };
    MQTT.OnMQTTPublish = [this](TzelWSConnection*, const std::string&, const std::string&,
                                const TzelWSMQTTProperties&,
                                const TzelWSMQTTPUBLISH&) { Arrived(TClock::now()); };
    MQTT.OnMQTTDisconnect = [this](TzelWSConnection*, int, const std::string&, const TzelWSMQTTProperties&) {
      SetConnected(-1);
    };
    MQTT.SetClient(&Client);
  }
  ~TOurs() {
    Client.SetActive(false);
    MQTT.SetClient(nullptr);
  }

  TzelWSProtocol_MQTT_Client MQTT;
  int Acked = 0;
  bool Subscribed = false;
};

TResult RunOurs(const TRow& aRow, const TTarget& aTarget, const std::string& aTopic,
                const std::string& aLines) {
  TResult r;
  TOurs ours;
  if (!ours.Connect(aRow.TCP ? aTarget.TcpURL : aTarget.WsURL)) {
    std::fprintf(stderr, "ours: no CONNACK\n");
    return r;
  }
  if (aRow.Subscribe) {
    ours.Expected = aRow.Count;
    ours.MQTT.Subscribe(aTopic, mtqsAtMostOnce);
    if (!ours.Wait([&] { return ours.Subscribed; }, 30)) return r;
    const double broker = ProcessCPUSeconds(aTarget.BrokerPid);
    if (!RunPublisher(aTarget, aTopic, aLines, aRow.Count, r)) return r;
    // Until every message came or none came for 3 s.
    ours.Drain(aRow.Count, r);
    r.BrokerCPU = ProcessCPUSeconds(aTarget.BrokerPid) - broker;
    return r;
  }
  const TBytes payload(static_cast<std::size_t>(aRow.Size), 'x');
  const TzelMQTTBytesView view(payload.data(), payload.size());
  const double broker = ProcessCPUSeconds(aTarget.BrokerPid);
  const double cpu = SelfCPUSeconds();
  const auto start = TClock::now();
  if (aRow.QoS == 0) {
    for (int i = 0; i < aRow.Count; ++i) ours.MQTT.Publish(aTopic, view, mtqsAtMostOnce);
    if (!ours.MQTT.PublishAndWait(aTopic + "/end", "e", 120000, mtqsAtLeastOnce)) {
      std::fprintf(stderr, "ours: no PUBACK for the last message\n");
      return r;
    }
  } else {
    const auto qos = aRow.QoS == 1 ? mtqsAtLeastOnce : mtqsExactlyOnce;
    for (int sent = 0; sent < aRow.Count; ++sent) {
      if (!ours.Wait([&] { return sent - ours.Acked < aTarget.Window; })) return r;
      if (ours.MQTT.Publish(aTopic, view, qos) == 0) return r;
    }
    if (!ours.Wait([&] { return ours.Acked >= aRow.Count; })) return r;
  }
  r.Seconds = Seconds(start, TClock::now());
  r.CPU = SelfCPUSeconds() - cpu;
  r.BrokerCPU = ProcessCPUSeconds(aTarget.BrokerPid) - broker;
  r.Count = aRow.Count;
  return r;
}

// --- the scripts ---

TResult ParseResult(const std::string& aLine) {
  TResult r;
  std::istringstream in(aLine);
  std::string word;
  if (!(in >> word) || word != "result" || !(in >> r.Count >> r.Seconds >> r.CPU)) r = TResult{};
  return r;
}

TResult RunScript(const std::string& aCommand, const TRow& aRow, const TTarget& aTarget,
                  const std::string& aTopic, const std::string& aLines) {
  const std::string url = aRow.TCP ? aTarget.TcpURL : aTarget.WsURL;
  std::string cmd = aCommand + (aRow.Subscribe ? " sub " : " pub ") + url + " '" + aTopic + "' " +
                    std::to_string(aRow.Count);
  if (!aRow.Subscribe)
    cmd += " " + std::to_string(aRow.Size) + " " + std::to_string(aRow.QoS) + " " +
           std::to_string(aTarget.Window);
  const double broker = ProcessCPUSeconds(aTarget.BrokerPid);
  FILE* child = ::popen(cmd.c_str(), "r");
  if (!child) return {};
  TResult r;
  double publisher = 0;
  char line[512];
  while (std::fgets(line, sizeof(line), child)) {
    const std::string text(line);
    if (text.rfind("ready", 0) == 0) {
      if (!RunPublisher(aTarget, aTopic, aLines, aRow.Count, r)) break;
      publisher = r.PublisherRate;
    } else if (text.rfind("result", 0) == 0) {
      r = ParseResult(text);
      r.PublisherRate = publisher;
    }
  }
  if (::pclose(child) != 0) r = TResult{};
  r.BrokerCPU = ProcessCPUSeconds(aTarget.BrokerPid) - broker;
  return r;
}

// --- figures ---

struct TFigures : TRoundFigures {
  std::vector<double> Lost, PublisherRate;
  void Add(const TResult& aResult, int aExpected) {
    if (!TRoundFigures::Add(aResult)) return;
    Lost.push_back(aExpected - aResult.Count);
    if (aResult.PublisherRate > 0) PublisherRate.push_back(aResult.PublisherRate);
  }
};

}  // namespace

int main(int argc, char** argv) {
  TRoundOptions options;
  int window = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (options.Take(name, argv[i + 1])) continue;
    if (name == "--window")
      window = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(
          stderr,
          "usage: bench_mqtt_broker [--rounds N] [--scale F] [--window W] [--only ours|MQTT.js|paho]\n");
      return 2;
    }
  }
  const int rounds = options.Rounds;
  TTarget target;
  try {
    const auto env = ReadPeersEnv(PeersDir());
    target.TcpHost = "127.0.0.1";
    target.TcpPort = std::stoi(env.at("MOSQ_PORT"));
    target.WsURL = "ws://127.0.0.1:" + env.at("MOSQ_WS_PORT") + "/mqtt";
    target.TcpURL = "tcp://127.0.0.1:" + env.at("MOSQ_PORT");
    target.BrokerPid = PidFromFile(PeersDir() + "/run/mosquitto-" + env.at("MOSQ_PORT") + ".pid", 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mqtt_broker: %s\n", e.what());
    return 1;
  }
  target.Window = window;
  const auto count = [&](int aBase) { return std::max(10, static_cast<int>(aBase * options.Scale)); };
  const std::vector<TRow> rows = {
      {"QoS 0 publish 64 B", false, false, count(20000), 64, 0},
      {"QoS 0 publish 16 KiB", false, false, count(2000), 16384, 0},
      {"QoS 1 publish+PUBACK 64 B", false, false, count(5000), 64, 1},
      {"QoS 2 publish+PUBCOMP 64 B", false, false, count(3000), 64, 2},
      {"subscribe 64 B ws://", true, false, count(20000), 64, 0},
      {"subscribe 64 B mqtt://", true, true, count(20000), 64, 0},
  };
  const std::string node =
      "NODE_PATH='" + PeersDir() + "/node/node_modules' node '" + BenchDir() + "/mqtt_bench.js'";
  const std::string paho = "/usr/bin/python3 '" + BenchDir() + "/mqtt_bench_paho.py'";
  const std::vector<const char*> names = {"ours", "MQTT.js", "paho"};
  const std::string stamp = std::to_string(getpid());

  std::printf("mosquitto pid %d, ws %s, tcp %s, window %d, %d rounds, load %.1f at start\n", target.BrokerPid,
              target.WsURL.c_str(), target.TcpURL.c_str(), window, rounds, LoadAverage());
  std::fflush(stdout);
  std::vector<std::vector<TFigures>> figures(rows.size(), std::vector<TFigures>(3));
  RunRounds(options, rows.size(), names, [&](int round, std::size_t ri, int who) {
    const TRow& row = rows[ri];
    const std::string lines = row.Subscribe ? LinesFile(row.Count) : std::string();
    const std::string topic =
        "bench/" + stamp + "/" + std::to_string(ri) + "/" + std::to_string(round) + "/" + names[who];
    TResult r;
    if (who == 0)
      r = RunOurs(row, target, topic, lines);
    else
      r = RunScript(who == 1 ? node : paho, row, target, topic, lines);
    figures[ri][who].Add(r, row.Count);
    std::fprintf(stderr,
                 "round %d %-28s %-8s %8.0f msg/s  %6.0f of %d  cpu %.1f us/msg  broker %.1f us/msg\n",
                 round + 1, row.Name.c_str(), names[who], r.Rate(), r.Count, row.Count, r.CPUPerMessage(),
                 r.BrokerPerMessage());
  });

  PrintMediansHeading(rounds);
  std::printf("%-28s %9s %9s %9s %9s %9s   %-17s %-17s %-17s %s\n", "", "ours", "MQTT.js", "paho", "/MQTT.js",
              "/paho", "cpu ours/broker", "cpu MQTT.js/brk", "cpu paho/brk",
              "lost (ours/js/paho)  publisher msg/s");
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    const auto& f = figures[ri];
    const double o = Median(f[0].Rate), j = Median(f[1].Rate), p = Median(f[2].Rate);
    // A client left out by --only shows "-", one that failed every round "failed".
    const auto shown = [&](int aWho, double aRate) {
      return !options.Runs(names[aWho]) ? std::string("-") : Number(aRate);
    };
    std::vector<double> publisher;
    for (const auto& c : f) publisher.insert(publisher.end(), c.PublisherRate.begin(), c.PublisherRate.end());
    std::printf("%-28s %9s %9s %9s %9s %9s   %-17s %-17s %-17s %s/%s/%s  %s\n", rows[ri].Name.c_str(),
                shown(0, o).c_str(), shown(1, j).c_str(), shown(2, p).c_str(), Ratio(o, j).c_str(),
                Ratio(o, p).c_str(), CPUCell(f[0]).c_str(), CPUCell(f[1]).c_str(), CPUCell(f[2]).c_str(),
                Micro(f[0].Lost).c_str(), Micro(f[1].Lost).c_str(), Micro(f[2].Lost).c_str(),
                publisher.empty() ? "" : Number(Median(publisher)).c_str());
  }
  std::printf(
      "load %.1f at end; subscriber rows: mosquitto_pub -l over TCP publishes (its rate: last column)\n",
      LoadAverage());
  return 0;
}

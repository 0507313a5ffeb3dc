// The desktop window under a full-speed Kraken book stream, offscreen:
// event-loop lateness and resident memory while the local Kraken WebSocket
// test server sends depth-1000 book updates back to back.
//
//   ZEL_KRAKEN_WS_URL=wss://127.0.0.1:<port>/ ZEL_CA_FILE=<ca.pem> bench_window [seconds]
//
// The window is started, subscribes a depth-1000 XBT/USD book through its
// own button and asks the server (its "stream" steering text) to send book
// updates for the run's length. A 5 ms precise timer measures how late each
// tick runs past its period (the event loop's latency); /proc/self/statm
// gives the resident size once per second. The table lists the data
// messages the window handled, the lateness percentiles and the resident
// size at start, end and its maximum, with the load average around the run.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zel/base/zelJSON.h"
#include "zelQtMainThread.h"
#include "zelWindow.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr int kTickMs = 5;

// Runs the event loop until aDone() or the deadline.
bool WaitUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
  QDeadlineTimer deadline(aTimeoutMs);
  while (!aDone()) {
    if (deadline.hasExpired()) return aDone();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

bool WaitLine(zel::demo::TfrmWebSocketClient& aWindow, const QString& aPrefix, int aTimeoutMs = 20000) {
  return WaitUntil(
      [&] {
        for (const QString& l : aWindow.LogLines())
          if (l.startsWith(aPrefix)) return true;
        return false;
      },
      aTimeoutMs);
}

QPushButton* Button(QWidget* aWindow, const char* aPage, const QString& aCaption) {
  auto* page = aWindow->findChild<QWidget*>(aPage);
  if (page == nullptr) return nullptr;
  for (auto* b : page->findChildren<QPushButton*>())
    if (b->text() == aCaption) return b;
  return nullptr;
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// CPU seconds (user + system) this process used so far.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double Percentile(std::vector<double> aValues, double aFraction) {
  if (aValues.empty()) return 0;
  std::sort(aValues.begin(), aValues.end());
  const auto i = static_cast<std::size_t>(aFraction * static_cast<double>(aValues.size() - 1) + 0.5);
  return aValues[std::min(i, aValues.size() - 1)];
}

int Fail(zel::demo::TfrmWebSocketClient& aWindow, const char* aWhat) {
  std::fprintf(stderr, "bench_window: %s\n", aWhat);
  const QStringList lines = aWindow.LogLines();
  for (qsizetype i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "  %s\n", lines[i].left(200).toStdString().c_str());
  return 1;
}

int Run(int aSeconds) {
  const auto endpoints = zel::demo::TzelKrakenEndpoints::FromEnvironment();
  if (endpoints.WsURL.empty()) {
    std::fprintf(
        stderr,
        "bench_window: set ZEL_KRAKEN_WS_URL (and ZEL_CA_FILE) to the local Kraken WebSocket server\n");
    return 2;
  }
  zel::demo::TfrmWebSocketClient w(endpoints);
  w.show();

  std::atomic<long> data{0};
  auto onData = w.KRAKEN.OnKrakenData;
  w.KRAKEN.OnKrakenData = [&data, onData](zel::TzelWS_API_Kraken_Base& aSender, std::string_view aData) {
    data.fetch_add(1, std::memory_order_relaxed);
    if (onData) onData(aSender, aData);
  };

  w.btnStartClick();
  if (!WaitLine(w, "#connected to KRAKEN server")) return Fail(w, "the window did not connect");
  w.cboKrakenDepth->setCurrentIndex(w.cboKrakenDepth->findText("depth 1000"));
  QPushButton* subscribe = Button(&w, "tabKrakenWSPublic", "Subscribe Book");
  if (subscribe == nullptr) return Fail(w, "no Subscribe Book button");
  subscribe->click();
  if (!WaitLine(w, "#subscribed: book XBT/USD book-1000")) return Fail(w, "the book was not subscribed");
  // The snapshot's data event, before the stream starts.
  if (!WaitUntil([&] { return data.load() >= 1; }, 20000)) return Fail(w, "no book snapshot");

  const double rssStart = ResidentMiB();
  double rssMax = rssStart;
  std::vector<double> rssSamples{rssStart};
  std::vector<double> lateness;
  double worstAt = 0;  // seconds into the run of the latest tick
  lateness.reserve(static_cast<std::size_t>(aSeconds) * 1000 / kTickMs + 64);
  const std::string loadBefore = LoadAverage();

  TClock::time_point begin = TClock::now();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  TClock::time_point last = TClock::now();
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const TClock::time_point now = TClock::now();
    const double gapMs = std::chrono::duration<double, std::milli>(now - last).count();
    const double late = std::max(0.0, gapMs - kTickMs);
    if (lateness.empty() || late > *std::max_element(lateness.begin(), lateness.end()))
      worstAt = std::chrono::duration<double>(now - begin).count();
    lateness.push_back(late);
    last = now;
  });
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] {
    const double r = ResidentMiB();
    rssSamples.push_back(r);
    rssMax = std::max(rssMax, r);
  });

  const long dataStart = data.load();
  const double cpuStart = CpuSeconds();
  zel::TzelJSON steer;
  steer.AddPair("event", "zelTest");
  steer.AddPair("action", "stream");
  steer.AddPair("pair", "XBT/USD");
  steer.AddPair("ms", static_cast<std::int32_t>(aSeconds * 1000));
  w.WSClient.WriteData(steer.GetText());
  last = TClock::now();
  begin = last;
  tick.start(kTickMs);
  sample.start(1000);
  QEventLoop loop;
  QTimer::singleShot(aSeconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
  tick.stop();
  sample.stop();
  const double elapsed = std::chrono::duration<double>(TClock::now() - begin).count();
  const long received = data.load() - dataStart;
  const double cpuUsed = CpuSeconds() - cpuStart;
  const double rssEnd = ResidentMiB();
  rssMax = std::max(rssMax, rssEnd);
  const std::string loadAfter = LoadAverage();
  // What was still queued when the run ended (sent but not yet handled):
  // handled until a half second brings no more than the server's regular
  // pace (one update per 100 ms), for at most a minute.
  long settled = data.load();
  const TClock::time_point drainBegin = TClock::now();
  for (int i = 0; i < 120; ++i) {
    WaitUntil([] { return false; }, 500);
    const long now = data.load();
    const bool idle = now - settled <= 10;
    settled = now;
    if (idle) break;
  }
  const long backlog = settled - dataStart - received;
  const double drainSeconds =
      std::chrono::duration<double>(TClock::now() - drainBegin).count() - (backlog > 0 ? 0.5 : 0.0);
  const qsizetype logLines = w.LogLines().size();

  w.btnStopClick();
  WaitUntil([&] { return !w.WSClient.Active(); }, 10000);

  std::printf("bench_window: depth-1000 XBT/USD book streamed for %.1f s (offscreen)\n", elapsed);
  std::printf("  load average before: %s   after: %s   (cores: %ld)\n", loadBefore.c_str(), loadAfter.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  %-34s %12ld\n", "data messages handled", received);
  std::printf("  %-34s %12.0f\n", "data messages per second", static_cast<double>(received) / elapsed);
  std::printf("  %-34s %12.2f\n", "window CPU seconds (all threads)", cpuUsed);
  std::printf("  %-34s %12ld\n", "handled after the run (backlog)", backlog);
  std::printf("  %-34s %12.1f\n", "backlog drained in (s)", backlog > 0 ? drainSeconds : 0.0);
  std::printf("  %-34s %12lld\n", "log lines kept", static_cast<long long>(logLines));
  std::printf("  %-34s %12zu\n", "5 ms timer ticks", lateness.size());
  std::printf("  %-34s %12.2f\n", "tick lateness p50 (ms)", Percentile(lateness, 0.50));
  std::printf("  %-34s %12.2f\n", "tick lateness p99 (ms)", Percentile(lateness, 0.99));
  std::printf("  %-34s %12.2f\n", "tick lateness max (ms)",
              lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end()));
  std::printf("  %-34s %12.1f\n", "worst tick at (s into the run)", worstAt);
  std::printf(
      "  %-34s %12ld\n", "ticks later than 50 ms",
      static_cast<long>(std::count_if(lateness.begin(), lateness.end(), [](double l) { return l > 50; })));
  std::printf("  %-34s %12.1f\n", "resident MiB at start", rssStart);
  std::printf("  %-34s %12.1f\n", "resident MiB at end", rssEnd);
  std::printf("  %-34s %12.1f\n", "resident MiB max", rssMax);
  std::printf("  resident MiB per second:");
  for (double r : rssSamples) std::printf(" %.1f", r);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  QApplication app(argc, argv);
  int code = 0;
  {
    zel::demo::TzelQtMainThread mainThread;
    zel::SetMainThread(&mainThread);
    code = Run(seconds);
    zel::SetMainThread(nullptr);
  }
  return code;
}

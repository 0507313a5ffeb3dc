// Clocks and memory figures shared by the clients of bench_ws.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench_ws_peers.h"

namespace zelbench {

// Steady clock: it is monotonic, so only the difference between two calls means anything.
double WallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// User plus system time; e.g. 1 s + 500000 µs user and 250000 µs system gives 1 + 750000 / 1e6 =
// 1.75.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

namespace {

// The number after aField (with its colon) in /proc/self/status; 0 when
// missing.
double StatusField(const char* aField) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  const std::size_t n = std::strlen(aField);
  double value = 0;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::strncmp(line, aField, n) == 0) {
      // strtod skips the blanks after the field name; VmRSS is in kB, hence the * 1024 below.
      value = std::strtod(line + n, nullptr);
      break;
    }
  }
  std::fclose(f);
  return value;
}

}  // namespace

double ResidentBytes() { return StatusField("VmRSS:") * 1024; }

int ThreadCount() { return static_cast<int>(StatusField("Threads:")); }

void MeasureIdle(TScaleRun& aRun, double aResidentBefore) {
  // There is a 300 ms settle first, then CPU is taken over one idle second and divided by the
  // measured wall time, since the sleep may overrun; 0.02 s over 1.0 s gives 0.02.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  aRun.GrownBytes = ResidentBytes() - aResidentBefore;
  aRun.Threads = ThreadCount();
  const double c0 = ProcessCpuSeconds(), w0 = WallSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  aRun.IdleCpu = (ProcessCpuSeconds() - c0) / (WallSeconds() - w0);
}

}  // namespace zelbench

// The set-ups the WebSocket client benchmarks run in:
//   free    no pinning: the bench, its clients and the server process go
//           wherever the scheduler puts them (the server usually on another
//           core than the client);
//   pinned  every thread of the bench, and the server started after it,
//           on one CPU: server and client share the core, so the client's
//           own CPU cost per message shows in its throughput.
// Pinning goes through sched_setaffinity for every thread of the process
// before the server is forked, so the server (and any child) inherits it;
// the free set-up restores the mask the process started with.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelbench {

struct TSetup {
  std::string Name;  // "free" or "pinned"
  int Cpu = -1;      // the one CPU when pinned
};

/// "free,pinned" (any order, either alone) with aCpu for the pinned one.
/// Throws std::invalid_argument for any other name.
inline std::vector<TSetup> ParseSetups(const std::string& aList, int aCpu) {
  std::vector<TSetup> setups;
  std::size_t from = 0;
  while (from <= aList.size()) {
    const std::size_t comma = std::min(aList.find(',', from), aList.size());
    const std::string name = aList.substr(from, comma - from);
    if (name == "free")
      setups.push_back({name, -1});
    else if (name == "pinned")
      setups.push_back({name, aCpu});
    else
      throw std::invalid_argument("unknown set-up \"" + name + "\" (free, pinned)");
    from = comma + 1;
  }
  return setups;
}

/// The CPUs this process may run on when it started (read on first call:
/// call it before any pinning).
inline const cpu_set_t& StartAffinity() {
  static const cpu_set_t mask = [] {
    cpu_set_t m;
    CPU_ZERO(&m);
    if (sched_getaffinity(0, sizeof(m), &m) != 0)
      for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &m);
    return m;
  }();
  return mask;
}

/// Applies aSetup to every thread of this process (the threads it creates
/// and the processes it forks inherit it). Throws when the CPU is not one
/// this process may use.
inline void ApplySetup(const TSetup& aSetup) {
  cpu_set_t mask = StartAffinity();
  if (aSetup.Cpu >= 0) {
    if (aSetup.Cpu >= CPU_SETSIZE || !CPU_ISSET(aSetup.Cpu, &mask))
      throw std::runtime_error("CPU " + std::to_string(aSetup.Cpu) + " is not available to this process");
    CPU_ZERO(&mask);
    CPU_SET(aSetup.Cpu, &mask);
  }
  if (sched_setaffinity(0, sizeof(mask), &mask) != 0) throw std::runtime_error("sched_setaffinity failed");
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid > 0) sched_setaffinity(tid, sizeof(mask), &mask);
    }
    closedir(tasks);
  }
}

/// One line saying which set-up ran.
inline std::string SetupText(const TSetup& aSetup) {
  if (aSetup.Cpu >= 0)
    return "set-up pinned: bench, clients and server all on CPU " + std::to_string(aSetup.Cpu);
  return "set-up free: no pinning (" + std::to_string(CPU_COUNT(&StartAffinity())) +
         " CPUs; the server may run beside the client)";
}

/// "1.23 1.10 0.98": the load averages of /proc/loadavg.
inline std::string LoadAverage() {
  double load[3] = {-1, -1, -1};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace zelbench

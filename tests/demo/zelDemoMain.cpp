// The demo tests run inside a QApplication (offscreen unless a platform is
// chosen) whose event loop is the library's main thread.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "zelQtMainThread.h"

namespace {

// Where the program was when a fatal signal came: a crash report says
// whether it happened inside a test or while the process was ending.
std::atomic<const char*> gPhase{"starting"};

void Write(const char* aText) { (void)!write(STDERR_FILENO, aText, std::strlen(aText)); }

// Writes the signal, the phase and the crashing thread's stack to standard
// error, then lets the signal take its default course.
[[maybe_unused]] void OnFatalSignal(int aSignal) {
  Write("zel_demo_tests: fatal signal ");
  Write(strsignal(aSignal));
  Write(" while ");
  Write(gPhase.load());
  Write("; stack:\n");
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  std::signal(aSignal, SIG_DFL);
  std::raise(aSignal);
}

void InstallCrashReport() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // theirs report better
  void* warmUp[1];
  (void)backtrace(warmUp, 1);  // loads the unwinder now, not inside the handler
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(s, OnFatalSignal);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  InstallCrashReport();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  zel::demo::TzelQtMainThread mainThread;
  zel::SetMainThread(&mainThread);
  gPhase = "running the tests";
  const int code = RUN_ALL_TESTS();
  gPhase = "ending the process";
  zel::SetMainThread(nullptr);
  return code;
}

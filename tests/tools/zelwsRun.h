// Running the command-line tools from the tests: a child process with its
// standard input fed from a string (or kept open), standard output and error
// captured, and a time limit after which it is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zelWaitUntil.h"

namespace zel::test {

struct TRunResult {
  int Status = -1;  ///< exit status; -1 when killed (time-out) or signalled
  bool TimedOut = false;
  std::string Out;
  std::string Err;
  double Seconds = 0;
};

inline std::string ZelwsPath() {
  const std::string path = std::string(ZEL_BINARY_DIR) + "/tools/zelws";
  if (::access(path.c_str(), X_OK) != 0)
    throw std::runtime_error(path + " is missing: build the zelws target (ZEL_BUILD_TOOLS=ON)");
  return path;
}

/// Runs aArgs[0] with its arguments. aInput goes to standard input, which
/// is then closed, or left open until the child ends when aKeepStdinOpen.
inline TRunResult RunProcess(const std::vector<std::string>& aArgs, const std::string& aInput, int aTimeoutMs,
                             bool aKeepStdinOpen = false) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int inFd = in[1];
  if (aInput.empty() && !aKeepStdinOpen) {
    ::close(inFd);
    inFd = -1;
  }
  TRunResult r;
  int outFd = out[0], errFd = err[0];
  while (outFd >= 0 || errFd >= 0) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (elapsed > aTimeoutMs) {
      r.TimedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    std::vector<pollfd> fds;
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    const bool writing = inFd >= 0 && written < aInput.size();
    if (writing) fds.push_back({inFd, POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 50);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        const ssize_t n = ::write(inFd, aInput.data() + written, aInput.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || (written == aInput.size() && !aKeepStdinOpen)) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof(buf));
      std::string& dest = p.fd == outFd ? r.Out : r.Err;
      if (n > 0) {
        dest.append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p.fd);
        (p.fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) ::close(fd);
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.Status = !r.TimedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

/// Starts a background process (own process group, output to aLogFile) and
/// returns its pid.
inline pid_t StartBackground(const std::vector<std::string>& aArgs, const std::string& aLogFile) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(aLogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nul = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (nul >= 0) ::dup2(nul, 0);
    std::vector<char*> argv;
    for (const std::string& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

/// Ends a process started by StartBackground (its group) and reaps it:
/// waits up to aWaitMs for it to exit by itself, then stops it. Returns its
/// exit status, or -1 when it had to be stopped.
inline int StopBackground(pid_t aPid, int aWaitMs) {
  int status = 0;
  if (aWaitMs > 0 && WaitUntil([&] { return ::waitpid(aPid, &status, WNOHANG) == aPid; }, aWaitMs))
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::kill(-aPid, SIGTERM);
  ::kill(aPid, SIGTERM);
  ::waitpid(aPid, &status, 0);
  return -1;
}

/// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < aText.size()) {
    std::size_t nl = aText.find('\n', start);
    if (nl == std::string::npos) nl = aText.size();
    lines.push_back(aText.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace zel::test

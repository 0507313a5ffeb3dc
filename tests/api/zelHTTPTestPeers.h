// Loopback HTTP and HTTPS peers for the REST client tests, started once per
// test program: tests/peers/http_peer.py under /usr/bin/python3, behind a
// test CA made with openssl in a temporary folder.
//
// Each peer watches its stdin, a pipe held by this process, and exits when
// it closes, so no peer outlives a crashed test program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/zelLoopback.h"

extern char** environ;

namespace zel::test {

/// A child process with its stdin on a pipe held here (closed, with a
/// SIGTERM, when the object goes) and its stdout on a pipe or in a file.
class TzelTestProcess {
 public:
  /// Without aReadStdout, stdout and stderr go to aOutputFile.
  TzelTestProcess(std::vector<std::string> aArgs, bool aReadStdout,
                  const std::string& aOutputFile = "/dev/null") {
    int out[2] = {-1, -1}, in[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || (aReadStdout && ::pipe2(out, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (auto& a : aArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (aReadStdout) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      // Keeps the peer's chatter out of the test output.
      posix_spawn_file_actions_addopen(&actions, 1, aOutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    FStdin = in[1];
    if (aReadStdout) {
      ::close(out[1]);
      FStdout = out[0];
    }
    if (rc != 0) {
      FPid = -1;
      Stop();
      throw std::runtime_error("cannot start " + aArgs[0]);
    }
  }
  ~TzelTestProcess() { Stop(); }
  TzelTestProcess(const TzelTestProcess&) = delete;
  TzelTestProcess& operator=(const TzelTestProcess&) = delete;

  /// The first line the process writes, within aSeconds ("" otherwise).
  std::string ReadLine(int aSeconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
    while (FStdout >= 0 && line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{FStdout, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[64];
      ssize_t n = ::read(FStdout, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line;
  }

  void Stop() {
    if (FStdout >= 0) ::close(FStdout);
    if (FStdin >= 0) ::close(FStdin);
    FStdout = FStdin = -1;
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      int status = 0;
      ::waitpid(FPid, &status, 0);
    }
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  int FStdin = -1;
  int FStdout = -1;
};

using zel::zelFreeLoopbackPort;

/// Waits until 127.0.0.1:aPort accepts a connection; false after aSeconds.
inline bool zelWaitForLoopbackPort(int aPort, int aSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (zelLoopbackAccepts(static_cast<std::uint16_t>(aPort))) return true;
    ::poll(nullptr, 0, 20);
  }
  return false;
}

/// One http_peer.py process.
class TzelHTTPTestPeer {
 public:
  explicit TzelHTTPTestPeer(const std::vector<std::string>& aArgs) : FProcess(Args(aArgs), true) {
    // The peer prints "PORT <n>" once it listens.
    std::string line = FProcess.ReadLine(15);
    if (line.rfind("PORT ", 0) != 0) {
      std::string args;
      for (const auto& a : aArgs) args += a + " ";
      throw std::runtime_error("http_peer.py did not start (args: " + args + "), said: " + line);
    }
    FPort = std::stoi(line.substr(5));
  }

  int Port() const { return FPort; }

 private:
  static std::vector<std::string> Args(const std::vector<std::string>& aArgs) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(ZEL_SOURCE_DIR) + "/tests/peers/http_peer.py"};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    return args;
  }

  TzelTestProcess FProcess;
  int FPort = 0;
};

/// The test CA, its server and client certificates, and the peers.
struct TzelHTTPTestPeers {
  std::filesystem::path Dir;
  std::string CAFile, ServerCert, ServerKey, ClientCert, ClientKey;
  static constexpr const char* kClientKeyPassword = "client-key-pass";
  std::unique_ptr<TzelHTTPTestPeer> Plain;      // http on 127.0.0.1
  std::unique_ptr<TzelHTTPTestPeer> PlainV6;    // http on ::1
  std::unique_ptr<TzelHTTPTestPeer> TLS;        // https, certificate for DNS:localhost, ALPN http/1.1
  std::unique_ptr<TzelHTTPTestPeer> TLS13;      // https, TLS 1.3 only
  std::unique_ptr<TzelHTTPTestPeer> MutualTLS;  // https, client certificate required

  TzelHTTPTestPeers() {
    char tmpl[] = "/tmp/zel-rest-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    Dir = tmpl;
    const std::string d = Dir.string();
    CAFile = d + "/ca.pem";
    ServerCert = d + "/server.pem";
    ServerKey = d + "/server.key";
    ClientCert = d + "/client.pem";
    ClientKey = d + "/client.key";
    WriteFile(d + "/server.ext", "subjectAltName=DNS:localhost\n");
    WriteFile(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    Run("openssl req -x509 " + ec + " -nodes -keyout " + d + "/ca.key -out " + CAFile +
        " -days 2 -subj '/CN=zel REST test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    Run("openssl req " + ec + " -nodes -keyout " + ServerKey + " -out " + d +
        "/server.csr -subj /CN=localhost");
    Run("openssl x509 -req -in " + d + "/server.csr -CA " + CAFile + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + ServerCert + " -days 2 -extfile " + d + "/server.ext");
    Run("openssl req " + ec + " -passout pass:" + kClientKeyPassword + " -keyout " + ClientKey + " -out " +
        d + "/client.csr -subj '/CN=zel REST test client'");
    Run("openssl x509 -req -in " + d + "/client.csr -CA " + CAFile + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + ClientCert + " -days 2 -extfile " + d + "/client.ext");

    Plain = std::make_unique<TzelHTTPTestPeer>(std::vector<std::string>{});
    PlainV6 = std::make_unique<TzelHTTPTestPeer>(std::vector<std::string>{"--host", "::1"});
    TLS = std::make_unique<TzelHTTPTestPeer>(
        std::vector<std::string>{"--cert", ServerCert, "--key", ServerKey, "--alpn", "http/1.1"});
    TLS13 = std::make_unique<TzelHTTPTestPeer>(
        std::vector<std::string>{"--cert", ServerCert, "--key", ServerKey, "--tls-only", "1.3"});
    MutualTLS = std::make_unique<TzelHTTPTestPeer>(
        std::vector<std::string>{"--cert", ServerCert, "--key", ServerKey, "--client-ca", CAFile});
  }
  ~TzelHTTPTestPeers() {
    // Kept after a failure: the peers' output and the logs are in it.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) return;
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  static std::string URL(const TzelHTTPTestPeer& aPeer, const std::string& aPath, const char* aBase) {
    return std::string(aBase) + ":" + std::to_string(aPeer.Port()) + aPath;
  }
  std::string PlainURL(const std::string& aPath) const { return URL(*Plain, aPath, "http://127.0.0.1"); }
  std::string TLSURL(const std::string& aPath) const { return URL(*TLS, aPath, "https://localhost"); }

  /// The process-wide instance, started on first use. Throws with the
  /// reason when a peer cannot be started.
  static TzelHTTPTestPeers& Get() {
    static TzelHTTPTestPeers peers;
    return peers;
  }

 private:
  static void WriteFile(const std::string& aName, const std::string& aText) { std::ofstream(aName) << aText; }
  static void Run(const std::string& aCommand) {
    if (std::system((aCommand + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("test CA set-up failed: " + aCommand);
  }
};

}  // namespace zel::test

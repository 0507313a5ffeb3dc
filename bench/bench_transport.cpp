// Receive throughput of the transport's read path against bare loops.
//
// A sender thread streams the same byte count over loopback; the receiver is
// either the TCP client (read thread, receive buffer, OnRead consuming in
// place) or a bare loop (recv() into one buffer, or SSL_read over an
// in-process TLS server with a throwaway certificate). Each run prints MB/s
// (MB = 10^6 bytes) and the CPU seconds of the receiving thread, then the
// ratios transport / bare (goal: >= 0.85).
//
//   bench_transport                  256 MiB per run
//   bench_transport --bytes=1G       1 GiB per run (also K, M suffixes)
//   bench_transport --repeats=5      best of 5 runs per variant (default 3)
// Google Benchmark flags (--benchmark_filter=...) work as usual.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zel/transport/zelTCPClient.h"
#include "zel/transport/zelTLS.h"

namespace {

// Bytes each sender writes per run, and the count every receiver waits for; the default is
// 268435456 bytes (256 MiB), and --bytes replaces it.
std::uint64_t gBytes = 256ull << 20;
int gRepeats = 3;  // each variant runs this often; the best run counts (the machine may be busy)

// One receive run: wall seconds of the receive, and CPU seconds of the receiving thread alone.
struct TResult {
  double Seconds = 0;
  double CpuSeconds = 0;
};
// Filled by Record under the keys "recv", "plain", "SSL_read" and "tls", and read by main after
// all benchmarks ran; a key is absent when the filter skipped its benchmark.
std::map<std::string, TResult> gResults;

// Counts CPU time of the calling thread only, so a start and an end value must be taken on the
// same thread to give a meaningful difference.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --- loopback plumbing ---

int Listen(std::uint16_t& aPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The zeroed address leaves port 0, so bind picks a free loopback port; getsockname below reads
  // it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // A benchmark without a listener cannot run, so any failure here ends the process.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port arrives in network byte order.
  aPort = ntohs(a.sin_port);
  return fd;
}

int ConnectBlocking(std::uint16_t aPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(aPort);
  // Succeeds before the sender thread accepts, because the listener already exists and queues the
  // connection in its backlog.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

// A 256 KiB pattern built once on first use and only read afterwards, by both the plain and the
// TLS sender.
const std::vector<std::uint8_t>& Chunk() {
  static const std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> c(256 * 1024);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return c;
  }();
  return chunk;
}

void SendStream(int aSocket) {
  const auto& chunk = Chunk();
  std::uint64_t left = gBytes;
  while (left > 0) {
    // The last chunk is shortened: with 300 KiB to send, chunks of 256 KiB and then 44 KiB go out.
    const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
    std::size_t off = 0;
    // send may accept only part of the range, so the rest of the chunk is retried from off.
    while (off < n) {
      // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
      ssize_t r = ::send(aSocket, chunk.data() + off, n - off, MSG_NOSIGNAL);
      // On error or a closed peer the stream ends early; the receiver then reports fewer bytes
      // than gBytes.
      if (r <= 0) return;
      off += static_cast<std::size_t>(r);
    }
    left -= n;
  }
}

// --- in-process TLS server with a throwaway certificate ---

struct TServerTLS {
  SSL_CTX* Ctx = nullptr;
  // Makes a P-256 key and a certificate valid for one hour, signed by itself (the issuer is the
  // subject name). The context keeps its own references, so the local cert and key are freed here.
  TServerTLS() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    Ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(Ctx, cert);
    SSL_CTX_use_PrivateKey(Ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TServerTLS() { SSL_CTX_free(Ctx); }
};

void SendStreamTLS(int aSocket, SSL_CTX* aCtx) {
  SSL* ssl = SSL_new(aCtx);
  SSL_set_fd(ssl, aSocket);
  if (SSL_accept(ssl) == 1) {
    const auto& chunk = Chunk();
    std::uint64_t left = gBytes;
    while (left > 0) {
      // n is at most the 256 KiB chunk size, so it fits an int.
      const int n = static_cast<int>(left < chunk.size() ? left : chunk.size());
      if (SSL_write(ssl, chunk.data(), n) <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    // Sends the TLS close alert only after a successful handshake; the SSL object is freed either
    // way.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

// Runs aSender on the accepted socket of a fresh listener.
template <class F>
std::thread ServeOnce(std::uint16_t& aPort, F aSender) {
  // The listener exists before this returns, so aPort is already valid for the caller's connect.
  // The thread serves a single connection and closes it after aSender, which gives the plain
  // receiver its end of stream.
  int listenFd = Listen(aPort);
  return std::thread([listenFd, aSender] {
    int s = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listenFd);
    if (s < 0) return;
    aSender(s);
    ::close(s);
  });
}

// --- receivers ---

TResult BareRecv() {
  std::uint16_t port;
  std::thread sender = ServeOnce(port, [](int s) { SendStream(s); });
  int fd = ConnectBlocking(port);
  std::vector<std::uint8_t> buf(256 * 1024);
  // Timing starts after the connect, so connection setup is not measured.
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // n == 0 is the sender's close after the last byte; an error also ends the loop.
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    benchmark::DoNotOptimize(buf.data());
  }
  // Captured before close and join, so teardown stays out of the figures.
  TResult r{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            ThreadCpuSeconds() - cpu0};
  ::close(fd);
  sender.join();
  // A short count is only printed; the timing is returned regardless.
  if (total != gBytes) std::printf("bare recv: got %llu bytes\n", static_cast<unsigned long long>(total));
  return r;
}

TResult BareSSLRead(SSL_CTX* aServerCtx) {
  std::uint16_t port;
  std::thread sender = ServeOnce(port, [aServerCtx](int s) { SendStreamTLS(s, aServerCtx); });
  int fd = ConnectBlocking(port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The handshake finishes before timing starts.
  if (SSL_connect(ssl) != 1) std::abort();
  std::vector<std::uint8_t> buf(256 * 1024);
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  // Stops once gBytes arrived instead of waiting for the close alert.
  while (total < gBytes) {
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    benchmark::DoNotOptimize(buf.data());
  }
  TResult r{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            ThreadCpuSeconds() - cpu0};
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  sender.join();
  if (total != gBytes) std::printf("bare SSL_read: got %llu bytes\n", static_cast<unsigned long long>(total));
  return r;
}

// The TCP client: its read thread fills the receive buffer and OnRead
// consumes it in place, as the frame reader does.
TResult Transport(SSL_CTX* aServerCtx) {
  std::uint16_t port;
  // A null context selects the plain sender, a context the TLS sender.
  std::thread sender = aServerCtx ? ServeOnce(port, [aServerCtx](int s) { SendStreamTLS(s, aServerCtx); })
                                  : ServeOnce(port, [](int s) { SendStream(s); });
  zel::TzelIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = port;
  if (aServerCtx) {
    zel::TzelTLS_Options tls;
    tls.VerifyCertificate = false;  // throwaway certificate
    client.SetIOHandler(zel::zelCreateTLSHandler(tls));
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::uint64_t total = 0;
  // cpuStart stays -1 until the read thread's first round sets it once.
  double cpuStart = -1, cpuEnd = 0;
  std::chrono::steady_clock::time_point tEnd;
  // Both on the read thread: its CPU time from its first round.
  client.OnThread = [&](zel::TzelIdTCPClient&) {
    if (cpuStart < 0) cpuStart = ThreadCpuSeconds();
  };
  // Runs on the read thread: counts and consumes every buffered byte, so the receive buffer never
  // holds data between rounds.
  client.OnRead = [&](zel::TzelIdTCPClient& c) {
    zel::TzelRecvBuffer& in = c.InputBuffer();
    benchmark::DoNotOptimize(in.Data());
    total += in.Size();
    in.Consume(in.Size());
    // The end times are taken on the read thread before waking the waiting thread, so cpuEnd -
    // cpuStart is that thread's CPU time.
    if (total >= gBytes) {
      cpuEnd = ThreadCpuSeconds();
      tEnd = std::chrono::steady_clock::now();
      // done is set under the mutex so the wait's predicate cannot miss the notification.
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    }
  };
  // t0 comes before Connect, so these runs include connect and, with TLS, the handshake, which the
  // bare loops exclude.
  const auto t0 = std::chrono::steady_clock::now();
  client.Connect();
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  // Disconnect follows the wait; only then is the sender joined.
  client.Disconnect();
  sender.join();
  return TResult{std::chrono::duration<double>(tEnd - t0).count(), cpuEnd - cpuStart};
}

// Runs aRun gRepeats times and keeps the run with the fewest seconds; its CPU seconds come from
// that same run, not from the lowest CPU figure.
template <class F>
TResult Best(F aRun) {
  TResult best = aRun();
  for (int i = 1; i < gRepeats; ++i) {
    TResult r = aRun();
    if (r.Seconds < best.Seconds) best = r;
  }
  return best;
}

// Reports the best run as the iteration's manual time; e.g. 268435456 bytes in 0.5 s gives an MB/s
// counter of 536.9.
void Record(benchmark::State& aState, const std::string& aName, TResult aResult) {
  aState.SetIterationTime(aResult.Seconds);
  aState.counters["MB/s"] = static_cast<double>(gBytes) / 1e6 / aResult.Seconds;
  aState.counters["cpu_s"] = aResult.CpuSeconds;
  gResults[aName] = aResult;
}

// Created on the first TLS benchmark, inside Best's first run but before that run's timing starts,
// so key generation is not timed.
TServerTLS& ServerTLS() {
  static TServerTLS tls;
  return tls;
}

void BM_BareRecv(benchmark::State& aState) {
  for (auto _ : aState) Record(aState, "recv", Best([] { return BareRecv(); }));
}
void BM_TransportPlain(benchmark::State& aState) {
  for (auto _ : aState) Record(aState, "plain", Best([] { return Transport(nullptr); }));
}
void BM_BareSSLRead(benchmark::State& aState) {
  for (auto _ : aState) Record(aState, "SSL_read", Best([] { return BareSSLRead(ServerTLS().Ctx); }));
}
void BM_TransportTLS(benchmark::State& aState) {
  for (auto _ : aState) Record(aState, "tls", Best([] { return Transport(ServerTLS().Ctx); }));
}

// One iteration with manual time: the reported time is Best's seconds, not the wall time of all
// repeats.
BENCHMARK(BM_BareRecv)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportPlain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSSLRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportTLS)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Decimal number with an optional K, M or G suffix as a power of two: "1G" gives 1073741824,
// "512k" gives 524288, "1000" gives 1000.
std::uint64_t ParseBytes(const char* aText) {
  char* end = nullptr;
  std::uint64_t v = std::strtoull(aText, &end, 10);
  // With no suffix, end points at the terminating zero, and the blank reaches the default case.
  switch (end && *end ? *end : ' ') {
    case 'G':
    case 'g':
      return v << 30;
    case 'M':
    case 'm':
      return v << 20;
    case 'K':
    case 'k':
      return v << 10;
    default:
      return v;
  }
}

void PrintRow(const char* aLabel, const TResult& aRes) {
  std::printf("  %-32s %9.1f MB/s  %7.3f CPU s\n", aLabel, static_cast<double>(gBytes) / 1e6 / aRes.Seconds,
              aRes.CpuSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  // Our two flags are taken out; argv[0] and every other argument go to Google Benchmark.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0)
      gBytes = ParseBytes(argv[i] + 8);
    else if (std::strncmp(argv[i], "--repeats=", 10) == 0)
      gRepeats = std::max(1, std::atoi(argv[i] + 10));
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // Runs with the default console reporter; the summary below uses only gResults.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nReceive %.0f MiB over loopback (MB/s = 10^6 bytes/s; CPU s of the receiving thread)\n",
              static_cast<double>(gBytes) / (1 << 20));
  // count rather than operator[], so a skipped variant is not inserted as a zero result.
  auto has = [](const char* k) { return gResults.count(k) != 0; };
  if (has("recv")) PrintRow("bare recv() loop", gResults["recv"]);
  if (has("plain")) PrintRow("transport, plain", gResults["plain"]);
  if (has("SSL_read")) PrintRow("bare SSL_read loop", gResults["SSL_read"]);
  if (has("tls")) PrintRow("transport, TLS", gResults["tls"]);
  auto ratio = [&](const char* label, const char* mine, const char* bare) {
    if (!has(mine) || !has(bare)) return;
    // Throughput is bare seconds over transport seconds, so bare 0.10 s against transport 0.12 s
    // prints 0.83; CPU is transport over bare, so above 1 means the transport used more CPU.
    std::printf("  %-32s throughput %.2f, CPU %.2f (goal >= 0.85 throughput)\n", label,
                gResults[bare].Seconds / gResults[mine].Seconds,
                gResults[mine].CpuSeconds / gResults[bare].CpuSeconds);
  };
  ratio("plain / bare recv:", "plain", "recv");
  ratio("TLS / bare SSL_read:", "tls", "SSL_read");
  return 0;
}

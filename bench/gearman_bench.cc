// Throughput of the Gearman library against bare protocol loops on raw sockets, measured side
// by side against one real gearmand (port in GEARMAN_BENCH_PORT):
//   submit/{ours,bare}: background submissions acknowledged per second, per connection
//     (one connection, and ten at once on ten threads);
//   work/{ours,bare}: queued jobs taken and completed per second by one worker whose job
//     function returns at once.
// Short rounds alternate ours and bare so drifts of the machine hit both alike; the script
// compares each round of ours with the bare round next to it. Every round starts
// and ends with an empty queue.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gearman/client.h"
#include "gearman/worker.h"

namespace {

int Port() {
  const char* p = std::getenv("GEARMAN_BENCH_PORT");
  return p ? std::atoi(p) : 4730;
}
std::string Address() { return "127.0.0.1:" + std::to_string(Port()); }

// --- bare protocol code, independent of the library ---

int BareConnect() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void BarePacket(std::string& out, uint32_t type, const std::string& data) {
  char h[12] = {0, 'R', 'E', 'Q'};
  uint32_t t = htonl(type), n = htonl(static_cast<uint32_t>(data.size()));
  std::memcpy(h + 4, &t, 4);
  std::memcpy(h + 8, &n, 4);
  out.append(h, 12);
  out.append(data);
}

void BareWrite(int fd, const std::string& s) {
  if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
}

// Reads one response; returns its type and puts its data into `data`. `buf` keeps bytes read
// ahead, so one read usually serves a whole packet.
uint32_t BareRead(int fd, std::string& buf, std::string& data) {
  auto fill = [&](size_t need) {
    while (buf.size() < need) {
      char tmp[65536];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) std::abort();
      buf.append(tmp, static_cast<size_t>(n));
    }
  };
  fill(12);
  uint32_t t, n;
  std::memcpy(&t, buf.data() + 4, 4);
  std::memcpy(&n, buf.data() + 8, 4);
  size_t size = ntohl(n);
  fill(12 + size);
  data.assign(buf, 12, size);
  buf.erase(0, 12 + size);
  return ntohl(t);
}

std::string Unique(const char* tag, long n) {
  return std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

const std::string kPayload(200, 'r');  // about the size of an encrypted result message

// Queues `n` jobs for `fn` with the bare client (pipelined, then all answers read).
void BareQueue(const std::string& fn, long n) {
  int fd = BareConnect();
  std::string out, data, in;
  static std::atomic<long> seq{0};
  for (long i = 0; i < n; ++i) {
    BarePacket(out, 18, fn + '\0' + Unique("q", seq++) + '\0' + kPayload);
    if (out.size() > 60000 || i == n - 1) {
      BareWrite(fd, out);
      out.clear();
    }
  }
  for (long i = 0; i < n; ++i) {
    if (BareRead(fd, in, data) != 8) std::abort();
  }
  ::close(fd);
}

// Takes and completes jobs of `fn` until `n` are done, or (n < 0) until the queue is empty.
long BareWork(const std::string& fn, long n) {
  int fd = BareConnect();
  std::string out, data, in;
  BarePacket(out, 1, fn);   // CAN_DO
  BarePacket(out, 30, "");  // GRAB_JOB_UNIQ
  BareWrite(fd, out);
  long done = 0;
  for (;;) {
    uint32_t t = BareRead(fd, in, data);
    if (t == 10) break;  // NO_JOB
    if (t != 31) continue;
    ++done;
    out.clear();
    BarePacket(out, 13, data.substr(0, data.find('\0')) + '\0' + "OK");  // WORK_COMPLETE
    if (done != n) BarePacket(out, 30, "");
    BareWrite(fd, out);
    if (done == n) break;
  }
  ::close(fd);
  return done;
}

void Drain(const std::string& fn) { BareWork(fn, -1); }

// --- submissions ---

void SubmitOurs(benchmark::State& state) {
  std::unique_ptr<gearman::Client> c;
  if (gearman::Client::Connect("tcp", Address(), &c)) std::abort();
  std::string fn = "bench_submit";
  long n = 0;
  for (auto _ : state) {
    if (c->SubmitBackground(fn, Unique("o", n++ * 64 + state.thread_index()), kPayload)) {
      state.SkipWithError("submit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  c.reset();
  if (state.thread_index() == 0) Drain(fn);
}

void SubmitBare(benchmark::State& state) {
  int fd = BareConnect();
  std::string fn = "bench_submit", out, data, in;
  long n = 0;
  for (auto _ : state) {
    out.clear();
    BarePacket(out, 18, fn + '\0' + Unique("b", n++ * 64 + state.thread_index()) + '\0' + kPayload);
    BareWrite(fd, out);
    if (BareRead(fd, in, data) != 8) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  if (state.thread_index() == 0) Drain(fn);
}

// --- work ---

constexpr long kJobs = 1000;

void WorkOurs(benchmark::State& state) {
  const std::string fn = "bench_work";
  for (auto _ : state) {
    BareQueue(fn, kJobs);
    gearman::Worker w;
    long done = 0;
    w.AddFunc(fn, [&](gearman::Job&) {
      if (++done == kJobs) w.Shutdown();
      return gearman::JobResult{"OK", {}};
    });
    w.AddServer("tcp", Address());
    if (w.Ready()) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    w.Work();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (done != kJobs) state.SkipWithError("jobs missing");
    Drain(fn);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

void WorkBare(benchmark::State& state) {
  const std::string fn = "bench_work";
  for (auto _ : state) {
    BareQueue(fn, kJobs);
    auto t0 = std::chrono::steady_clock::now();
    long done = BareWork(fn, kJobs);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (done != kJobs) state.SkipWithError("jobs missing");
    Drain(fn);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

constexpr int kRounds = 15;

void Register() {
  for (int round = 0; round < kRounds; ++round) {
    std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("submit/ours" + r).c_str(), SubmitOurs)
        ->Iterations(1000)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("submit/bare" + r).c_str(), SubmitBare)
        ->Iterations(1000)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("submit10/ours" + r).c_str(), SubmitOurs)
        ->Iterations(200)
        ->Threads(10)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("submit10/bare" + r).c_str(), SubmitBare)
        ->Iterations(200)
        ->Threads(10)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("work/ours" + r).c_str(), WorkOurs)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("work/bare" + r).c_str(), WorkBare)
        ->Iterations(1)
        ->UseManualTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

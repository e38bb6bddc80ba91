// Child-process throughput of the supervisor against a bare posix_spawn + pipes + waitpid
// loop, and a mass run of thousands of children at once.
//
//   supervisor_bench [benchmark flags]   the Google Benchmark cases
//   supervisor_bench --mass N LIMIT_S     N `sleep 30` at once (time limit LIMIT_S), all ended
//                                         through expire() once the last has started
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tessel-worker/config/configuration_parser.h"
#include "tessel-worker/job/readAndExecute.h"
#include "tessel-worker/supervisor/supervisor.h"

// Times child processes run to their end, one per iteration, and reports items per second of wall
// time, so a supervisor case reads directly against the bare case with the same command. Shared()
// hands one supervisor to the plain cases, the whole-check case and the mass run, while
// Contained() keeps a second one whose options carry cgroups. main() chooses between the benchmark
// library and Mass(), which starts its children without waiting in between, expires them, waits
// for the callbacks and turns the totals into the exit status.
extern char** environ;

namespace {

using tessel::ProcessRequest;
using tessel::ProcessResult;
using tessel::Supervisor;

// The bare loop: what any program has to do at least to run one child with captured output.
bool BareRun(char* const* argv) {
  int out[2], err[2];
  // Close-on-exec matters with two benchmark threads: a child spawned by the other thread would
  // otherwise inherit these write ends and hold back end-of-file here until it exited.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 1 and 2 survive the exec while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setpgroup(&at, 0);
  // The process group and signal mask set above take effect only with these flags. Group 0 makes
  // the child the leader of a new group.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  // posix_spawn returns the error number itself, not -1, and searches no PATH, so argv[0] must be
  // a full path.
  int rc = ::posix_spawn(&pid, argv[0], &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    char buf[4096];
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Counts the pipes not yet at end-of-file. The parent has closed its own write ends above,
    // without which the reads would never return 0.
    int open = 2;
    while (open > 0) {
      if (::poll(p, 2, -1) < 0) continue;
      for (auto& f : p) {
        // A closed pipe may report POLLHUP without POLLIN, so that also leads to a read, which
        // then returns 0.
        if (f.fd >= 0 && (f.revents & (POLLIN | POLLHUP | POLLERR)) &&
            ::read(f.fd, buf, sizeof buf) <= 0) {
          // poll skips negative descriptors, so this pipe drops out while the other is still
          // drained.
          f.fd = -1;
          --open;
        }
      }
    }
    int st;
    // Retried when a signal interrupts the wait, since an unreaped child would stay as a zombie.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  return rc == 0;
}

// Writable arrays, because argv takes char* and string literals are const.
char kTrue[] = "/bin/true";
char kSh[] = "/bin/sh";
char kC[] = "-c";
char* const kTrueArgv[] = {kTrue, nullptr};
char* const kShellArgv[] = {kSh, kC, kTrue, nullptr};

// One supervisor for every case, as the worker has one for all its checks.
Supervisor& Shared() {
  // Built on first use; the language makes this initialisation happen once even when two benchmark
  // threads arrive together.
  static Supervisor sv;
  return sv;
}

void BM_Bare(benchmark::State& state, char* const* argv) {
  for (auto _ : state) {
    if (!BareRun(argv)) state.SkipWithError("spawn failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Supervisor(benchmark::State& state, std::vector<std::string> argv) {
  Supervisor& sv = Shared();
  // Built outside the loop, so that setting up the request is not timed.
  ProcessRequest req{std::move(argv), std::chrono::seconds(60)};
  for (auto _ : state) {
    const auto& r = sv.start(req)->wait();
    if (!r.exited || r.exitStatus != 0) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time, because the work happens in the child, which the calling thread's CPU time would
// leave out.
BENCHMARK_CAPTURE(BM_Bare, true, kTrueArgv)->UseRealTime();
BENCHMARK_CAPTURE(BM_Supervisor, true, std::vector<std::string>{"/bin/true"})->UseRealTime();
BENCHMARK_CAPTURE(BM_Bare, shell, kShellArgv)->UseRealTime();
BENCHMARK_CAPTURE(BM_Supervisor, shell, std::vector<std::string>{"/bin/sh", "-c", "/bin/true"})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Bare, true, kTrueArgv)->Threads(2)->UseRealTime();
// Both threads start children through the same supervisor, so this also shows what sharing it
// costs.
BENCHMARK_CAPTURE(BM_Supervisor, true, std::vector<std::string>{"/bin/true"})
    ->Threads(2)
    ->UseRealTime();

// Whole checks: a received job with a direct start in, an answer out.
void BM_ReadAndExecute(benchmark::State& state) {
  tessel::configurationStruct config;
  tessel::setDefaultValues(config);
  config.identifier = "bench";
  for (auto _ : state) {
    tessel::receivedStruct job;
    job.typ = "service";
    job.hostName = "h";
    job.serviceDescription = "s";
    job.commandLine = "/bin/true";
    auto a = tessel::readAndExecute(job, config, Shared());
    if (a.returnCode != 0) state.SkipWithError("check failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadAndExecute)->UseRealTime();

// The cost of containment: /bin/true followed to its end as a check is, with every child in a
// cgroup of its own and without. Process CPU time (all of our threads, children excluded) is
// the worker's own cost per check.
// Destroyed at exit, which removes the cgroup subtree it made.
Supervisor* Contained() {
  // The setup runs once. A failure is kept as a null pointer, so later calls neither retry nor
  // print the message again.
  static std::unique_ptr<Supervisor> sv = [] {
    tessel::CgroupSetup setup = tessel::setUpCheckCgroups(tessel::CgroupMode::kYes, {});
    if (!setup.cgroups) {
      std::fprintf(stderr, "no cgroups for the contained case: %s\n", setup.error.c_str());
      return std::unique_ptr<Supervisor>();
    }
    Supervisor::Options opts;
    opts.cgroups = setup.cgroups;
    return std::make_unique<Supervisor>(opts);
  }();
  return sv.get();
}

void BM_Check(benchmark::State& state, bool contained) {
  Supervisor* sv = contained ? Contained() : &Shared();
  if (!sv) {
    state.SkipWithError("no writable cgroup v2 subtree");
    return;
  }
  ProcessRequest req{{"/bin/true"}, std::chrono::seconds(60)};
  for (auto _ : state) {
    const auto& r = sv->follow(req, std::chrono::milliseconds::max())->wait();
    if (!r.exited || r.exitStatus != 0) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// The bare loop's own cost per child, measured the same way, beside the checks'.
BENCHMARK_CAPTURE(BM_Bare, cpu, kTrueArgv)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_Check, plain, false)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_Check, contained, true)->MeasureProcessCPUTime()->UseRealTime();

// The key includes its colon, and atol skips the whitespace after it: "Threads:" on a line holding
// "Threads:", a tab and 5 gives 5. Returns -1 if no line matches.
long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

int Mass(int n, int limitSeconds) {
  rlimit rl;
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft descriptor limit to the hard one, which needs no privilege, to make room for
  // many children at once.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  Supervisor& sv = Shared();
  std::atomic<int> finished{0}, timedOut{0}, failed{0};
  std::atomic<bool> sampling{true};
  std::atomic<long> maxThreads{0};
  std::atomic<size_t> maxChildren{0};
  std::thread sampler([&] {
    while (sampling) {
      long t = StatusField("Threads:");
      // A plain compare and store is enough, as only this thread writes the maxima. Peaks shorter
      // than the 50 ms pause can be missed.
      if (t > maxThreads) maxThreads = t;
      size_t c = sv.children();
      if (c > maxChildren) maxChildren = c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ProcessRequest req{{"/bin/sleep", "30"}, std::chrono::seconds(limitSeconds)};
  auto t0 = std::chrono::steady_clock::now();
  int startErrors = 0;
  std::vector<std::shared_ptr<tessel::ProcessRun>> runs;
  runs.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto run = sv.start(req);
    runs.push_back(run);
    run->then([&](const ProcessResult& r) {
      if (!r.started) {
        failed++;
      } else if (r.timedOut) {
        timedOut++;
      }
      // Counted last, so once finished reaches n the other two counters are complete.
      finished++;
    });
    // done() is asked first, so that wait() cannot block on a child still running. Only the first
    // start error is printed.
    if (run->done() && !run->wait().started) {
      if (++startErrors == 1)
        std::fprintf(stderr, "start error: %s\n", run->wait().startError.c_str());
    }
  }
  double spawnSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t runningAfterSpawn = sv.children();
  for (auto& run : runs) sv.expire(*run);
  // One deadline for both waits below: a limit of 300 gives them 360 seconds together, counted
  // from here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds + 60);
  while (finished < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double totalSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The verdict needs zero children, and the count may still be falling after the last callback.
  while (sv.children() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Cleared before the join, which would otherwise never return.
  sampling = false;
  sampler.join();
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in kilobytes, so 51200 becomes 50.0.
  double rssMb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::printf(
      "mass: n=%d started_in=%.2fs spawn_rate=%.0f/s running_after_spawn=%zu peak_children=%zu "
      "finished=%d timed_out=%d start_failures=%d total=%.2fs max_threads=%ld peak_rss=%.1fMB "
      "left_children=%zu\n",
      n, spawnSecs, n / spawnSecs, runningAfterSpawn, maxChildren.load(), finished.load(),
      timedOut.load(), failed.load(), totalSecs, maxThreads.load(), rssMb, sv.children());
  // With thousands of children, a design using a thread for each would break the limit of 100.
  // Timeouts are printed but do not decide the result.
  bool ok = finished == n && failed == 0 && maxThreads < 100 && rssMb < 150 && sv.children() == 0;
  std::printf("mass: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Handled before the library sees the arguments, as it would reject --mass as unrecognized.
  if (argc >= 4 && std::strcmp(argv[1], "--mass") == 0)
    return Mass(std::atoi(argv[2]), std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

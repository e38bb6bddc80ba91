// End-to-end figures of the worker pool against a real gearmand started here:
//   throughput  /bin/true checks queued on the job server, run by tessel_worker (4 queue
//               workers) and their results drained from the result queue, alternating with a
//               bare protocol-and-posix_spawn loop (4 connections, a copy of this program) and
//               with four `gearman -w -- /bin/true` command-line workers; rates, ratios, and
//               the worker's own CPU time per check against the bare loop's.
//   balloon     as many long checks at once as the open-files limit lets the pool background:
//               running children, threads, peak RSS, every result delivered.
//   latency     jobs submitted at a steady pace (half of the capacity measured first, or
//               --pace=N per second) to tessel_worker and to the bare loop in alternating
//               rounds: time from each job's submission to its result taken from the result
//               queue, p50 and p99 of both.
//   tls         the same /bin/true checks through TLS (haproxy with verify required in front
//               of gearmand, etc/haproxy-gearman.cfg) and in plain, two workers in alternating
//               rounds: the rates and the worker's own CPU time per check, TLS against plain,
//               and whether the TLS worker's connections lasted through the rounds.
//   idle        RSS of an idle worker with the default pool.
//
// With --load=N the throughput and latency rounds run while `stress-ng --cpu N` shares the
// machine (every contender under the same load).
//
// With --compare-with=OTHER_WORKER_BIN the throughput rounds also run a second build of the
// worker (for example the previous commit) side by side, alternating, and print the ratios.
//
// Each --worker-arg=ARG is added to the command line of the worker under test (WORKER_BIN) in
// the throughput rounds, e.g. --worker-arg=--result_spool=/tmp/spool; the other build runs as
// it would without them.
//
// Usage: pool_bench WORKER_BIN [--rounds=N] [--jobs=N] [--balloon-workers=N] [--balloon-sleep=S]
//                   [--only=throughput|latency|tls|balloon|idle] [--compare-with=OTHER_WORKER_BIN]
//                   [--load=N] [--pace=N] [--worker-arg=ARG]...
//        pool_bench --bare PORT FUNCTION RESULT_QUEUE CONNECTIONS   (the bare loop itself)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fixtures/gearmand.h"
#include "fixtures/haproxy.h"
#include "fixtures/tls_certs.h"
#include "gearman/packet.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/job/encrypt.h"
#include "test_util.h"

// Each measurement starts its own gearmand, launches the worker as a child process and waits for
// it to register before taking figures. Jobs go out over a Conn, and a Drainer thread takes the
// results, so a batch for the worker or the bare loop counts as finished when its results have
// arrived. The bare loop is this same executable started with --bare, which lets its CPU time and
// context switches be read from /proc like the worker's. Drainer counts run on across rounds, so
// callers wait for running totals. main combines the status of the measurements into the exit
// code.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using gearman::Magic;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One blocking job-server connection speaking binary packets.
class Conn {
 public:
  // A failed connect ends the process with status 2, so code holding a Conn can take it as
  // connected.
  explicit Conn(int port) {
    // SOCK_CLOEXEC keeps the socket out of the /bin/true children that the bare loop spawns while
    // its connections are open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(2);
    }
    // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
    // which would show up in the measured times.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Only appends the encoded packet to out_. Nothing reaches the server before Flush, which lets
  // callers put several packets into one send.
  void Queue(uint32_t type, const std::vector<std::string_view>& args = {}) {
    if (gearman::Error e = gearman::EncodeTo(out_, Magic::kRequest, type, args)) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      std::exit(2);
    }
  }
  // send may take only part of the buffer, so off advances until everything is out, and out_ is
  // cleared only then. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
  void Flush() {
    size_t off = 0;
    while (off < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::fprintf(stderr, "send failed\n");
        std::exit(2);
      }
      off += static_cast<size_t>(n);
    }
    out_.clear();
  }
  void Send(uint32_t type, const std::vector<std::string_view>& args = {}) {
    Queue(type, args);
    Flush();
  }
  // Next response packet; false when none came within `timeout_ms` (-1: wait for ever).
  bool Recv(gearman::Packet* p, int timeout_ms = -1) {
    for (;;) {
      // The decoder is asked before polling because one read can bring in several packets. Polling
      // first could wait for bytes that have already been read.
      auto st = dec_.Next(p);
      if (st == gearman::Decoder::Status::kPacket) return true;
      if (st == gearman::Decoder::Status::kError) {
        std::fprintf(stderr, "bad packet: %s\n", dec_.error().c_str());
        std::exit(2);
      }
      pollfd pf{fd_, POLLIN, 0};
      // The timeout applies to each wait, not to the whole call: a packet arriving in pieces, or
      // an interrupted poll, starts it afresh.
      int r = ::poll(&pf, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // End of file is as fatal as a read error, so callers see false only when poll timed out or
      // failed.
      if (n <= 0) {
        std::fprintf(stderr, "job server closed the connection\n");
        std::exit(2);
      }
      dec_.Feed(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string out_;
  gearman::Decoder dec_{Magic::kResponse};
};

// ---- the bare loop: grab, spawn /bin/true with pipes, wait, submit a result, complete ----

void BareConnection(int port, std::string fn, std::string rq, int id) {
  // Each thread has its own connection and shares no state with the others; id only serves to keep
  // their result ids apart.
  Conn c(port);
  c.Send(gearman::kCanDo, {fn});
  gearman::Packet p;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  uint64_t seq = 0;
  for (;;) {
    c.Send(gearman::kGrabJobUniq);
    c.Recv(&p);
    if (p.type == gearman::kNoJob) {
      // With the queue empty the connection announces that it sleeps and blocks until NOOP, then
      // grabs again, so an idle bare loop uses no CPU for polling.
      c.Send(gearman::kPreSleep);
      while (c.Recv(&p) && p.type != gearman::kNoop) {
      }
      continue;
    }
    if (p.type != gearman::kJobAssignUniq) continue;
    // Both values are copied because p is overwritten by the reply to the result submission, while
    // the handle is still needed for WORK_COMPLETE.
    std::string handle = p.args[0];
    std::string jobUnique = p.args[2];
    int out[2], err[2];
    // Other connection threads spawn children at the same time. Without O_CLOEXEC those would
    // inherit the write ends, and end of file here would wait for them too. The dup2 actions give
    // the child its own descriptors 1 and 2 without the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::exit(3);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) std::exit(3);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the write ends are closed by now; while they were open, the reads
    // below could not reach end of file.
    std::string output;
    pollfd pf[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      ::poll(pf, 2, -1);
      for (auto& f : pf) {
        // A finished pipe has its fd set to -1, which poll ignores, so the loop goes on with the
        // other pipe alone.
        if (f.fd < 0 || !f.revents) continue;
        char buf[4096];
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n > 0) {
          output.append(buf, static_cast<size_t>(n));
        } else {
          ::close(f.fd);
          f.fd = -1;
          --open;
        }
      }
    }
    // The child is reaped after both pipes have ended. Waiting first could hang on a child blocked
    // on a full pipe.
    int status;
    ::waitpid(pid, &status, 0);
    // The text starts with "host_name=", by which Drainer::HostName tells it from base64. The
    // job's unique id serves as host name, so latency jobs can be matched without decoding their
    // payload.
    std::string result = "host_name=" + jobUnique + "\nservice_description=s\nreturn_code=" +
                         std::to_string(WEXITSTATUS(status)) + "\noutput=" + output + "\n";
    // gearmand merges waiting jobs of one function that share a unique id, so each result needs
    // its own: connection 2 sends "2-17-" plus the handle for its 17th job.
    std::string unique = std::to_string(id) + "-" + std::to_string(++seq) + "-" + handle;
    // The job is completed only after the server has acknowledged the result, so a completed job
    // has its result queued.
    c.Send(gearman::kSubmitJobBg, {rq, unique, result});
    while (c.Recv(&p) && p.type != gearman::kJobCreated) {
    }
    c.Send(gearman::kWorkComplete, {handle, ""});
  }
}

int BareMain(int port, const std::string& fn, const std::string& rq, int conns) {
  std::vector<std::thread> t;
  // The connection loops have no normal end, so the joins below keep the process alive until it is
  // killed or a failure exits it.
  for (int i = 0; i < conns; ++i) t.emplace_back(BareConnection, port, fn, rq, i);
  for (auto& x : t) x.join();
  return 0;
}

// ---- measuring side ----

std::string Payload(const std::string& rq, const std::string& command, int timeout,
                    const std::string& host = "h") {
  // Plain base64 of the job text, which matches the --encryption=no passed in WorkerArgs. The bare
  // loop and the gearman command-line workers do not interpret it.
  return tessel::encodeBase64(
      "type=service\nresult_queue=" + rq + "\nhost_name=" + host +
      "\nservice_description=s\ncore_time=" + std::to_string(std::time(nullptr)) +
      "\ntimeout=" + std::to_string(timeout) + "\ncommand_line=" + command + "\n");
}

// Queues `n` background jobs on `fn`, acknowledged in pipelined chunks.
void SubmitBatch(int port, const std::string& fn, const std::string& tag, int n,
                 const std::string& payload) {
  Conn c(port);
  gearman::Packet p;
  for (int done = 0; done < n;) {
    // For n = 250 the chunks are 100, 100 and 50. Reading the acknowledgements after each chunk
    // limits how many replies pile up unread.
    int chunk = std::min(100, n - done);
    for (int i = 0; i < chunk; ++i) {
      // done + i continues the numbering over chunks, so the second chunk starts at tag-100.
      // Repeated ids could be merged by the server, and the caller would then wait for results
      // that never come.
      std::string unique = tag + "-" + std::to_string(done + i);
      c.Queue(gearman::kSubmitJobBg, {fn, unique, payload});
    }
    c.Flush();
    for (int i = 0; i < chunk;) {
      c.Recv(&p);
      if (p.type == gearman::kJobCreated) ++i;
    }
    done += chunk;
  }
}

// Takes every job of the result queues and counts them per function.
class Drainer {
 public:
  Drainer(int port, std::vector<std::string> fns) : port_(port), fns_(std::move(fns)) {
    // Every queue starts with an explicit zero before the thread exists, so no lock is needed
    // here.
    for (auto& f : fns_) counts_[f] = 0;
    // Started in the constructor body, when all the members that Run uses have been initialised.
    thread_ = std::thread([this] { Run(); });
  }
  ~Drainer() {
    // Run looks at the flag between packets and waits at most 100 ms for one, so the join below is
    // short on an idle queue.
    stop_ = true;
    thread_.join();
  }
  long Count(const std::string& fn) {
    std::lock_guard<std::mutex> l(mu_);
    return counts_[fn];
  }
  // When each result arrived, by the host name it carries (results of the latency rounds name
  // their job there).
  std::optional<Clock::time_point> Arrival(const std::string& host) {
    // Gives nullopt until the result has been seen, so callers can poll it while Run is still
    // filling the map.
    std::lock_guard<std::mutex> l(mu_);
    auto it = arrivals_.find(host);
    if (it == arrivals_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void Run() {
    Conn c(port_);
    // One CAN_DO for each queue and the first GRAB_JOB leave in a single flush.
    for (auto& f : fns_) c.Queue(gearman::kCanDo, {f});
    c.Queue(gearman::kGrabJob);
    c.Flush();
    gearman::Packet p;
    while (!stop_) {
      // The short timeout is there only so that stop_ is looked at regularly; a timeout sends
      // nothing to the server.
      if (!c.Recv(&p, 100)) continue;
      if (p.type == gearman::kJobAssign) {
        // Taken before the payload is decoded and before the lock, so neither adds to the measured
        // latency.
        auto now = Clock::now();
        std::string host = HostName(p.args[2]);
        {
          std::lock_guard<std::mutex> l(mu_);
          ++counts_[p.args[1]];
          // Only latency jobs are recorded, which keeps the map from growing with each throughput
          // result. emplace keeps the first arrival should a host name come twice.
          if (host.rfind("lat-", 0) == 0) arrivals_.emplace(std::move(host), now);
        }
        // Completion and the next grab share one flush, which saves a send for each result.
        c.Queue(gearman::kWorkComplete, {p.args[0], ""});
        c.Queue(gearman::kGrabJob);
        c.Flush();
      } else if (p.type == gearman::kNoJob) {
        // After NO_JOB the connection sleeps until the server sends NOOP, which leads to a new
        // grab in the branch below.
        c.Send(gearman::kPreSleep);
      } else if (p.type == gearman::kNoop) {
        c.Send(gearman::kGrabJob);
      }
    }
  }
  // The bare loop sends its result as text; the worker's is base64 (no encryption here).
  static std::string HostName(const std::string& payload) {
    // The standard base64 alphabet has no underscore, so an encoded payload cannot be mistaken for
    // the plain text form.
    std::string text =
        payload.rfind("host_name=", 0) == 0 ? payload : tessel::decodeBase64(payload);
    // The field must open the text or follow a newline, so a longer key ending in host_name does
    // not match. From "\nhost_name=lat-t0-5\n" the code below returns "lat-t0-5"; without the
    // field the result is empty and no arrival is recorded.
    size_t at = text.rfind("host_name=", 0) == 0 ? 0 : text.find("\nhost_name=");
    if (at == std::string::npos) return "";
    at = text.find('=', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  }

  int port_;
  std::vector<std::string> fns_;
  std::mutex mu_;
  std::map<std::string, long> counts_;
  std::unordered_map<std::string, Clock::time_point> arrivals_;
  // Atomic because the destructor writes it while Run reads it on another thread, without the
  // mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// CPU seconds of one process's threads (its children excluded), from the scheduler's run time
// in nanoseconds: the tick-based user and system times of /proc/PID/stat are counted in
// 10 ms steps, too coarse for a few hundred microseconds per check. Falls back to them where
// the kernel has no schedstat files.
double CpuSeconds(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(base.c_str())) {
    double sum = 0;
    bool any = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string s = testutil::ReadFile(base + "/" + e->d_name + "/schedstat");
      if (s.empty()) continue;
      // The first number in schedstat is the run time in nanoseconds; strtod stops at the space
      // behind it.
      sum += std::strtod(s.c_str(), nullptr) / 1e9;
      any = true;
    }
    ::closedir(d);
    // any tells a process that has used no time yet from a kernel without schedstat; only the
    // latter goes on to the fallback.
    if (any) return sum;
  }
  std::string s = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last ')'.
  size_t rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t pos = rp + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    if (sp == std::string::npos) sp = s.size();
    f.push_back(s.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Fields after the command: state is index 0, utime 11, stime 12.
  if (f.size() < 13) return 0;
  // Both values are clock ticks: at 100 ticks per second, 150 user and 50 system ticks give 2.0
  // seconds.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and forced) of all threads of a process so far.
long ContextSwitches(pid_t pid) {
  long sum = 0;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string s = testutil::ReadFile(base + "/" + e->d_name + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      // The leading newline is needed because "voluntary_ctxt_switches:" is also the tail of the
      // nonvoluntary key, which would otherwise match. p + 1 steps over that newline.
      size_t p = s.find(std::string("\n") + key);
      if (p != std::string::npos) sum += std::atol(s.c_str() + p + 1 + std::strlen(key));
    }
  }
  ::closedir(d);
  return sum;
}

long StatusField(pid_t pid, const char* key) {
  std::string s = testutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find(std::string(key) + ":");
  // A missing field or an unreadable file gives -1. For memory fields the number is in kB, and
  // atol stops before the unit.
  if (p == std::string::npos) return -1;
  return std::atol(s.c_str() + p + std::strlen(key) + 1);
}

// Number of processes descending from `root`.
long Descendants(pid_t root) {
  // One pass over /proc records each process under its parent, and the tree is then walked in
  // memory. Processes that vanish between listing and reading are skipped.
  std::unordered_map<pid_t, std::vector<pid_t>> kids;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    // atoi gives 0 for names that are not numbers, so entries such as "self" drop out here.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // As in CpuSeconds, the last ')' ends the command name; state and parent pid follow it.
    char* rp = std::strrchr(buf, ')');
    if (!rp) continue;
    char state;
    int ppid;
    if (std::sscanf(rp + 2, "%c %d", &state, &ppid) == 2) kids[ppid].push_back(pid);
  }
  ::closedir(d);
  long count = 0;
  // The root itself is not counted: with 11 a child of 10 and 12 a child of 11, the count for root
  // 10 is 2.
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t k : kids[p]) {
      ++count;
      todo.push_back(k);
    }
  }
  return count;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count averages the two middle values: {1, 2, 3, 10} gives 2.5. No values give 0. The
  // vector is taken by value because it is sorted.
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> WorkerArgs(const std::string& bin, const testutil::Gearmand& g,
                                    const std::string& id, std::vector<std::string> extra) {
  // Options common to every measurement. --encryption=no has to agree with Payload, and Throughput
  // relies on "--services" being in this list when it removes it for the other build.
  std::vector<std::string> a = {bin,
                                "--server=" + g.address(),
                                "--services",
                                "--encryption=no",
                                "--identifier=" + id,
                                "--logmode=stdout"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

bool WaitRegistered(const testutil::Gearmand& g, const std::string& fn, long n) {
  // Submitting before all n workers are known to the server would charge their start-up to the
  // first batch.
  return testutil::WaitFor([&] { return g.Status(fn).workers >= n; }, std::chrono::seconds(30));
}

// `stress-ng --cpu N` for the rounds that are to run under load; stopped with SIGTERM, which
// ends its workers too (and --timeout bounds them should this program die first).
class Load {
 public:
  explicit Load(int cpus) {
    // With zero or fewer CPUs no process is started, so callers can declare a Load
    // unconditionally.
    if (cpus <= 0) return;
    proc_.Start({"stress-ng", "--cpu", std::to_string(cpus), "--timeout", "900s", "--quiet"});
    if (proc_.pid() <= 0) {
      std::fprintf(stderr, "cannot start stress-ng\n");
      std::exit(2);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its workers are running
  }
  ~Load() { proc_.Stop(SIGTERM); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  testutil::ChildProcess proc_;
};

struct Figures {
  // Parallel series with one entry per round: checks per second, microseconds of CPU time and
  // context switches. The reports use their medians.
  std::vector<double> rate, cpu_per_check, switches_per_check;
};

// `other_bin`, when given, is a second build of the worker (another commit) that takes the same
// checks on a queue of its own in the same rounds, so that two builds are compared side by
// side under the same load.
int Throughput(const std::string& worker_bin, const std::string& other_bin, const std::string& self,
               int rounds, int jobs, int load, const std::vector<std::string>& worker_extra,
               double* bare_rate) {
  testutil::Gearmand g;
  const std::string kTesselResults = "tessel_results", kBareResults = "bare_results",
                    kOtherResults = "other_results";
  Drainer drain(g.port(), {kTesselResults, kBareResults, kOtherResults});

  std::vector<std::string> tested = {"--min-worker=4", "--max-worker=4"};
  tested.insert(tested.end(), worker_extra.begin(), worker_extra.end());
  testutil::ChildProcess worker(WorkerArgs(worker_bin, g, "bench", tested), "/dev/null");
  // The other build serves a group queue instead of "service", so that each takes only its own.
  std::unique_ptr<testutil::ChildProcess> other;
  if (!other_bin.empty()) {
    auto args = WorkerArgs(other_bin, g, "bench-other",
                           {"--min-worker=4", "--max-worker=4", "--hostgroups=other"});
    args.erase(std::find(args.begin(), args.end(), "--services"));
    other = std::make_unique<testutil::ChildProcess>(args, "/dev/null");
  }
  testutil::ChildProcess bare(
      {self, "--bare", std::to_string(g.port()), "bare_fn", kBareResults, "4"});
  std::vector<std::unique_ptr<testutil::ChildProcess>> cli;
  for (int i = 0; i < 4; ++i) {
    cli.push_back(std::make_unique<testutil::ChildProcess>(
        std::vector<std::string>{"gearman", "-h", "127.0.0.1", "-p", std::to_string(g.port()), "-w",
                                 "-f", "cli_fn", "--", "/bin/true"}));
  }
  if (!WaitRegistered(g, "service", 4) || !WaitRegistered(g, "bare_fn", 4) ||
      !WaitRegistered(g, "cli_fn", 4) || (other && !WaitRegistered(g, "hostgroup_other", 4))) {
    std::fprintf(stderr, "workers did not register\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the pool settle
  Load stress(load);

  enum { kTessel, kBare, kCli, kOther };
  const char* names[] = {"tessel_worker (4 queue workers)", "bare loop (4 connections)",
                         "4 x gearman -w", "other build (4 queue workers)"};
  const int kinds = other ? 4 : 3;
  Figures fig[4];
  long tessel_seen = 0, bare_seen = 0, other_seen = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < kinds; ++k) {
      int which = (r + k) % kinds;
      std::string tag = "r" + std::to_string(r);
      pid_t pid = which == kTessel  ? worker.pid()
                  : which == kBare  ? bare.pid()
                  : which == kOther ? other->pid()
                                    : 0;
      double cpu0 = 0;
      long cs0 = pid ? ContextSwitches(pid) : 0;
      if (pid)
        cpu0 = CpuSeconds(pid);
      else
        for (auto& c : cli) cpu0 += CpuSeconds(c->pid());
      auto t0 = Clock::now();
      bool ok;
      if (which == kTessel || which == kOther) {
        const std::string& rq = which == kTessel ? kTesselResults : kOtherResults;
        long& seen = which == kTessel ? tessel_seen : other_seen;
        SubmitBatch(g.port(), which == kTessel ? "service" : "hostgroup_other", tag, jobs,
                    Payload(rq, "/bin/true", 60));
        seen += jobs;
        ok = testutil::WaitFor([&] { return drain.Count(rq) >= seen; }, std::chrono::seconds(120));
      } else if (which == kBare) {
        SubmitBatch(g.port(), "bare_fn", tag, jobs, Payload(kBareResults, "/bin/true", 60));
        bare_seen += jobs;
        ok = testutil::WaitFor([&] { return drain.Count(kBareResults) >= bare_seen; },
                               std::chrono::seconds(120));
      } else {
        SubmitBatch(g.port(), "cli_fn", tag, jobs, "x");
        ok = testutil::WaitFor([&] { return g.Status("cli_fn").total == 0; },
                               std::chrono::seconds(120));
      }
      double secs = Seconds(Clock::now() - t0);
      double cpu1 = 0;
      long cs1 = pid ? ContextSwitches(pid) : 0;
      if (pid)
        cpu1 = CpuSeconds(pid);
      else
        for (auto& c : cli) cpu1 += CpuSeconds(c->pid());
      if (!ok) {
        std::fprintf(stderr, "%s: batch of round %d did not finish in time\n", names[which], r);
        return 1;
      }
      fig[which].rate.push_back(jobs / secs);
      fig[which].cpu_per_check.push_back((cpu1 - cpu0) / jobs * 1e6);
      fig[which].switches_per_check.push_back(static_cast<double>(cs1 - cs0) / jobs);
      std::printf("  round %d  %-34s %7.1f checks/s  own CPU %6.1f us/check\n", r, names[which],
                  jobs / secs, (cpu1 - cpu0) / jobs * 1e6);
      std::fflush(stdout);
    }
  }
  // Exactly as many results as checks: nothing lost, nothing doubled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long tr = drain.Count(kTesselResults), br = drain.Count(kBareResults),
       orr = drain.Count(kOtherResults);

  std::printf("\nThroughput, /bin/true end to end, %d rounds x %d jobs, medians%s:\n", rounds, jobs,
              load > 0 ? (" (under stress-ng --cpu " + std::to_string(load) + ")").c_str() : "");
  std::printf("  %-34s %10s %18s %20s\n", "", "checks/s", "own CPU us/check", "ctx switches/check");
  for (int i = 0; i < kinds; ++i) {
    if (i == kCli) {
      std::printf("  %-34s %10.1f %18.1f %20s\n", names[i], Median(fig[i].rate),
                  Median(fig[i].cpu_per_check), "(4 processes)");
    } else {
      std::printf("  %-34s %10.1f %18.1f %20.1f\n", names[i], Median(fig[i].rate),
                  Median(fig[i].cpu_per_check), Median(fig[i].switches_per_check));
    }
  }
  *bare_rate = Median(fig[kBare].rate);
  double r_bare = Median(fig[kTessel].rate) / Median(fig[kBare].rate);
  double r_cli = Median(fig[kTessel].rate) / Median(fig[kCli].rate);
  double r_cpu = Median(fig[kTessel].cpu_per_check) / Median(fig[kBare].cpu_per_check);
  double switches = Median(fig[kTessel].switches_per_check);
  // Under load only the ratio to the bare loop has a target: both take the same share.
  const double want_bare = load > 0 ? 0.95 : 0.98;
  auto verdict = [](bool ok) { return ok ? "ok" : "MISSED"; };
  std::printf("  results delivered: tessel_worker %ld of %ld, bare loop %ld of %ld\n", tr,
              tessel_seen, br, bare_seen);
  std::printf("  ratio rate tessel_worker / bare loop:        %5.2f  (target >= %.2f)  %s\n",
              r_bare, want_bare, verdict(r_bare >= want_bare));
  if (load == 0) {
    std::printf("  ratio rate tessel_worker / 4 x gearman -w:   %5.2f  (target >= 1.35)  %s\n",
                r_cli, verdict(r_cli >= 1.35));
    std::printf("  ratio own CPU per check tessel / bare loop:  %5.2f  (target <= 1.1)  %s\n",
                r_cpu, verdict(r_cpu <= 1.1));
    std::printf("  context switches per check of tessel_worker: %4.1f  (target <= 8)  %s\n",
                switches, verdict(switches <= 8));
  }
  if (other) {
    std::printf("  results delivered: other build %ld of %ld\n", orr, other_seen);
    std::printf(
        "  tessel_worker / other build: rate %.2f, own CPU per check %.2f, "
        "ctx switches per check %.2f\n",
        Median(fig[kTessel].rate) / Median(fig[kOther].rate),
        Median(fig[kTessel].cpu_per_check) / Median(fig[kOther].cpu_per_check),
        Median(fig[kTessel].switches_per_check) / Median(fig[kOther].switches_per_check));
  }
  std::fflush(stdout);
  worker.Stop(SIGTERM);
  if (other) other->Stop(SIGTERM);
  bare.Stop(SIGKILL);
  for (auto& c : cli) c->Stop(SIGTERM);
  return tr == tessel_seen && br == bare_seen && (!other || orr == other_seen) ? 0 : 1;
}

int Balloon(const std::string& worker_bin, int queue_workers, int sleep_s) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  long limit = static_cast<long>(rl.rlim_cur);
  // An open-files limit of 1024 gives (853.3 - 50) / 5, cut to 160 checks.
  long max_possible = static_cast<long>((limit / 1.2 - 50) / 5);
  long checks = max_possible;  // ballooned ones plus those the queue workers hold
  std::printf(
      "\nBalloon: open-files limit %ld -> maxPossibleWorker %ld; %d queue workers, "
      "%ld x `sleep %d` after %d warm-up checks\n",
      limit, max_possible, queue_workers, checks, sleep_s, queue_workers);
  std::fflush(stdout);
  // When the queue workers alone could hold all the checks, none would need to be backgrounded and
  // there would be nothing to measure.
  if (max_possible <= queue_workers) {
    std::fprintf(stderr, "open-files limit too low for ballooning\n");
    return 1;
  }
  testutil::Gearmand g;
  const std::string rq = "balloon_results";
  Drainer drain(g.port(), {rq});
  // Used for both minimum and maximum, so the pool cannot answer the long checks by adding queue
  // workers.
  std::string n = std::to_string(queue_workers);
  testutil::ChildProcess worker(
      WorkerArgs(worker_bin, g, "balloon",
                 {"--min-worker=" + n, "--max-worker=" + n, "--backgrounding-threshold=1"}),
      "/dev/null");
  if (!WaitRegistered(g, "service", queue_workers)) {
    std::fprintf(stderr, "worker did not register\n");
    return 1;
  }
  // Short checks first fill every queue worker, so the pool counts itself busy before the
  // long ones arrive and those are watched and backgrounded.
  SubmitBatch(g.port(), "service", "warm", queue_workers, Payload(rq, "/bin/sleep 3", 60));
  // Half the length of the 3 second warm-up checks, so these have had time to start and are still
  // running when the long ones are submitted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto t0 = Clock::now();
  // The timeout in the payload is a minute longer than the sleep, so a long check is not cut off
  // by its own limit.
  SubmitBatch(g.port(), "service", "long", static_cast<int>(checks),
              Payload(rq, "/bin/sleep " + std::to_string(sleep_s), sleep_s + 60));
  long total = checks + queue_workers;
  long peak_children = 0, peak_threads = 0;
  double peak_at = 0;
  // Four minutes beyond one sleep: with 90 seconds the wait ends after 330 at the latest.
  auto deadline = t0 + std::chrono::seconds(sleep_s + 240);
  int tick = 0;
  // Also ends when the worker has died, since no further results could come then.
  while (drain.Count(rq) < total && Clock::now() < deadline && worker.running()) {
    long c = Descendants(worker.pid());
    // Becomes -1 once the process is gone, which the max below ignores. Children and threads are
    // sampled every half second, so these peaks are the highest samples.
    long th = StatusField(worker.pid(), "Threads");
    if (c > peak_children) {
      peak_children = c;
      peak_at = Seconds(Clock::now() - t0);
    }
    peak_threads = std::max(peak_threads, th);
    // Ten samples with half a second between them, so a progress line appears about every five
    // seconds.
    if (++tick % 10 == 0) {
      std::printf("  t=%5.1fs children %5ld threads %3ld VmRSS %6ld kB results %ld\n",
                  Seconds(Clock::now() - t0), c, th, StatusField(worker.pid(), "VmRSS"),
                  drain.Count(rq));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The kernel keeps this peak itself, so it needs no sampling, but it has to be read before Stop
  // because the /proc entry goes with the process.
  long hwm = StatusField(worker.pid(), "VmHWM");
  long delivered = drain.Count(rq);
  std::printf("  peak running children %ld (of %ld possible) at t=%.1fs\n", peak_children,
              max_possible, peak_at);
  std::printf("  peak threads of the worker %ld  (target < 100)  %s\n", peak_threads,
              peak_threads < 100 ? "ok" : "MISSED");
  std::printf("  peak RSS (VmHWM) %.1f MB  (target < 150 MB)  %s\n", hwm / 1024.0,
              hwm / 1024.0 < 150 ? "ok" : "MISSED");
  std::printf("  results delivered %ld of %ld  %s\n", delivered, total,
              delivered == total ? "ok" : "MISSED");
  std::fflush(stdout);
  worker.Stop(SIGTERM);
  // Delivery, thread count and memory decide the status. The peak of running children is only
  // reported.
  return delivered == total && peak_threads < 100 && hwm < 150 * 1024 ? 0 : 1;
}

// Submits `n` jobs named "lat-<tag>-<i>" (unique id and host name) to `fn`, one every
// 1/`pace` seconds, and returns when each was sent.
std::vector<std::pair<std::string, Clock::time_point>> SubmitPaced(int port, const std::string& fn,
                                                                   const std::string& rq,
                                                                   const std::string& tag, int n,
                                                                   double pace) {
  Conn c(port);
  gearman::Packet p;
  std::vector<std::pair<std::string, Clock::time_point>> sent;
  // The distance between two submissions: a pace of 200 per second gives 5 ms.
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / pace));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Each job is due at a fixed offset from the start, so delays do not add up. After a slow
    // acknowledgement the overdue jobs go out without sleeping until the schedule is met again.
    std::this_thread::sleep_until(start + step * i);
    // The same name is both unique id and host name, because the bare loop reports the id as host
    // and Drainer looks arrivals up by host.
    std::string name = "lat-" + tag + "-" + std::to_string(i);
    std::string payload = Payload(rq, "/bin/true", 60, name);
    // Stamped before the send, so the time the server needs to accept the job is part of its
    // latency.
    sent.emplace_back(name, Clock::now());
    c.Send(gearman::kSubmitJobBg, {fn, name, payload});
    while (c.Recv(&p) && p.type != gearman::kJobCreated) {
    }
  }
  return sent;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, counted from 1: of five values, q = 0.5 gives ceil(2.5) = 3, the middle one, and
  // 0.99 gives the fifth. The clamp keeps the rank inside the vector for q = 0 or rounding.
  size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(i, 1, v.size()) - 1];
}

// Submission-to-result latency at a steady pace, tessel_worker and the bare loop alternating.
int Latency(const std::string& worker_bin, const std::string& self, int rounds, int jobs,
            double pace, int load) {
  testutil::Gearmand g;
  const std::string kTesselResults = "tessel_results", kBareResults = "bare_results";
  Drainer drain(g.port(), {kTesselResults, kBareResults});
  testutil::ChildProcess worker(
      WorkerArgs(worker_bin, g, "latency", {"--min-worker=4", "--max-worker=4"}), "/dev/null");
  testutil::ChildProcess bare(
      {self, "--bare", std::to_string(g.port()), "bare_fn", kBareResults, "4"});
  if (!WaitRegistered(g, "service", 4) || !WaitRegistered(g, "bare_fn", 4)) {
    std::fprintf(stderr, "workers did not register\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Load stress(load);
  // Used only by the capacity batches; the paced rounds look up each job by name instead of
  // counting.
  long tessel_seen = 0, bare_seen = 0;
  if (pace <= 0) {
    // Half of the lower of the two capacities, measured here under the same conditions.
    double capacity = 0;
    for (int which = 0; which < 2; ++which) {
      const std::string& rq = which == 0 ? kTesselResults : kBareResults;
      long& seen = which == 0 ? tessel_seen : bare_seen;
      auto t0 = Clock::now();
      // Tags cap0 and cap1 lack the "lat-" prefix, and the payload keeps the default host, so
      // these results are counted but leave no arrival times.
      SubmitBatch(g.port(), which == 0 ? "service" : "bare_fn", "cap" + std::to_string(which), jobs,
                  Payload(rq, "/bin/true", 60));
      seen += jobs;
      if (!testutil::WaitFor([&] { return drain.Count(rq) >= seen; }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "capacity batch did not finish in time\n");
        return 1;
      }
      double rate = jobs / Seconds(Clock::now() - t0);
      // The slower side sets the pace for both: capacities of 600 and 800 give 300 jobs per second
      // after halving.
      capacity = which == 0 ? rate : std::min(capacity, rate);
    }
    pace = capacity / 2;
  }
  std::printf("\nLatency, submission to result, /bin/true at %.0f jobs/s, %d rounds x %d jobs%s:\n",
              pace, rounds, jobs,
              load > 0 ? (" (under stress-ng --cpu " + std::to_string(load) + ")").c_str() : "");
  std::fflush(stdout);
  std::vector<double> lat[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Swaps which side goes first from round to round, so slow drifts of the machine fall on
      // both.
      int which = (r + k) % 2;
      const std::string& rq = which == 0 ? kTesselResults : kBareResults;
      // Gives names such as lat-t3-17 and lat-b3-17, unique over rounds and sides, as the arrivals
      // map is never cleared.
      std::string tag = (which == 0 ? "t" : "b") + std::to_string(r);
      auto sent = SubmitPaced(g.port(), which == 0 ? "service" : "bare_fn", rq, tag, jobs, pace);
      bool ok = testutil::WaitFor(
          [&] {
            // Checked from the last job backwards, because the latest submissions are the
            // likeliest to be missing, and one missing job ends the check.
            for (auto it = sent.rbegin(); it != sent.rend(); ++it)
              if (!drain.Arrival(it->first)) return false;
            return true;
          },
          std::chrono::seconds(60));
      if (!ok) {
        std::fprintf(stderr, "results of latency round %d did not all arrive\n", r);
        return 1;
      }
      // The wait above has seen every arrival, so the optional holds a value here. Times are kept
      // in milliseconds.
      for (auto& [name, at] : sent) lat[which].push_back(Seconds(*drain.Arrival(name) - at) * 1e3);
    }
  }
  const char* names[] = {"tessel_worker (4 queue workers)", "bare loop (4 connections)"};
  for (int i = 0; i < 2; ++i) {
    std::printf("  %-34s p50 %7.2f ms   p99 %7.2f ms\n", names[i], Percentile(lat[i], 0.5),
                Percentile(lat[i], 0.99));
  }
  double r99 = Percentile(lat[0], 0.99) / Percentile(lat[1], 0.99);
  std::printf("  ratio p99 tessel_worker / bare loop:  %5.2f  (target <= 1.5)  %s\n", r99,
              r99 <= 1.5 ? "ok" : "MISSED");
  std::fflush(stdout);
  worker.Stop(SIGTERM);
  bare.Stop(SIGKILL);
  // The p99 ratio is printed against its target but does not affect the status; reaching this
  // point means all results arrived.
  return 0;
}

// The local ports of the established connections to 127.0.0.1:`port`.
std::vector<int> ConnectionsTo(int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X 01 ", port);
  std::vector<int> ports;
  std::string table = testutil::ReadFile("/proc/net/tcp");
  for (size_t at = table.find(remote); at != std::string::npos; at = table.find(remote, at + 1)) {
    // "  sl: LOCAL_ADDR:LOCAL_PORT REMOTE..." : the local port ends just before the blank.
    ports.push_back(static_cast<int>(std::strtol(table.c_str() + at - 5, nullptr, 16)));
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

// The same checks through TLS (haproxy with verify required in front of gearmand, the
// installation's configuration), in plain, and in plain through a haproxy without TLS (to tell
// the terminator's hop from TLS itself): three workers side by side in alternating rounds, the
// rates and each worker's own CPU time per check.
int Tls(const std::string& worker_bin, int rounds, int jobs) {
  testutil::TestCertificates certs;
  testutil::Gearmand g;
  testutil::Haproxy proxy(g.address(), certs.serverCrt(), certs.ca());
  if (!certs.ok() || !proxy.ok()) {
    std::fprintf(stderr, "no TLS terminator: %s%s\n", certs.why().c_str(), proxy.why().c_str());
    return 1;
  }
  // The same proxy without TLS: TCP mode, the terminator's timeouts.
  testutil::TempDir dir;
  const int hopPort = testutil::FreePort();
  dir.Write("hop.cfg",
            "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 24h\n"
            "  timeout server 24h\nfrontend hop\n  bind 127.0.0.1:" +
                std::to_string(hopPort) +
                "\n  default_backend gearmand\n"
                "backend gearmand\n  server gearmand " +
                g.address() + "\n");
  testutil::ChildProcess hop({"haproxy", "-db", "-f", dir.File("hop.cfg")}, dir.File("hop.log"));

  enum { kPlain, kHop, kTls };
  const char* names[] = {"plain (4 queue workers)", "plain through haproxy (4 queue workers)",
                         "TLS through haproxy (4 queue workers)"};
  const std::string queues[] = {"service", "hostgroup_hop", "hostgroup_tls"};
  const std::string results[] = {"plain_results", "hop_results", "tls_results"};
  Drainer drain(g.port(), {results[0], results[1], results[2]});
  // Each takes only its own queue: the plain one "service", the others a group queue.
  std::vector<std::unique_ptr<testutil::ChildProcess>> workers;
  for (int which : {kPlain, kHop, kTls}) {
    std::vector<std::string> extra = {"--min-worker=4", "--max-worker=4"};
    if (which == kTls) {
      extra.insert(extra.end(),
                   {"--tls=yes", "--tls_ca_file=" + certs.ca(), "--tls_cert_file=" + certs.cert(),
                    "--tls_key_file=" + certs.key(), "--tls_server_name=gearman.test"});
    }
    auto args = WorkerArgs(worker_bin, g, "bench-" + std::to_string(which), extra);
    if (which != kPlain) {
      args.erase(std::find(args.begin(), args.end(), "--services"));
      args.push_back("--hostgroups=" + queues[which].substr(std::strlen("hostgroup_")));
      std::replace(
          args.begin(), args.end(), "--server=" + g.address(),
          "--server=" + (which == kTls ? proxy.address() : "127.0.0.1:" + std::to_string(hopPort)));
    }
    workers.push_back(std::make_unique<testutil::ChildProcess>(args, "/dev/null"));
  }
  for (const auto& q : queues) {
    if (!WaitRegistered(g, q, 4)) {
      std::fprintf(stderr, "workers did not register\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<int> before = ConnectionsTo(proxy.port());

  Figures fig[3];
  long seen[3] = {0, 0, 0};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      int which = (r + k) % 3;
      pid_t pid = workers[which]->pid();
      double cpu0 = CpuSeconds(pid);
      auto t0 = Clock::now();
      SubmitBatch(g.port(), queues[which], "r" + std::to_string(r), jobs,
                  Payload(results[which], "/bin/true", 60));
      seen[which] += jobs;
      if (!testutil::WaitFor([&] { return drain.Count(results[which]) >= seen[which]; },
                             std::chrono::seconds(120))) {
        std::fprintf(stderr, "%s: batch of round %d did not finish in time\n", names[which], r);
        return 1;
      }
      double secs = Seconds(Clock::now() - t0);
      double cpu = (CpuSeconds(pid) - cpu0) / jobs * 1e6;
      fig[which].rate.push_back(jobs / secs);
      fig[which].cpu_per_check.push_back(cpu);
      std::printf("  round %d  %-40s %7.1f checks/s  own CPU %6.1f us/check\n", r, names[which],
                  jobs / secs, cpu);
      std::fflush(stdout);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<int> after = ConnectionsTo(proxy.port());
  std::vector<int> kept;
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(kept));

  std::printf("\nTLS, /bin/true end to end, %d rounds x %d jobs, medians:\n", rounds, jobs);
  std::printf("  %-40s %10s %18s %12s\n", "", "checks/s", "own CPU us/check", "delivered");
  bool all = true;
  for (int i = 0; i < 3; ++i) {
    long delivered = drain.Count(results[i]);
    all = all && delivered == seen[i];
    std::printf("  %-40s %10.1f %18.1f %5ld of %ld\n", names[i], Median(fig[i].rate),
                Median(fig[i].cpu_per_check), delivered, seen[i]);
  }
  auto ratio = [&](int a, int b, bool cpu) {
    return cpu ? Median(fig[a].cpu_per_check) / Median(fig[b].cpu_per_check)
               : Median(fig[a].rate) / Median(fig[b].rate);
  };
  auto verdict = [](bool ok) { return ok ? "ok" : "MISSED"; };
  std::printf("  ratio rate TLS / plain:              %5.2f  (target >= 0.9)  %s\n",
              ratio(kTls, kPlain, false), verdict(ratio(kTls, kPlain, false) >= 0.9));
  std::printf("  ratio own CPU per check TLS / plain: %5.2f  (target <= 1.2)  %s\n",
              ratio(kTls, kPlain, true), verdict(ratio(kTls, kPlain, true) <= 1.2));
  std::printf("  the hop alone, plain through haproxy / plain: rate %.2f, own CPU %.2f\n",
              ratio(kHop, kPlain, false), ratio(kHop, kPlain, true));
  std::printf("  TLS alone, TLS / plain through haproxy:       rate %.2f, own CPU %.2f\n",
              ratio(kTls, kHop, false), ratio(kTls, kHop, true));
  std::printf("  TLS connections to haproxy: %zu before the rounds, %zu of them still open after\n",
              before.size(), kept.size());
  std::fflush(stdout);
  for (auto& w : workers) w->Stop(SIGTERM);
  return all ? 0 : 1;
}

int Idle(const std::string& worker_bin) {
  testutil::Gearmand g;
  testutil::ChildProcess worker(WorkerArgs(worker_bin, g, "idle", {}), "/dev/null");
  if (!WaitRegistered(g, "service", 1)) {
    std::fprintf(stderr, "worker did not register\n");
    return 1;
  }
  // Gives the start-up work time to settle, so that the figures are those of a worker at rest.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long rss = StatusField(worker.pid(), "VmRSS");
  long threads = StatusField(worker.pid(), "Threads");
  std::printf(
      "\nIdle worker, default pool (min 1, max 20): VmRSS %.1f MB, %ld threads  "
      "(target < 15 MB)  %s\n",
      rss / 1024.0, threads, rss / 1024.0 < 15 ? "ok" : "MISSED");
  std::fflush(stdout);
  worker.Stop(SIGTERM);
  // VmRSS is in kB, so the 15 MB target is 15 * 1024 here.
  return rss < 15 * 1024 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--bare") {
    return BareMain(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s WORKER_BIN [--rounds=N] [--jobs=N] [--balloon-workers=N] "
                 "[--balloon-sleep=S] [--only=throughput|loaded|latency|tls|balloon|idle] "
                 "[--compare-with=OTHER_WORKER_BIN] [--load=N] [--pace=N] [--worker-arg=ARG]...\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string worker_bin = argv[1];
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = 0;
  int rounds = 5, jobs = 1000, balloon_workers = 50, balloon_sleep = 90, load = 0;
  double pace = 0;
  std::string only, other_bin;
  std::vector<std::string> worker_extra;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* k) { return a.substr(std::strlen(k)); };
    if (a.rfind("--rounds=", 0) == 0)
      rounds = std::stoi(val("--rounds="));
    else if (a.rfind("--jobs=", 0) == 0)
      jobs = std::stoi(val("--jobs="));
    else if (a.rfind("--balloon-workers=", 0) == 0)
      balloon_workers = std::stoi(val("--balloon-workers="));
    else if (a.rfind("--balloon-sleep=", 0) == 0)
      balloon_sleep = std::stoi(val("--balloon-sleep="));
    else if (a.rfind("--only=", 0) == 0)
      only = val("--only=");
    else if (a.rfind("--compare-with=", 0) == 0)
      other_bin = val("--compare-with=");
    else if (a.rfind("--load=", 0) == 0)
      load = std::stoi(val("--load="));
    else if (a.rfind("--pace=", 0) == 0)
      pace = std::stod(val("--pace="));
    else if (a.rfind("--worker-arg=", 0) == 0)
      worker_extra.push_back(val("--worker-arg="));
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  int status = 0;
  if (only.empty() || only == "idle") status |= Idle(worker_bin);
  double bare_rate = 0, loaded_rate = 0;
  if (only.empty() || only == "throughput")
    status |= Throughput(worker_bin, other_bin, self, rounds, jobs, load, worker_extra, &bare_rate);
  // The same rounds while one CPU's worth of other work shares the machine.
  if (only.empty() || only == "loaded")
    status |= Throughput(worker_bin, other_bin, self, rounds, jobs, load > 0 ? load : 1,
                         worker_extra, &loaded_rate);
  if (only.empty() || only == "latency") {
    if (pace <= 0 && load == 0 && bare_rate > 0) pace = bare_rate / 2;
    status |= Latency(worker_bin, self, rounds, jobs, pace, load);
  }
  if (only.empty() || only == "tls") status |= Tls(worker_bin, rounds, jobs);
  if (only.empty() || only == "balloon")
    status |= Balloon(worker_bin, balloon_workers, balloon_sleep);
  return status;
}

// The cluster harness's producer, collector and accounting, in one program:
//
//   cluster_tool produce --key-file=F --servers=A,B --prefix=P --count=N [--rate=R]
//                        [--queue=service] [--result-queue=check_results]
//                        [--command=CMD] [--timeout=S] --out=FILE
//       submits N encrypted check jobs, host names P-00000 ..., each with its host name as
//       unique id, spread round-robin over the servers and failing over to the next one when a
//       server does not accept; writes "host<TAB>server<TAB>handle" for every accepted job.
//   cluster_tool collect --key-file=F --servers=A,B [--queue=check_results] --out=FILE
//       takes results from the result queue of every server until SIGTERM, decrypts them and
//       appends "server<TAB>host<TAB>type<TAB>source<TAB>return_code<TAB>output" per result.
//   cluster_tool report --name=S --jobs=FILE --results=FILE --prefix=P [--wait=SECONDS]
//                       [--dup-worker=ID --dup-server=ADDR] [--since=EPOCH] [--settle=S]
//                       [--killed=ID --killed-log=F --other-logs=F,F --killed-at=EPOCH
//                        --servers=A,B [--killed-window=SECONDS]]
//       matches results to jobs by host name (waiting up to SECONDS for the missing ones),
//       prints the counts and each worker's share, and fails on any missing, undecodable,
//       unknown or failed result, and on a missing passive copy from the duplicate server.
//       With --killed, a missing result counts as lost with that killed host, not as missing,
//       only when the host's log shows that it alone took the job and ended its check shortly
//       before the kill, and the job server no longer holds the job (it had the answer).
//
// The producer and the collector talk the job-server protocol themselves, with connect and
// answer time limits, so that a cut link costs seconds, not the kernel's minutes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gearman/packet.h"
#include "tessel-worker/job/decrypt.h"
#include "tessel-worker/job/encrypt.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<bool> g_stop{false};

std::map<std::string, std::string> ParseFlags(int argc, char** argv, int first) {
  std::map<std::string, std::string> f;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      std::fprintf(stderr, "cluster_tool: unexpected argument %s\n", a.c_str());
      std::exit(2);
    }
    auto eq = a.find('=');
    f[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "" : a.substr(eq + 1);
  }
  return f;
}

std::string Need(const std::map<std::string, std::string>& f, const std::string& k) {
  auto it = f.find(k);
  if (it == f.end() || it->second.empty()) {
    std::fprintf(stderr, "cluster_tool: --%s is required\n", k.c_str());
    std::exit(2);
  }
  return it->second;
}

std::string Get(const std::map<std::string, std::string>& f, const std::string& k,
                const std::string& def) {
  auto it = f.find(k);
  return it == f.end() ? def : it->second;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

std::shared_ptr<const tessel::Cipher> LoadCipher(const std::string& keyFile) {
  std::ifstream in(keyFile, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && raw.empty()) {
    std::fprintf(stderr, "cluster_tool: cannot read %s\n", keyFile.c_str());
    std::exit(2);
  }
  // The worker's rule for key files: one trailing line feed is not part of the key.
  if (raw.size() > 1 && raw.back() == '\n') raw.pop_back();
  auto c = tessel::Cipher::create(tessel::fixKeySize(raw));
  if (!c) std::exit(2);
  return c;
}

// One job-server connection with time limits on connect and on every answer.
class Conn {
 public:
  explicit Conn(std::string address) : address_(std::move(address)) {}
  ~Conn() { Close(); }
  const std::string& address() const { return address_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dec_ = gearman::Decoder(gearman::Magic::kResponse);
  }

  bool Connect(std::chrono::milliseconds limit) {
    Close();
    auto colon = address_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address_.substr(colon + 1))));
    if (::inet_pton(AF_INET, address_.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (errno != EINPROGRESS) return Fail();
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return Fail();
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Fail();
    }
    return true;
  }

  bool Send(uint32_t type, const std::vector<std::string_view>& args = {}) {
    if (fd_ < 0) return false;
    std::string bytes = gearman::Encode(gearman::Magic::kRequest, type, args);
    size_t off = 0;
    auto deadline = Clock::now() + 5s;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return Fail();
    }
    return true;
  }

  // A text command of the administrative protocol; its answer up to the line ".".
  bool Admin(const std::string& command, std::string* answer, std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    std::string line = command + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return Fail();
    answer->clear();
    auto deadline = Clock::now() + limit;
    auto complete = [&] {
      return *answer == ".\n" ||
             (answer->size() >= 3 && answer->compare(answer->size() - 3, 3, "\n.\n") == 0);
    };
    while (!complete()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd pf{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) != 1) return Fail();
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Fail();
      answer->append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  enum class Got { kPacket, kTimeout, kBroken };
  Got Recv(gearman::Packet* p, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (fd_ < 0) return Got::kBroken;
      auto st = dec_.Next(p);
      if (st == gearman::Decoder::Status::kPacket) return Got::kPacket;
      if (st == gearman::Decoder::Status::kError) {
        Fail();
        return Got::kBroken;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Got::kTimeout;
      pollfd pf{fd_, POLLIN, 0};
      int r = ::poll(&pf, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Got::kTimeout;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        Fail();
        return Got::kBroken;
      }
      dec_.Feed(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool Fail() {
    Close();
    return false;
  }
  std::string address_;
  int fd_ = -1;
  gearman::Decoder dec_{gearman::Magic::kResponse};
};

// ---- produce ----

std::string JobPayload(const tessel::Cipher& cipher, const std::string& resultQueue,
                       const std::string& host, const std::string& command, int timeout) {
  std::string now = std::to_string(std::time(nullptr)) + ".0";
  std::string text = "type=service\nresult_queue=" + resultQueue + "\nhost_name=" + host +
                     "\nservice_description=cluster\nstart_time=" + now + "\nnext_check=" + now +
                     "\ncore_time=" + now + "\ntimeout=" + std::to_string(timeout) +
                     "\ncommand_line=" + command + "\n";
  // Fill with line feeds to whole blocks: empty lines to the reader.
  while (text.size() % tessel::Cipher::kBlockSize) text += '\n';
  std::string out(text.size(), '\0');
  cipher.encryptBlocks(reinterpret_cast<const unsigned char*>(text.data()),
                       reinterpret_cast<unsigned char*>(out.data()), text.size());
  return tessel::encodeBase64(out);
}

int Produce(const std::map<std::string, std::string>& f) {
  auto cipher = LoadCipher(Need(f, "key-file"));
  auto servers = Split(Need(f, "servers"), ',');
  std::string prefix = Need(f, "prefix"), queue = Get(f, "queue", "service");
  std::string rq = Get(f, "result-queue", "check_results");
  std::string command = Get(f, "command", "/bin/echo OK - cluster check");
  int count = std::stoi(Need(f, "count"));
  int timeout = std::stoi(Get(f, "timeout", "30"));
  double rate = std::stod(Get(f, "rate", "0"));
  FILE* out = std::fopen(Need(f, "out").c_str(), "w");
  if (!out) {
    std::perror("cluster_tool: --out");
    return 2;
  }
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Clock::time_point> downUntil(servers.size());
  for (auto& s : servers) conns.push_back(std::make_unique<Conn>(s));

  auto start = Clock::now();
  int accepted = 0, refused = 0;
  for (int i = 0; i < count && !g_stop; ++i) {
    if (rate > 0)
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / rate)));
    char host[96];
    std::snprintf(host, sizeof host, "%s-%05d", prefix.c_str(), i);
    std::string payload = JobPayload(*cipher, rq, host, command, timeout);
    bool done = false;
    // A job goes to its round-robin server, else to the next one; a server that failed is
    // left alone for a second. Up to a minute per job before it counts as not submitted.
    auto giveUp = Clock::now() + 60s;
    while (!done && !g_stop && Clock::now() < giveUp) {
      for (size_t k = 0; k < servers.size() && !done; ++k) {
        size_t s = (static_cast<size_t>(i) + k) % servers.size();
        if (Clock::now() < downUntil[s]) continue;
        Conn& c = *conns[s];
        if (!c.open() && !c.Connect(1000ms)) {
          downUntil[s] = Clock::now() + 1s;
          continue;
        }
        gearman::Packet p;
        if (!c.Send(gearman::kSubmitJobBg, {queue, host, payload}) ||
            c.Recv(&p, 2000ms) != Conn::Got::kPacket || p.type != gearman::kJobCreated) {
          c.Close();
          downUntil[s] = Clock::now() + 1s;
          continue;
        }
        std::fprintf(out, "%s\t%s\t%s\n", host, servers[s].c_str(),
                     p.args.empty() ? "" : p.args[0].c_str());
        std::fflush(out);
        done = true;
      }
      if (!done) std::this_thread::sleep_for(100ms);
    }
    if (done) {
      ++accepted;
    } else {
      ++refused;
      std::fprintf(stderr, "cluster_tool: job %s was accepted by no server\n", host);
    }
  }
  std::fclose(out);
  std::fprintf(stderr, "cluster_tool: %d jobs accepted, %d not\n", accepted, refused);
  return refused == 0 ? 0 : 1;
}

// ---- collect ----

struct Sink {
  std::mutex mu;
  int fd = -1;
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n <= 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

// Wall-clock seconds with microseconds: when a result arrived.
std::string Now() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06ld", static_cast<long long>(ts.tv_sec),
                ts.tv_nsec / 1000);
  return buf;
}

std::string ResultLine(const tessel::Cipher& cipher, const std::string& server,
                       const std::string& workload) {
  std::string data = tessel::decodeBase64(workload);
  std::string plain(data.size(), '\0');
  if (data.empty() || data.size() % tessel::Cipher::kBlockSize != 0 ||
      !cipher.decryptBlocks(reinterpret_cast<const unsigned char*>(data.data()),
                            reinterpret_cast<unsigned char*>(plain.data()), data.size()) ||
      plain.rfind("type=", 0) != 0) {
    return server + "\t!BAD\t\t\t\t" + std::to_string(workload.size()) + " bytes\t" + Now() + "\n";
  }
  auto m = tessel::createMap(plain);
  auto field = [&](const char* k) {
    auto it = m.find(k);
    std::string v = it == m.end() ? "" : it->second;
    std::replace(v.begin(), v.end(), '\t', ' ');
    return v;
  };
  return server + "\t" + field("host_name") + "\t" + field("type") + "\t" + field("source") + "\t" +
         field("return_code") + "\t" + field("output") + "\t" + Now() + "\n";
}

void CollectFrom(const std::string& server, const std::string& queue, const tessel::Cipher& cipher,
                 Sink* sink) {
  Conn c(server);
  while (!g_stop) {
    if (!c.open()) {
      if (!c.Connect(1000ms) || !c.Send(gearman::kSetClientId, {"collector"}) ||
          !c.Send(gearman::kCanDo, {queue})) {
        c.Close();
        std::this_thread::sleep_for(300ms);
        continue;
      }
    }
    gearman::Packet p;
    if (!c.Send(gearman::kGrabJobUniq)) {
      c.Close();
      continue;
    }
    // One grab, one answer. Wake-ups left over from the last sleep and echo answers may come
    // before it; skipping them here, rather than grabbing again, keeps every assignment from
    // arriving where it would not be read (a job assigned to this connection and never taken
    // stays with it for as long as the connection lives).
    Conn::Got got;
    do {
      got = c.Recv(&p, 3000ms);
    } while (got == Conn::Got::kPacket &&
             (p.type == gearman::kNoop || p.type == gearman::kEchoRes));
    if (got != Conn::Got::kPacket) {
      c.Close();
      continue;
    }
    if (p.type == gearman::kJobAssignUniq && p.args.size() == 4) {
      sink->Write(ResultLine(cipher, server, p.args[3]));
      c.Send(gearman::kWorkComplete, {p.args[0], ""});
      continue;
    }
    if (p.type != gearman::kNoJob) {
      // Anything else: start afresh; the server gives back what this connection held.
      c.Close();
      continue;
    }
    c.Send(gearman::kPreSleep);
    // Sleep until woken; a connection silent for 2 s is asked for an echo, and one that does
    // not answer it in 3 s is dropped (a cut link), so results wait on the server, not here.
    auto idleSince = Clock::now();
    bool echoed = false;
    while (!g_stop && c.open()) {
      auto got = c.Recv(&p, 250ms);
      if (got == Conn::Got::kBroken) break;
      if (got == Conn::Got::kPacket) {
        if (p.type == gearman::kNoop) break;
        if (p.type != gearman::kEchoRes) {
          c.Close();  // not expected while asleep: start afresh
          break;
        }
        idleSince = Clock::now();
        echoed = false;
        continue;
      }
      auto idle = Clock::now() - idleSince;
      if (!echoed && idle > 2s) {
        c.Send(gearman::kEchoReq, {"ping"});
        echoed = true;
      } else if (echoed && idle > 5s) {
        c.Close();
      }
    }
  }
}

int Collect(const std::map<std::string, std::string>& f) {
  auto cipher = LoadCipher(Need(f, "key-file"));
  auto servers = Split(Need(f, "servers"), ',');
  std::string queue = Get(f, "queue", "check_results");
  Sink sink;
  sink.fd = ::open(Need(f, "out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (sink.fd < 0) {
    std::perror("cluster_tool: --out");
    return 2;
  }
  std::vector<std::thread> threads;
  for (auto& s : servers) threads.emplace_back(CollectFrom, s, queue, std::cref(*cipher), &sink);
  for (auto& t : threads) t.join();
  ::close(sink.fd);
  return 0;
}

// ---- report ----

// What the job server knows of a job: 1 still queued or running, 0 over (answered, or never
// held), -1 no answer.
int JobKnown(const std::string& server, const std::string& handle) {
  Conn c(server);
  gearman::Packet p;
  if (!c.Connect(2000ms) || !c.Send(gearman::kGetStatus, {handle}) ||
      c.Recv(&p, 3000ms) != Conn::Got::kPacket || p.type != gearman::kStatusRes ||
      p.args.size() < 2 || p.args[0] != handle) {
    return -1;
  }
  return p.args[1] == "1" ? 1 : p.args[1] == "0" ? 0 : -1;
}

// Jobs waiting or running in FUNCTION on the server, from its "status" listing; -1 when it
// does not answer.
int QueueDepth(const std::string& server, const std::string& function) {
  Conn c(server);
  std::string answer;
  if (!c.Connect(2000ms) || !c.Admin("status", &answer, 3000ms)) return -1;
  for (auto& line : Split(answer, '\n')) {
    auto cols = Split(line, '\t');
    if (cols.size() >= 2 && cols[0] == function) return std::atoi(cols[1].c_str());
  }
  return 0;
}

// Seconds since the epoch of a worker log line "[YYYY-mm-dd HH:MM:SS.mmm]...", in local time.
double LogTime(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + ms / 1000.0;
}

// The host name of a worker's "incoming ... job: handle: H - host: NAME - service: ..." line
// (empty for other lines), and its handle.
std::string IncomingHost(const std::string& line, std::string* handle) {
  auto at = line.find(" job: handle: ");
  if (line.find("incoming ") == std::string::npos || at == std::string::npos) return "";
  auto h = at + 14, hostAt = line.find(" - host: ", h);
  if (hostAt == std::string::npos) return "";
  auto end = line.find(" - service: ", hostAt + 9);
  if (end == std::string::npos) return "";
  *handle = line.substr(h, hostAt - h);
  return line.substr(hostAt + 9, end - hostAt - 9);
}

// A job as the killed worker's log tells it: the handle it was given, when it came in and when
// its check ended (logged only for checks the worker watched for backgrounding).
struct KilledRun {
  std::string handle;
  double came = 0;
  double finished = 0;  // 0: not logged
  // The earliest moment its result can have been queued for sending.
  double queuedFrom() const { return finished > 0 ? finished : came; }
};

struct KilledLog {
  std::map<std::string, KilledRun> runs;  // host name -> its run
  std::vector<double> dropped;            // when a sender gave a result up
};

KilledLog ReadKilledLog(const std::string& logFile) {
  KilledLog log;
  auto& runs = log.runs;
  std::map<std::string, std::string> open;  // handle -> host of a check not yet ended
  std::ifstream in(logFile);
  std::string line, handle;
  while (std::getline(in, line)) {
    std::string host = IncomingHost(line, &handle);
    if (!host.empty()) {
      runs[host] = KilledRun{handle, LogTime(line), 0};
      open[handle] = host;
      continue;
    }
    if (line.find("] failed to send back result: ") != std::string::npos) {
      log.dropped.push_back(LogTime(line));
      continue;
    }
    auto at = line.find("] job: ");
    if (at == std::string::npos || line.size() < 9 ||
        line.compare(line.size() - 9, 9, " finished") != 0) {
      continue;
    }
    handle = line.substr(at + 7, line.size() - 9 - at - 7);
    auto it = open.find(handle);
    if (it == open.end()) continue;
    runs[it->second].finished = LogTime(line);
    open.erase(it);
  }
  return log;
}

std::set<std::string> HostsTaken(const std::vector<std::string>& logFiles) {
  std::set<std::string> hosts;
  for (auto& f : logFiles) {
    std::ifstream in(f);
    std::string line, handle;
    while (std::getline(in, line)) {
      std::string host = IncomingHost(line, &handle);
      if (!host.empty()) hosts.insert(host);
    }
  }
  return hosts;
}

struct Tally {
  std::map<std::string, std::string> jobs;     // host -> server that accepted it
  std::map<std::string, std::string> handles;  // host -> job handle that server gave it
  std::map<std::string, int> active;           // host -> active results
  std::map<std::string, int> passive;          // host -> passive copies from the dup server
  std::map<std::string, std::string> ranBy;    // host -> source of its first active result
  std::map<std::string, int> shares;           // source -> active results
  std::map<std::string, int> perServer;        // server -> results collected there
  std::vector<std::string> problems;           // bad, unknown, failed or misplaced results
  double lastArrival = 0;                      // wall-clock time of the last active result
};

Tally Count(const std::vector<std::string>& jobFiles, const std::string& resultFile,
            const std::string& prefix, const std::string& dupServer) {
  Tally t;
  for (auto& jf : jobFiles) {
    std::ifstream in(jf);
    std::string line;
    while (std::getline(in, line)) {
      auto cols = Split(line, '\t');
      if (cols.size() < 2) continue;
      t.jobs[cols[0]] = cols[1];
      if (cols.size() > 2) t.handles[cols[0]] = cols[2];
    }
  }
  std::ifstream in(resultFile);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    {
      std::stringstream s(line);
      std::string c;
      while (std::getline(s, c, '\t')) cols.push_back(c);
    }
    cols.resize(7);
    const std::string &server = cols[0], &host = cols[1], &type = cols[2], &source = cols[3];
    if (host == "!BAD") {
      t.problems.push_back("undecodable result from " + server + ": " + cols[5]);
      continue;
    }
    if (host.rfind(prefix + "-", 0) != 0) continue;
    if (!t.jobs.count(host)) {
      t.problems.push_back("result for a job never accepted: " + host);
      continue;
    }
    if (cols[4] != "0") {
      t.problems.push_back("check " + host + " failed (rc " + cols[4] + "): " + cols[5]);
    }
    if (type == "passive") {
      if (server != dupServer) t.problems.push_back("passive copy of " + host + " on " + server);
      ++t.passive[host];
      continue;
    }
    if (type != "active") {
      t.problems.push_back("result of " + host + " with type '" + type + "'");
      continue;
    }
    if (t.active[host]++ == 0) t.ranBy[host] = source;
    t.lastArrival = std::max(t.lastArrival, std::atof(cols[6].c_str()));
    ++t.shares[source];
    ++t.perServer[server];
  }
  return t;
}

int Report(const std::map<std::string, std::string>& f) {
  std::string name = Need(f, "name"), prefix = Need(f, "prefix");
  auto jobFiles = Split(Need(f, "jobs"), ',');
  std::string results = Need(f, "results");
  std::string dupWorker = Get(f, "dup-worker", ""), dupServer = Get(f, "dup-server", "");
  std::string dupSource = "Tessel Worker @ " + dupWorker;
  auto deadline = Clock::now() + std::chrono::seconds(std::stoi(Get(f, "wait", "0")));
  int settle = std::stoi(Get(f, "settle", "2"));
  double since = std::atof(Get(f, "since", "0").c_str());
  // A worker host killed during the scenario: its log, the other hosts' logs, the moment of the
  // kill and the result queue's servers.
  std::string killed = Get(f, "killed", "");
  KilledLog killedLog;
  std::vector<std::string> otherLogs, resultServers;
  double killedAt = 0, window = std::atof(Get(f, "killed-window", "10").c_str());
  if (!killed.empty()) {
    killedLog = ReadKilledLog(Need(f, "killed-log"));
    otherLogs = Split(Need(f, "other-logs"), ',');
    killedAt = std::atof(Need(f, "killed-at").c_str());
    resultServers = Split(Need(f, "servers"), ',');
  }

  auto missingOf = [&](const Tally& t, int* missing, int* missingPassive) {
    *missing = *missingPassive = 0;
    for (auto& [host, server] : t.jobs) {
      auto a = t.active.find(host);
      if (a == t.active.end()) {
        ++*missing;
        continue;
      }
      if (!dupWorker.empty()) {
        // Every run on the worker with the duplicate server left a passive copy there.
        auto r = t.ranBy.find(host);
        if (r != t.ranBy.end() && r->second == dupSource && !t.passive.count(host))
          ++*missingPassive;
      }
    }
  };

  // A missing result died with the killed host only when that host alone took the job, under
  // the handle its job server gave, shortly before the kill, dropped no result since, and the
  // job server holds the job no longer: it had received the answer, which comes only once the
  // check has ended and its result is queued, so nobody will run it again. Anything else stays
  // missing, with the reason.
  std::map<std::string, std::string> notLost;  // host -> why its loss is not the killed host's
  std::map<std::string, double> lost;          // host -> seconds between its end and the kill
  std::set<std::string> elsewhere;             // host names the other hosts took
  auto classify = [&](const Tally& t) {
    notLost.clear();
    lost.clear();
    if (killed.empty()) return;
    elsewhere = HostsTaken(otherLogs);
    for (auto& [host, server] : t.jobs) {
      if (t.active.count(host)) continue;
      auto r = killedLog.runs.find(host);
      auto h = t.handles.find(host);
      if (r == killedLog.runs.end()) {
        notLost[host] = killed + " never took it";
      } else if (h == t.handles.end() || h->second != r->second.handle) {
        notLost[host] = killed + " took it under handle " + r->second.handle + ", not " +
                        (h == t.handles.end() ? "(none)" : h->second);
      } else if (r->second.queuedFrom() == 0 || killedAt - r->second.queuedFrom() > window) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s took it %.1f s before the kill", killed.c_str(),
                      killedAt - r->second.came);
        notLost[host] = buf;
      } else if (std::any_of(killedLog.dropped.begin(), killedLog.dropped.end(),
                             [&](double d) { return d >= r->second.came; })) {
        notLost[host] = killed + " gave up sending a result after it took the job";
      } else if (elsewhere.count(host)) {
        notLost[host] = "another host took it too";
      } else if (int known = JobKnown(server, h->second); known != 0) {
        notLost[host] = known > 0 ? server + " still holds it" : server + " does not answer";
      } else {
        lost[host] = killedAt - r->second.queuedFrom();
      }
    }
  };
  // Results of the killed host that reached a result queue may still be on their way to the
  // collector: only when the queues are empty is a missing result final.
  auto queuesEmpty = [&] {
    for (auto& s : resultServers)
      if (QueueDepth(s, Get(f, "result-queue", "check_results")) != 0) return false;
    return true;
  };

  Tally t;
  int missing = 0, missingPassive = 0;
  auto lastProbe = Clock::time_point{};
  for (;;) {
    t = Count(jobFiles, results, prefix, dupServer);
    missingOf(t, &missing, &missingPassive);
    if ((missing == 0 && missingPassive == 0) || Clock::now() >= deadline) break;
    if (!killed.empty() && missingPassive == 0 && Clock::now() - lastProbe >= 1s) {
      lastProbe = Clock::now();
      if (queuesEmpty()) {
        t = Count(jobFiles, results, prefix, dupServer);
        missingOf(t, &missing, &missingPassive);
        classify(t);
        if (static_cast<int>(lost.size()) == missing) break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // Late duplicates: a short look after the last result came in.
  if (settle > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    t = Count(jobFiles, results, prefix, dupServer);
    missingOf(t, &missing, &missingPassive);
  }
  if (!killed.empty()) {
    bool drained = queuesEmpty();
    t = Count(jobFiles, results, prefix, dupServer);
    missingOf(t, &missing, &missingPassive);
    classify(t);
    if (!drained) {
      for (auto& [host, age] : lost) notLost[host] = "results still wait in a result queue";
      lost.clear();
    }
  }
  missing -= static_cast<int>(lost.size());

  std::map<std::string, int> accepted;
  for (auto& [host, server] : t.jobs) ++accepted[server];
  int results_ = 0, duplicates = 0, twice = 0, passive = 0;
  for (auto& [host, n] : t.active) {
    results_ += n;
    if (n > 1) {
      duplicates += n - 1;
      ++twice;
    }
  }
  for (auto& [host, n] : t.passive) passive += n;

  std::printf("[%s] jobs accepted %zu (", name.c_str(), t.jobs.size());
  const char* sep = "";
  for (auto& [s, n] : accepted) std::printf("%s%s: %d", std::exchange(sep, ", "), s.c_str(), n);
  std::printf(
      "); results %d; missing %d; lost with the killed host %zu; duplicates %d (%d jobs "
      "ran more than once)\n",
      results_, missing, lost.size(), duplicates, twice);
  std::printf("[%s] collected from:", name.c_str());
  for (auto& [s, n] : t.perServer) std::printf(" %s %d", s.c_str(), n);
  std::printf("\n[%s] shares:", name.c_str());
  for (auto& [src, n] : t.shares) {
    std::string id = src.rfind("Tessel Worker @ ", 0) == 0 ? src.substr(16) : src;
    std::printf(" %s %d (%.1f%%)", id.c_str(), n, results_ ? 100.0 * n / results_ : 0.0);
  }
  std::printf("\n");
  if (since > 0 && t.lastArrival > since) {
    std::printf("[%s] %d results, the last %.2f s after the start: %.0f checks/s\n", name.c_str(),
                results_, t.lastArrival - since, results_ / (t.lastArrival - since));
  }
  if (!dupWorker.empty()) {
    int ranOnDup = 0;
    for (auto& [host, src] : t.ranBy) ranOnDup += src == dupSource;
    std::printf("[%s] passive copies on %s: %d for %d jobs run by %s; missing %d\n", name.c_str(),
                dupServer.c_str(), passive, ranOnDup, dupWorker.c_str(), missingPassive);
  }
  if (!killed.empty()) {
    int took = 0, again = 0;
    for (auto& [host, server] : t.jobs) {
      if (!killedLog.runs.count(host)) continue;
      ++took;
      again += elsewhere.count(host) > 0;
    }
    std::printf("[%s] %s took %d jobs; %d of them ran again on another host\n", name.c_str(),
                killed.c_str(), took, again);
  }
  for (auto& [host, age] : lost) {
    std::printf(
        "[%s] lost with the killed host: %s (accepted by %s; its result was queued on %s at most "
        "%.2f s before the kill, and the job server had its answer)\n",
        name.c_str(), host.c_str(), t.jobs[host].c_str(), killed.c_str(), age);
  }
  int shown = 0;
  for (auto& [host, server] : t.jobs) {
    if (t.active.count(host) || lost.count(host)) continue;
    if (shown++ >= 20) continue;
    auto why = notLost.find(host);
    std::printf("[%s] missing: %s (accepted by %s%s%s)\n", name.c_str(), host.c_str(),
                server.c_str(), why == notLost.end() ? "" : "; ",
                why == notLost.end() ? "" : why->second.c_str());
  }
  for (size_t i = 0; i < t.problems.size() && i < 20; ++i)
    std::printf("[%s] problem: %s\n", name.c_str(), t.problems[i].c_str());
  if (t.problems.size() > 20)
    std::printf("[%s] ... %zu problems\n", name.c_str(), t.problems.size());
  std::fflush(stdout);
  bool ok = !t.jobs.empty() && missing == 0 && missingPassive == 0 && t.problems.empty();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cluster_tool produce|collect|report --flag=value ...\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::string cmd = argv[1];
  auto f = ParseFlags(argc, argv, 2);
  if (cmd == "produce") return Produce(f);
  if (cmd == "collect") return Collect(f);
  if (cmd == "report") return Report(f);
  std::fprintf(stderr, "cluster_tool: unknown command %s\n", cmd.c_str());
  return 2;
}

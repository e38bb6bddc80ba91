#include "tessel-worker/results/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "tessel-worker/base/bytesize.h"
#include "tessel-worker/config/logger.h"
#include "tessel-worker/metrics/prometheus.h"
#include "tessel-worker/results/client.h"
#include "tessel-worker/results/spoolrecord.h"

namespace tessel {
namespace {

constexpr const char* kLockName = "lock";
constexpr const char* kSegmentSuffix = ".spool";
// Drops of one kind are logged at most this often.
constexpr int64_t kDropLogEvery = 60;

std::string segmentName(uint64_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%s", number, kSegmentSuffix);
  return buf;
}

// The number of a segment file's name; none for any other name.
std::optional<uint64_t> segmentNumber(const std::string& name) {
  const std::string suffix = kSegmentSuffix;
  if (name.size() != 16 + suffix.size() || name.compare(16, suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    char c = name[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    n = n << 4 | static_cast<uint64_t>(v);
  }
  return n;
}

std::string keyOf(const answer& a) { return a.hostName + '\0' + a.serviceDescription; }

std::string describe(const std::string& key) {
  auto nul = key.find('\0');
  std::string host = key.substr(0, nul), service = key.substr(nul + 1);
  return service.empty() ? "host " + host : "host " + host + " - service " + service;
}

Error writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(errnoText(n < 0 ? errno : ENOSPC), n < 0 ? errno : ENOSPC);
    off += static_cast<size_t>(n);
  }
  return Error();
}

// The whole file, or none when it cannot be read.
std::optional<std::string> readAll(int dirFd, const std::string& name, int* err) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

ResultSpool::ResultSpool(Options options) : options_(std::move(options)) {}

ResultSpool::~ResultSpool() { flush(); }

int64_t ResultSpool::now() const {
  return options_.now ? options_.now() : static_cast<int64_t>(::time(nullptr));
}

std::unique_ptr<ResultSpool> ResultSpool::open(Options options, Error* err) {
  std::unique_ptr<ResultSpool> spool(new ResultSpool(std::move(options)));
  const std::string& dir = spool->options_.dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = Error("result_spool: " + pathError("mkdir", dir, errno).text(), errno);
    return nullptr;
  }
  spool->dirFd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!spool->dirFd_.valid()) {
    *err = Error("result_spool: " + pathError("open", dir, errno).text(), errno);
    return nullptr;
  }
  // Results are check outputs: only the worker's user may read them.
  struct stat st {};
  if (::fstat(spool->dirFd_.get(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)::fchmod(spool->dirFd_.get(), 0700);
  }
  spool->lockFd_.reset(
      ::openat(spool->dirFd_.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!spool->lockFd_.valid()) {
    *err = Error("result_spool: " + pathError("open", dir + "/" + kLockName, errno).text(), errno);
    return nullptr;
  }
  if (::flock(spool->lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    *err = e == EWOULDBLOCK
               ? Error("result_spool " + dir + " is in use by another worker (" + dir + "/" +
                       kLockName + " is locked)")
               : Error("result_spool: " + pathError("lock", dir + "/" + kLockName, e).text(), e);
    return nullptr;
  }
  if (Error e = spool->load()) {
    *err = e;
    return nullptr;
  }
  // Segments of earlier runs that hold nothing waiting any more.
  spool->removeSpentSegments();
  return spool;
}

Error ResultSpool::load() {
  std::vector<std::pair<uint64_t, std::string>> names;
  {
    int fd = ::dup(dirFd_.get());
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      if (fd >= 0) ::close(fd);
      return Error("result_spool: " + pathError("read", options_.dir, errno).text(), errno);
    }
    while (dirent* e = ::readdir(d)) {
      if (auto n = segmentNumber(e->d_name)) names.emplace_back(*n, e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  ResultMark newest;
  std::lock_guard lock(mu_);
  for (const auto& found : names) {
    // Named apart: a lambda cannot capture a structured binding (clang).
    const uint64_t number = found.first;
    const std::string& name = found.second;
    // Numbered past every segment there is, also one that cannot be read: a new one must not
    // take its name.
    current_ = std::max(current_, number);
    int readErr = 0;
    auto bytes = readAll(dirFd_.get(), name, &readErr);
    const std::string path = options_.dir + "/" + name;
    if (!bytes) {
      LOG_ERROR("result spool: cannot read %s: %s; its results are skipped", path,
                errnoText(readErr));
      continue;
    }
    SpoolScan scan = scanSpoolSegment(*bytes, [&](SpoolRecord&& r, uint64_t offset, uint32_t size) {
      newest = std::max(newest, r.mark);
      const std::string key = keyOf(r.result);
      switch (r.kind) {
        case SpoolRecordKind::kResult: {
          Entry& e = waiting_[r.mark];
          e = {number, offset, size, key, r.result.finishTime, true, false};
          byKey_[key].insert(r.mark);
          break;
        }
        case SpoolRecordKind::kDone:
          forgetLocked(r.mark);
          break;
        case SpoolRecordKind::kSupersede: {
          auto it = byKey_.find(key);
          if (it == byKey_.end()) break;
          // Counted by the run that superseded them.
          std::vector<ResultMark> older(it->second.begin(), it->second.lower_bound(r.mark));
          for (const auto& m : older) forgetLocked(m);
          break;
        }
      }
    });
    if (scan.damaged) {
      LOG_ERROR(
          "result spool: %s is damaged at offset %d: the %d bytes from there on are skipped "
          "(the records before it are kept)",
          path, scan.end, bytes->size() - scan.end);
    }
    segments_[number] = {name, bytes->size(), 0};
    bytes_ += static_cast<int64_t>(bytes->size());
  }
  for (const auto& [mark, e] : waiting_) ++segments_[e.segment].waiting;
  // This run's results are newer than any of an earlier run, whatever the clock did.
  raiseResultStartMark(newest.start + 1);
  if (!waiting_.empty()) {
    LOG_INFO("result spool %s: %d results from earlier runs wait for delivery", options_.dir,
             waiting_.size());
  }
  return beginSegmentLocked();
}

Error ResultSpool::beginSegmentLocked() {
  // Called with mu_ held (and fileMu_, or before any other thread can see the spool).
  const uint64_t number = current_ + 1;
  const std::string name = segmentName(number);
  UniqueFd fd(::openat(dirFd_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    int e = errno;
    return Error("result_spool: " + pathError("create", options_.dir + "/" + name, e).text(), e);
  }
  if (Error e = writeAll(fd.get(), std::string(kSpoolSegmentMagic))) {
    ::unlinkat(dirFd_.get(), name.c_str(), 0);
    return Error("result_spool: write " + options_.dir + "/" + name + ": " + e.text(),
                 e.sysErrno());
  }
  // The file's name must survive a crash as well as its contents.
  (void)::fdatasync(fd.get());
  (void)::fsync(dirFd_.get());
  current_ = number;
  currentFd_ = std::move(fd);
  currentSize_ = kSpoolSegmentMagic.size();
  segments_[number] = {name, currentSize_, 0};
  bytes_ += static_cast<int64_t>(currentSize_);
  updateBytesGauge();
  return Error();
}

Error ResultSpool::appendLocked(const std::string& bytes, bool sync, uint64_t* offset) {
  if (!currentFd_.valid()) return Error("no segment to write to", EIO);
  *offset = currentSize_;
  Error e = writeAll(currentFd_.get(), bytes);
  if (!e && sync && ::fdatasync(currentFd_.get()) != 0) e = Error(errnoText(errno), errno);
  if (e) {
    // Cut back to the last good record, so that later records are not read past damage.
    if (::ftruncate(currentFd_.get(), static_cast<off_t>(currentSize_)) != 0) {
      // The segment cannot be trusted any more: later records go to a new one.
      std::lock_guard lock(mu_);
      currentFd_.reset();
      (void)beginSegmentLocked();
    }
    return e;
  }
  currentSize_ += bytes.size();
  dirty_ = dirty_ || !sync;
  std::lock_guard lock(mu_);
  segments_[current_].bytes = currentSize_;
  bytes_ += static_cast<int64_t>(bytes.size());
  if (currentSize_ >= options_.segmentSize) {
    if (dirty_) (void)::fdatasync(currentFd_.get());
    dirty_ = false;
    (void)beginSegmentLocked();
  }
  updateBytesGauge();
  return Error();
}

bool ResultSpool::makeRoomLocked(uint64_t need) {
  if (options_.maxSize <= 0) return true;
  const uint64_t limit = static_cast<uint64_t>(options_.maxSize);
  // The smallest a spool can be: one segment header besides what is to be written.
  if (need + kSpoolSegmentMagic.size() > limit) return false;
  for (;;) {
    std::string victim;
    size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (static_cast<uint64_t>(bytes_) + need <= limit) return true;
      auto oldest = segments_.begin();
      if (oldest->first == current_) {
        // Everything is in the segment being written: begin another, then the old one can go.
        if (dirty_) (void)::fdatasync(currentFd_.get());
        dirty_ = false;
        if (beginSegmentLocked()) return false;
        continue;
      }
      const uint64_t number = oldest->first;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.segment != number) {
          ++it;
          continue;
        }
        auto next = std::next(it);
        forgetLocked(it->first);
        ++dropped;
        it = next;
      }
      victim = oldest->second.name;
      bytes_ -= static_cast<int64_t>(oldest->second.bytes);
      segments_.erase(oldest);
    }
    removeSegmentFile(victim);
    if (dropped > 0) {
      countResultsDropped(DropReason::kSpoolFull, static_cast<double>(dropped));
      noteDrops(fullLog_, static_cast<int64_t>(dropped), "to stay within result_spool_max_size");
    }
  }
}

bool ResultSpool::forgetLocked(const ResultMark& mark) {
  auto it = waiting_.find(mark);
  if (it == waiting_.end()) return false;
  // Only a written result is counted in its segment: one that put is still writing (or failed to
  // write) is not, and taking it off would leave the segment's count short, and the segment
  // removed with results still waiting in it.
  auto seg = segments_.find(it->second.segment);
  if (it->second.written && seg != segments_.end() && seg->second.waiting > 0) {
    --seg->second.waiting;
  }
  auto key = byKey_.find(it->second.key);
  if (key != byKey_.end()) {
    key->second.erase(mark);
    if (key->second.empty()) byKey_.erase(key);
  }
  waiting_.erase(it);
  changed_.notify_all();
  return true;
}

size_t ResultSpool::put(const std::vector<std::shared_ptr<const answer>>& results) {
  std::lock_guard files(fileMu_);
  std::vector<std::shared_ptr<const answer>> keep;
  std::vector<std::string> records;
  uint64_t total = 0;
  size_t superseded = 0, tooBig = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : results) {
      // Older than a result of theirs that went to a job server live: the core has newer news.
      auto live = live_.find(keyOf(*a));
      if (live != live_.end() && a->mark < live->second.mark) {
        ++superseded;
        continue;
      }
      SpoolRecord r;
      r.kind = SpoolRecordKind::kResult;
      r.mark = a->mark;
      r.result = *a;
      std::string bytes = encodeSpoolRecord(r);
      if (bytes.size() - kSpoolRecordHeader > kSpoolMaxBody) {
        ++tooBig;
        continue;
      }
      total += bytes.size();
      records.push_back(std::move(bytes));
      keep.push_back(a);
    }
  }
  if (superseded > 0) countResultsDropped(DropReason::kSuperseded, static_cast<double>(superseded));
  if (tooBig > 0) countResultsDropped(DropReason::kSpoolFull, static_cast<double>(tooBig));
  if (keep.empty()) return 0;
  // Only what still fits once the oldest segments are gone.
  while (!keep.empty() && !makeRoomLocked(total)) {
    total -= records.back().size();
    records.pop_back();
    keep.pop_back();
    countResultsDropped(DropReason::kSpoolFull);
    noteDrops(fullLog_, 1, "to stay within result_spool_max_size");
  }
  if (keep.empty()) return 0;
  std::string bytes;
  bytes.reserve(total);
  for (const auto& r : records) bytes += r;
  // In the index before the write, so that beforeLive sees them while they are written.
  {
    std::lock_guard lock(mu_);
    for (const auto& a : keep) {
      Entry& e = waiting_[a->mark];
      e = {current_, 0, 0, keyOf(*a), a->finishTime, false, false};
      byKey_[e.key].insert(a->mark);
    }
  }
  const uint64_t segment = current_;
  uint64_t offset = 0;
  if (Error e = appendLocked(bytes, true, &offset)) {
    LOG_ERROR("result spool %s: cannot write %d results: %s; they are dropped", options_.dir,
              keep.size(), e.text());
    std::lock_guard lock(mu_);
    for (const auto& a : keep) forgetLocked(a->mark);
    countResultsDropped(DropReason::kSpoolFull, static_cast<double>(keep.size()));
    return 0;
  }
  size_t spooled = 0;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < keep.size(); ++i) {
      const uint32_t size = static_cast<uint32_t>(records[i].size());
      auto it = waiting_.find(keep[i]->mark);
      // Gone already when a newer result of theirs went live meanwhile (beforeLive counted it).
      if (it != waiting_.end()) {
        it->second.segment = segment;
        it->second.offset = offset;
        it->second.size = size;
        it->second.written = true;
        ++segments_[segment].waiting;
      }
      offset += size;
      ++spooled;
    }
    changed_.notify_all();
  }
  countResultsSpooled(static_cast<double>(spooled));
  return spooled;
}

void ResultSpool::beforeLive(const answer& live) {
  const std::string key = keyOf(live);
  std::vector<ResultMark> older;
  {
    std::unique_lock lock(mu_);
    LiveMark& m = live_[key];
    if (m.mark < live.mark) m = {live.mark, now()};
    if (live_.size() >= nextLivePrune_) {
      // Only results that have not expired can still be spooled, so older entries are of no use.
      const int64_t horizon = now() - options_.maxAge;
      std::erase_if(live_, [&](const auto& kv) { return kv.second.at < horizon; });
      nextLivePrune_ = std::max<size_t>(1024, 2 * live_.size());
    }
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    // One of them being delivered from here goes first, or fails and is superseded.
    changed_.wait(lock, [&] {
      auto k = byKey_.find(key);
      if (k == byKey_.end()) return true;
      for (const auto& mark : k->second) {
        if (!(mark < live.mark)) break;
        if (waiting_.at(mark).inFlight) return false;
      }
      return true;
    });
    it = byKey_.find(key);
    if (it == byKey_.end()) return;
    older.assign(it->second.begin(), it->second.lower_bound(live.mark));
    for (const auto& mark : older) forgetLocked(mark);
  }
  if (older.empty()) return;
  countResultsDropped(DropReason::kSuperseded, static_cast<double>(older.size()));
  LOG_DEBUG("result spool: %d spooled results of %s superseded by a newer one", older.size(),
            describe(key));
  // Written down before the newer result is sent: no later run may deliver the older ones.
  SpoolRecord r;
  r.kind = SpoolRecordKind::kSupersede;
  r.mark = live.mark;
  r.result.hostName = live.hostName;
  r.result.serviceDescription = live.serviceDescription;
  {
    std::lock_guard files(fileMu_);
    uint64_t offset;
    if (Error e = appendLocked(encodeSpoolRecord(r), true, &offset)) {
      LOG_ERROR("result spool %s: cannot write: %s", options_.dir, e.text());
    }
  }
  removeSpentSegments();
}

std::optional<answer> ResultSpool::take() {
  for (;;) {
    std::string name;
    uint64_t offset = 0;
    uint32_t size = 0;
    ResultMark mark;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [](const auto& kv) {
        return kv.second.written && !kv.second.inFlight;
      });
      if (it == waiting_.end()) return std::nullopt;
      it->second.inFlight = true;
      mark = it->first;
      offset = it->second.offset;
      size = it->second.size;
      auto seg = segments_.find(it->second.segment);
      if (seg != segments_.end()) name = seg->second.name;
    }
    SpoolRecord r;
    bool ok = false;
    if (!name.empty()) {
      UniqueFd fd(::openat(dirFd_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      std::string bytes(size, '\0');
      ok = fd.valid() &&
           ::pread(fd.get(), bytes.data(), size, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(size) &&
           readSpoolRecord(bytes, &r) && r.kind == SpoolRecordKind::kResult && r.mark == mark;
    }
    if (ok) return r.result;
    {
      std::lock_guard lock(mu_);
      // Gone meanwhile with its segment (the size limit): dropped and counted there.
      if (!forgetLocked(mark)) continue;
    }
    // Changed on disk under us: what cannot be read back cannot be delivered.
    LOG_ERROR("result spool: the result at offset %d of %s/%s cannot be read back; it is skipped",
              offset, options_.dir, name);
    appendMarks({mark});
  }
}

void ResultSpool::appendMarks(const std::vector<ResultMark>& marks) {
  if (marks.empty()) return;
  std::string bytes;
  for (const auto& m : marks) {
    SpoolRecord r;
    r.kind = SpoolRecordKind::kDone;
    r.mark = m;
    bytes += encodeSpoolRecord(r);
  }
  std::lock_guard files(fileMu_);
  uint64_t offset;
  if (Error e = appendLocked(bytes, false, &offset)) {
    // Not fatal: a later run sees these results again and delivers them once more.
    LOG_ERROR("result spool %s: cannot write: %s", options_.dir, e.text());
  }
}

void ResultSpool::delivered(const ResultMark& mark) {
  {
    std::lock_guard lock(mu_);
    forgetLocked(mark);
  }
  appendMarks({mark});
  removeSpentSegments();
}

void ResultSpool::refused(const ResultMark& mark) { delivered(mark); }

void ResultSpool::untake(const ResultMark& mark) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(mark);
  if (it != waiting_.end()) it->second.inFlight = false;
  changed_.notify_all();
}

void ResultSpool::flush() {
  std::lock_guard files(fileMu_);
  if (dirty_ && currentFd_.valid()) (void)::fdatasync(currentFd_.get());
  dirty_ = false;
}

void ResultSpool::removeSpentSegments() {
  std::vector<std::string> spent;
  {
    std::lock_guard files(fileMu_);
    std::lock_guard lock(mu_);
    while (!segments_.empty()) {
      auto oldest = segments_.begin();
      if (oldest->first == current_ || oldest->second.waiting > 0) break;
      spent.push_back(oldest->second.name);
      bytes_ -= static_cast<int64_t>(oldest->second.bytes);
      segments_.erase(oldest);
    }
    updateBytesGauge();
  }
  for (const auto& name : spent) removeSegmentFile(name);
}

void ResultSpool::removeSegmentFile(const std::string& name) {
  if (::unlinkat(dirFd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    LOG_ERROR("result spool: cannot remove %s/%s: %s", options_.dir, name, errnoText(errno));
  }
  // Gone for good also across a power loss, or its results would come back.
  (void)::fsync(dirFd_.get());
}

void ResultSpool::enforceLimits() {
  std::vector<ResultMark> expired;
  if (options_.maxAge > 0) {
    const double horizon = static_cast<double>(now() - options_.maxAge);
    std::lock_guard lock(mu_);
    // Oldest mark first is also, but for clock steps, oldest finish time first.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const Entry& e = it->second;
      if (e.finishTime >= horizon) break;
      auto next = std::next(it);
      if (e.written && !e.inFlight) {
        expired.push_back(it->first);
        forgetLocked(it->first);
      }
      it = next;
    }
  }
  if (!expired.empty()) {
    countResultsDropped(DropReason::kSpoolExpired, static_cast<double>(expired.size()));
    appendMarks(expired);
    removeSpentSegments();
  }
  noteDrops(expiredLog_, static_cast<int64_t>(expired.size()), "older than result_spool_max_age");
  noteDrops(fullLog_, 0, "to stay within result_spool_max_size");
}

void ResultSpool::noteDrops(DropLog& log, int64_t n, const char* what) {
  int64_t count;
  {
    std::lock_guard lock(mu_);
    log.count += n;
    const int64_t t = now();
    if (log.count == 0 || t - log.lastLine < kDropLogEvery) return;
    count = log.count;
    log.count = 0;
    log.lastLine = t;
  }
  if (&log == &expiredLog_) {
    LOG_ERROR("result spool %s: %d results dropped %s (%d s)", options_.dir, count, what,
              options_.maxAge);
  } else {
    LOG_ERROR("result spool %s: %d results dropped %s (%s)", options_.dir, count, what,
              formatBytes(options_.maxSize));
  }
}

void ResultSpool::waitForWork(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, d, [&] {
    if (woken_) return true;
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [](const auto& kv) { return kv.second.written && !kv.second.inFlight; });
  });
  woken_ = false;
}

void ResultSpool::wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  changed_.notify_all();
}

size_t ResultSpool::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

int64_t ResultSpool::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void ResultSpool::updateBytesGauge() { setResultSpoolBytes(static_cast<double>(bytes_)); }

}  // namespace tessel

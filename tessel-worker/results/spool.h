// The result spool (`result_spool`): results that the senders could not deliver within their
// retry window, and those still queued when the process ends, kept on disk until a job server
// takes them, by this run or a later one (after a stop, a crash or kill -9).
//
// Layout: a directory that the worker creates 0700, holding a lock file ("lock", held with flock
// while a worker uses the directory, so a second worker on it is refused) and segment files
// "<16 hex digits>.spool", 0600, numbered in the order written (their format: spoolrecord.h).
// Every run appends to a segment of its own, begun when the spool is opened, and begins another
// past the segment size; a segment is removed once nothing in it waits any more and every older
// one is gone.
//
// Order and the newer-result rule: results are handed out oldest mark first (the mark orders
// the results of every run). A result that waits here is never delivered after a newer result of
// the same host and service has gone to a job server: beforeLive, called before a sender
// submits a result, takes the older ones out (superseded, counted) and writes that down before
// the newer one is sent, and put drops a result that is older than one already sent live.
//
// Bounds: a result that has waited past maxAge (counted from its finish time) is dropped
// (spool_expired); past maxSize the oldest segments go with what they hold (spool_full). Both
// are counted and logged at Error at most once a minute.
//
// Durability: put writes its batch and flushes it to disk before it returns. The marks of
// results delivered from here are written at once and flushed in batches (flush): a crash loses
// at most the batch since the last flush, whose results a later run delivers again under the
// same unique ids (a job server still holding one merges the copy).
//
// Damage: a segment is read up to its first record that does not check out (a crash cut it
// short, stray bytes); the rest of that file is skipped with one Error line naming the file and
// the offset. A write that fails (a full disk) is an Error line; its results are dropped and
// counted (spool_full) and the segment is cut back to its last good record. Nothing here ends
// the process.
//
// Thread safety: every method may be called from any thread. The files have one lock and the
// index another; where both are needed the file lock is taken first. Only the file lock is held
// while the disk is flushed, so a sender asking beforeLive waits for a flush only when results
// of its host and service wait here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel-worker/base/error.h"
#include "tessel-worker/base/uniquefd.h"
#include "tessel-worker/job/answer.h"

namespace tessel {

class ResultSpool {
 public:
  struct Options {
    std::string dir;
    int64_t maxAge = 3600;           // seconds a result may wait
    int64_t maxSize = 256LL << 20;   // bytes of segment files
    uint64_t segmentSize = 4 << 20;  // a new segment begins past this
    std::function<int64_t()> now;    // Unix seconds; the system clock when null
  };

  // Opens the spool in `options.dir` (created 0700 when missing): takes its lock and reads what
  // earlier runs left, raising the result start mark above their marks. Null with `err` set
  // when the directory cannot be made or used, or another worker holds its lock.
  static std::unique_ptr<ResultSpool> open(Options options, Error* err);
  ~ResultSpool();
  ResultSpool(const ResultSpool&) = delete;
  ResultSpool& operator=(const ResultSpool&) = delete;

  const std::string& dir() const { return options_.dir; }

  // Writes the results and flushes them to disk; each that is older than a result already sent
  // live, or that the spool cannot take, is dropped and counted instead. Returns the number
  // spooled.
  size_t put(const std::vector<std::shared_ptr<const answer>>& results);

  // A sender is about to submit `live`: the waiting results of its host and service with an
  // older mark are superseded. Waits while one of them is being delivered from here.
  void beforeLive(const answer& live);

  // The oldest waiting result, now being delivered; none when nothing waits that is not already
  // being delivered.
  std::optional<answer> take();
  // What became of a result from take(): delivered (written down, flushed with the next
  // flush), refused by every job server (dropped), or to be tried again later (waits again).
  void delivered(const ResultMark& mark);
  void refused(const ResultMark& mark);
  void untake(const ResultMark& mark);
  // Flushes what has been written since the last flush.
  void flush();

  // Drops what has waited too long, and writes the Error lines of drops that are due.
  void enforceLimits();
  // Waits until a result waits, `d` has passed or wake() is called.
  void waitForWork(std::chrono::milliseconds d);
  void wake();

  size_t waiting() const;
  int64_t bytes() const;

 private:
  struct Entry {
    uint64_t segment = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    std::string key;
    double finishTime = 0;
    bool written = false;   // on disk (put has not finished writing it yet while false)
    bool inFlight = false;  // handed out by take
  };
  struct Segment {
    std::string name;
    uint64_t bytes = 0;
    size_t waiting = 0;
  };
  struct LiveMark {
    ResultMark mark;
    int64_t at = 0;
  };
  // Drops counted since their last Error line, and when that was.
  struct DropLog {
    int64_t count = 0;
    int64_t lastLine = 0;
  };

  explicit ResultSpool(Options options);
  int64_t now() const;
  Error load();
  Error beginSegmentLocked();
  // Appends `bytes` to the current segment (cut back on failure), flushing with `sync`; the
  // offset written at. Caller holds fileMu_.
  Error appendLocked(const std::string& bytes, bool sync, uint64_t* offset);
  void appendMarks(const std::vector<ResultMark>& marks);
  // Removes `mark` from the index (caller holds mu_); false when it was not there.
  bool forgetLocked(const ResultMark& mark);
  // Removes the segments at the old end that hold nothing waiting (not the current one).
  void removeSpentSegments();
  void removeSegmentFile(const std::string& name);
  // Frees room for `need` more bytes by dropping the oldest segments; false when even an empty
  // spool would not hold them. Caller holds fileMu_.
  bool makeRoomLocked(uint64_t need);
  void noteDrops(DropLog& log, int64_t n, const char* what);
  void updateBytesGauge();

  const Options options_;
  UniqueFd dirFd_;
  UniqueFd lockFd_;

  std::mutex fileMu_;  // the current segment's file and its size
  UniqueFd currentFd_;
  uint64_t currentSize_ = 0;
  bool dirty_ = false;  // written since the last flush

  mutable std::mutex mu_;  // everything below
  std::condition_variable changed_;
  bool woken_ = false;
  uint64_t current_ = 0;                                         // number of the current segment
  std::map<uint64_t, Segment> segments_;                         // by number
  std::map<ResultMark, Entry> waiting_;                          // oldest first
  std::unordered_map<std::string, std::set<ResultMark>> byKey_;  // host and service -> marks
  std::unordered_map<std::string, LiveMark> live_;  // newest mark sent live, by host and service
  size_t nextLivePrune_ = 1024;
  int64_t bytes_ = 0;
  DropLog expiredLog_, fullLog_;
};

}  // namespace tessel

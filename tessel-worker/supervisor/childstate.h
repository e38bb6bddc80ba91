// The life of one child of the process supervisor: where it stands, and what each event does.
//
// A run (the result its caller waits for) completes once the child has exited and both of its
// output streams have reached end of file, or, after its deadline, once the child has exited:
// the output of a timed-out run is not used, and a descendant outside the group could hold it
// open for ever. At the deadline the child gets SIGKILL and, when it leads a process group of
// its own, the group gets SIGTERM, then SIGINT, then SIGKILL, one kill step apart. The child
// is kept as a zombie until that sequence is over, so that its group id cannot be taken by
// another process while the group is still signalled. A child that has not gone by the group's
// SIGKILL (stuck in the kernel) is delivered as timed out then, and reaped whenever it goes.
//
// A child contained in a cgroup of its own has that cgroup killed whole (cgroup.kill) at the
// end of the sequence, and when it is cancelled or abandoned, which also reaches descendants
// that left its process group. At the deadline the processes of the cgroup outside its group
// are noted first: they are the ones only the cgroup kill will reach.
//
// ChildLife::on is the one transition: it moves the state and says what the owner must do, in
// the order of the fields of ChildAction. It does nothing itself, so that the loop thread and a
// caller following its own child drive it alike. One owner at a time; not thread-safe.
#pragma once

namespace tessel {

enum class ChildState {
  kRunning,    // alive; its output is read
  kDraining,   // exited (kept as a zombie); its output has not reached end of file yet
  kOverdue,    // its deadline passed before it exited; the run waits for the exit
  kLingering,  // run complete; kept as a zombie until the group's kill sequence is over
  kStuck,      // run complete as timed out; not gone after the whole sequence; reaped when it goes
  kGone,       // run complete, child reaped
};

enum class ChildEvent {
  kExited,        // its exit status has been taken
  kWaitFailed,    // its exit status cannot be had: the run carries the error, and ends now
  kOutputClosed,  // both output streams have reached end of file
  kDeadline,      // its time limit passed, or the run was expired
  kKillStep,      // the next step of the group kill sequence is due
  kCancel,        // the supervisor stops: end it now and complete its run
  kAbandon,       // it cannot be watched: end it now; the run carries the error
};

// What the owner does after a transition, in this order.
struct ChildAction {
  bool killChild = false;    // SIGKILL to the child itself
  int groupSignal = 0;       // a signal for the child's process group, 0 for none
  bool armKillStep = false;  // the next kill step is due one step from now
  bool closeOutput = false;  // stop reading its output
  bool takeExit = false;     // wait for the exit status of the killed child (kept as a zombie)
  bool completeRun = false;  // deliver the run's result
  bool timedOut = false;     // with completeRun: the run ends as timed out
  bool reap = false;         // reap the zombie and count the child out
  bool noteStrays = false;   // before the signals: note its cgroup's processes outside the group
  bool killCgroup = false;   // after the signals: kill everything in its cgroup
};

class ChildLife {
 public:
  // `ownGroup`: the child leads a process group of its own, which the kill sequence signals.
  // `contained`: it runs in a cgroup of its own.
  explicit ChildLife(bool ownGroup, bool contained = false)
      : ownGroup_(ownGroup), contained_(contained) {}

  ChildState state() const { return state_; }
  bool exited() const;       // its exit status has been taken
  bool runComplete() const;  // its run's result has been delivered

  // `outputOpen`: one of its output streams has not reached end of file yet.
  ChildAction on(ChildEvent event, bool outputOpen);

 private:
  ChildState state_ = ChildState::kRunning;
  const bool ownGroup_;
  const bool contained_;
  int groupSignals_ = 0;  // signals of the group kill sequence sent so far (3: it is over)
};

}  // namespace tessel

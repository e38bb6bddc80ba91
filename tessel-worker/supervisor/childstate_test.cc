/*
 * Feeds scripted event sequences to ChildLife::on and checks, after each event, both the returned
 * action and the state moved to. The actions are flattened to a short string of letters, so that a
 * row of the table states everything a step does and an extra or missing action fails the
 * comparison. No process is started and no signal is sent: ChildLife only says what its owner must
 * do, so plain calls can drive it. The steps of one life share one object and depend on their
 * order, while lives are independent of each other.
 */
#include "tessel-worker/supervisor/childstate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

using E = ChildEvent;
using S = ChildState;

// What a step should do, written compactly: "K" kill the child, "T"/"I"/"9" signal the group
// with SIGTERM/SIGINT/SIGKILL, "A" arm the next kill step, "C" close the output, "W" take the
// exit status, "R" complete the run, "t" as timed out, "P" reap, "s" note the strays of its
// cgroup, "X" kill its cgroup.
std::string actions(const ChildAction& a) {
  // Letters are appended in the field order of ChildAction, and expected strings must keep that
  // order: a deadline for a running group leader gives "KTAC", never "TKAC".
  std::string s;
  if (a.killChild) s += 'K';
  if (a.groupSignal == SIGTERM) s += 'T';
  if (a.groupSignal == SIGINT) s += 'I';
  if (a.groupSignal == SIGKILL) s += '9';
  if (a.armKillStep) s += 'A';
  if (a.closeOutput) s += 'C';
  if (a.takeExit) s += 'W';
  if (a.completeRun) s += 'R';
  if (a.timedOut) s += 't';
  if (a.reap) s += 'P';
  // These two come last as their fields do, although the strays are noted before the signals are
  // sent.
  if (a.noteStrays) s += 's';
  if (a.killCgroup) s += 'X';
  return s;
}

// The value of outputOpen matters only for kExited in kRunning, where it chooses between kDraining
// and kGone; other transitions ignore it.
struct Step {
  E event;
  bool outputOpen;
  std::string does;
  S then;
};

// The defaulted member stands last so that rows for uncontained children can leave it out.
struct Life {
  const char* name;
  bool ownGroup;
  std::vector<Step> steps;
  bool contained = false;
};

// Every rule of a child's life, as sequences of events from the start.
TEST(ChildLife, Lives) {
  // The signal count explains the timeout rows. With a group, the deadline sets it to 1, so an
  // exit then only lingers; the kill steps raise it to 2 (SIGINT) and 3 (SIGKILL, reap). Without a
  // group the deadline sets it to 3 at once, so a kill step does nothing and the exit gives "RtP".
  const Life lives[] = {
      {"exit after end of output: complete and reap at once",
       true,
       {{E::kOutputClosed, false, "", S::kRunning}, {E::kExited, false, "RP", S::kGone}}},
      {"exit before end of output: wait for it",
       true,
       {{E::kExited, true, "", S::kDraining}, {E::kOutputClosed, false, "RP", S::kGone}}},
      {"a failed wait ends the run whatever the output does",
       true,
       {{E::kWaitFailed, true, "RP", S::kGone}}},
      {"deadline: the zombie is kept until the group's SIGKILL",
       true,
       {{E::kDeadline, true, "KTAC", S::kOverdue},
        {E::kExited, false, "Rt", S::kLingering},
        {E::kKillStep, false, "IA", S::kLingering},
        {E::kKillStep, false, "9P", S::kGone}}},
      {"deadline with a child that has exited but holds its output",
       true,
       {{E::kExited, true, "", S::kDraining},
        {E::kDeadline, true, "TACRt", S::kLingering},
        {E::kKillStep, false, "IA", S::kLingering},
        {E::kKillStep, false, "9P", S::kGone}}},
      {"a child not gone by the group's SIGKILL is delivered then, reaped later",
       true,
       {{E::kDeadline, true, "KTAC", S::kOverdue},
        {E::kKillStep, false, "IA", S::kOverdue},
        {E::kKillStep, false, "9Rt", S::kStuck},
        {E::kExited, false, "P", S::kGone}}},
      {"without a group of its own there is no sequence",
       false,
       {{E::kDeadline, true, "KC", S::kOverdue},
        {E::kKillStep, false, "", S::kOverdue},
        {E::kExited, false, "RtP", S::kGone}}},
      {"without a group, an exited child's deadline ends it at once",
       false,
       {{E::kExited, true, "", S::kDraining}, {E::kDeadline, true, "CRtP", S::kGone}}},
      {"a second deadline (an expire after the deadline) changes nothing",
       true,
       {{E::kDeadline, true, "KTAC", S::kOverdue}, {E::kDeadline, false, "", S::kOverdue}}},
      {"cancel a running child: killed, its status taken, its run completed",
       true,
       {{E::kCancel, true, "K9CWRP", S::kGone}}},
      {"cancel a lingering zombie: only the group and the reaping are left",
       true,
       {{E::kDeadline, true, "KTAC", S::kOverdue},
        {E::kExited, false, "Rt", S::kLingering},
        {E::kCancel, false, "9CP", S::kGone}}},
      {"cancel an overdue child: its run ends as timed out",
       false,
       {{E::kDeadline, true, "KC", S::kOverdue}, {E::kCancel, false, "KCWRtP", S::kGone}}},
      {"abandon: no status is taken, the run carries the error",
       true,
       {{E::kAbandon, true, "K9CRP", S::kGone}}},
      {"nothing happens to a child that is gone",
       true,
       {{E::kWaitFailed, false, "RP", S::kGone},
        {E::kExited, false, "", S::kGone},
        {E::kDeadline, false, "", S::kGone},
        {E::kCancel, false, "", S::kGone}}},
      {"contained: strays noted at the deadline, the cgroup killed at the end of the sequence",
       true,
       {{E::kDeadline, true, "KTACs", S::kOverdue},
        {E::kExited, false, "Rt", S::kLingering},
        {E::kKillStep, false, "IA", S::kLingering},
        {E::kKillStep, false, "9PX", S::kGone}},
       true},
      {"contained without a group: the cgroup is killed at the deadline",
       false,
       {{E::kDeadline, true, "KCsX", S::kOverdue}, {E::kExited, false, "RtP", S::kGone}},
       true},
      {"contained, stuck: the cgroup is killed with the group",
       true,
       {{E::kDeadline, true, "KTACs", S::kOverdue},
        {E::kKillStep, false, "IA", S::kOverdue},
        {E::kKillStep, false, "9RtX", S::kStuck},
        {E::kExited, false, "P", S::kGone}},
       true},
      {"contained, cancelled: the cgroup is killed too",
       true,
       {{E::kCancel, true, "K9CWRPX", S::kGone}},
       true},
      {"contained, a normal end kills nothing here (the supervisor looks at the cgroup)",
       true,
       {{E::kExited, true, "", S::kDraining}, {E::kOutputClosed, false, "RP", S::kGone}},
       true},
  };
  for (const auto& life : lives) {
    // A new object for each life, as the state and the signal count carry over from step to step.
    ChildLife c(life.ownGroup, life.contained);
    int n = 0;
    for (const auto& step : life.steps) {
      // Called once per step and kept, because the call itself moves the state.
      ChildAction a = c.on(step.event, step.outputOpen);
      // EXPECT lets the life run on after a mismatch, so later failures of the same life may only
      // follow from the first; steps count from 0.
      EXPECT_EQ(actions(a), step.does) << life.name << ", step " << n;
      EXPECT_EQ(c.state(), step.then) << life.name << ", step " << n;
      ++n;
    }
  }
}

// The two predicates differ in kDraining (exited only) and kStuck (complete only); on this path
// they turn true together.
TEST(ChildLife, ExitedAndComplete) {
  ChildLife c(true);
  EXPECT_FALSE(c.exited());
  EXPECT_FALSE(c.runComplete());
  // The deadline asks for SIGKILL but the exit is not taken yet, so the child is kOverdue.
  c.on(E::kDeadline, true);
  EXPECT_FALSE(c.exited());
  EXPECT_FALSE(c.runComplete());
  // One group signal has been counted, so this leads to kLingering: both hold although the zombie
  // is not reaped.
  c.on(E::kExited, false);
  EXPECT_TRUE(c.exited());
  EXPECT_TRUE(c.runComplete());
}

}  // namespace
}  // namespace tessel

/*
 * Drives RunControl through scripted event sequences and checks what it answers, with no pool,
 * threads or real signals involved. Each story is a list of steps, and a fresh control takes their
 * events one by one; after every event the returned action, rendered as text, and the control's
 * phase, exit state and ticking are compared with the step. The outcomes that the owner would
 * report, such as whether a reload restarts the pool, are written into the stories as ordinary
 * events. A separate test covers the worker count handed to the next run, since that needs a call
 * besides the events.
 */
#include "tessel-worker/process/runcontrol.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

using E = RunEvent;
using P = RunPhase;

// What a step should do, as words in the order the owner carries them out.
std::string actions(const RunAction& a) {
  // The order of the words comes from the calls below, not from the struct, so they have to follow
  // the field order of RunAction by hand. A field added there needs a call here too, or no story
  // can notice that it is set. An action that asks for nothing gives the empty string, which is
  // how the stories write "changes nothing".
  std::string s;
  auto add = [&](bool on, const std::string& word) {
    // The separator goes in front of every word but the first, so the text has no space at either
    // end and can be compared exactly: keep and cancelProbe give "keep cancel".
    if (on) s += (s.empty() ? "" : " ") + word;
  };
  add(a.keep, "keep");
  add(a.cancelProbe, "cancel");
  add(a.stopWatching, "unwatch");
  // The word is built before add looks at the flag, so an absent count still needs some value
  // here. The -1 is then dropped with the word, while a present 0 shows as "adjust(0)" and stays
  // distinct from no adjustment.
  add(a.adjustPool.has_value(), "adjust(" + std::to_string(a.adjustPool.value_or(-1)) + ")");
  add(a.notifyReloading, "reloading");
  add(a.applyReload, "apply");
  add(a.notifyReady, "ready");
  add(a.keepNextRecord, "record");
  add(a.tryStopForGood, "forgood?");
  add(a.notifyStopping, "stopping");
  add(a.beginShutdown, "shutdown");
  add(a.quickStop, "quick");
  add(a.note == RunNote::kStopCarried, "note:stop-carried");
  add(a.note == RunNote::kReloadCarried, "note:reload-carried");
  add(a.note == RunNote::kReloadIgnored, "note:reload-ignored");
  add(a.endRun, "end");
  return s;
}

// One event and what must hold right after it: the action's words, then the phase and the exit
// state the control has moved to.
struct Step {
  E event;
  std::string does;
  P then;
  MainStateType state;
};

// A named sequence that starts at a new control. The name appears in failure messages, as all
// stories run inside one test.
struct Story {
  const char* name;
  std::vector<Step> steps;
  int carriedSignal = 0;  // what the run hands to the next one at its end
};

// The way into each phase, as steps from the start of a run that starts with 3 queue workers.
const std::vector<Step> kRunning = {{E::kStarted, "adjust(3) ready", P::kRunning, StateReload}};
// The phase is still kRunning after kReload, because only the outcome of applying the record
// decides whether the pool restarts; kReloadRestarts is that outcome and begins the shutdown.
const std::vector<Step> kRestarting = {
    {E::kStarted, "adjust(3) ready", P::kRunning, StateReload},
    {E::kReload, "reloading apply", P::kRunning, StateReload},
    {E::kReloadRestarts, "record shutdown", P::kRestarting, StateReload}};
const std::vector<Step> kStopping = {
    {E::kStarted, "adjust(3) ready", P::kRunning, StateReload},
    {E::kStop, "stopping shutdown", P::kStopping, StateGracefulShutdown}};

// The start is taken by value, so the shared prefix is copied and stays unchanged for the other
// stories.
std::vector<Step> from(std::vector<Step> start, const std::vector<Step>& more) {
  start.insert(start.end(), more.begin(), more.end());
  return start;
}

// Every rule of a run, as sequences of events from its start.
TEST(RunControl, Runs) {
  const Story stories[] = {
      // The start-up probe.
      {"a reload during the probe waits for the pool, which starts as usual",
       {{E::kReload, "keep", P::kStarting, StateReload},
        {E::kTick, "", P::kStarting, StateReload},
        {E::kStarted, "adjust(3) ready", P::kRunning, StateReload}}},
      {"a stop during the probe ends it; the pool then gets no queue workers",
       {{E::kStop, "keep cancel unwatch", P::kStarting, StateReload},
        {E::kStarted, "", P::kRunning, StateReload}}},
      {"a quick stop during the probe, after a reload, likewise",
       {{E::kReload, "keep", P::kStarting, StateReload},
        {E::kQuickStop, "keep cancel unwatch", P::kStarting, StateReload},
        {E::kStarted, "", P::kRunning, StateReload}}},

      // Running.
      {"ticks adjust the pool with no start count",
       from(kRunning,
            {
                {E::kTick, "adjust(0)", P::kRunning, StateReload},
            })},
      {"a reload in place (or a failed one) goes on running",
       from(kRunning, {{E::kReload, "reloading apply", P::kRunning, StateReload},
                       {E::kReloadedInPlace, "ready", P::kRunning, StateReload},
                       {E::kTick, "adjust(0)", P::kRunning, StateReload}})},
      {"a stop begins the graceful shutdown",
       from(kRunning, {{E::kStop, "stopping shutdown", P::kStopping, StateGracefulShutdown}})},
      {"a quick stop begins the quick shutdown",
       from(kRunning, {{E::kQuickStop, "stopping shutdown", P::kStopping, StateShutdown}})},
      {"no exit notice without a shutdown",
       from(kRunning, {{E::kShutDown, "", P::kRunning, StateReload}})},

      // Restarting.
      {"a restart ends with the exit notice, and no tick meanwhile",
       from(kRestarting, {{E::kTick, "", P::kRestarting, StateReload},
                          {E::kShutDown, "end", P::kEnded, StateReload}})},
      {"a reload during a restart is carried to the next run",
       from(kRestarting, {{E::kReload, "note:reload-carried", P::kRestarting, StateReload},
                          {E::kShutDown, "end", P::kEnded, StateReload}}),
       SIGHUP},
      {"a stop in time makes the restart a graceful stop",
       from(kRestarting, {{E::kStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTaken, "stopping", P::kStopping, StateGracefulShutdown},
                          {E::kShutDown, "end", P::kEnded, StateGracefulShutdown}})},
      {"a quick stop in time makes it a quick stop",
       from(kRestarting, {{E::kQuickStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTaken, "stopping quick", P::kStopping, StateShutdown}})},
      {"a stop too late is carried to the next run",
       from(kRestarting, {{E::kStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTooLate, "note:stop-carried", P::kRestarting, StateReload},
                          {E::kShutDown, "end", P::kEnded, StateReload}}),
       SIGTERM},
      {"a carried quick stop stays quick after a later graceful one",
       from(kRestarting, {{E::kQuickStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTooLate, "note:stop-carried", P::kRestarting, StateReload},
                          {E::kStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTooLate, "note:stop-carried", P::kRestarting, StateReload}}),
       SIGINT},
      {"a carried graceful stop becomes quick after a later quick one",
       from(kRestarting, {{E::kStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTooLate, "note:stop-carried", P::kRestarting, StateReload},
                          {E::kQuickStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTooLate, "note:stop-carried", P::kRestarting, StateReload}}),
       SIGINT},
      {"a carried stop wins over a carried reload",
       from(kRestarting, {{E::kReload, "note:reload-carried", P::kRestarting, StateReload},
                          {E::kStop, "forgood?", P::kRestarting, StateReload},
                          {E::kStopTooLate, "note:stop-carried", P::kRestarting, StateReload}}),
       SIGTERM},
      {"an answer nobody asked for changes nothing",
       from(kRestarting, {{E::kStopTaken, "", P::kRestarting, StateReload},
                          {E::kStopTooLate, "", P::kRestarting, StateReload}})},

      // Stopping.
      {"during the final stop a reload is ignored and a second stop changes nothing",
       from(kStopping, {{E::kReload, "note:reload-ignored", P::kStopping, StateGracefulShutdown},
                        {E::kStop, "", P::kStopping, StateGracefulShutdown},
                        {E::kTick, "", P::kStopping, StateGracefulShutdown},
                        {E::kShutDown, "end", P::kEnded, StateGracefulShutdown},
                        {E::kQuickStop, "", P::kEnded, StateGracefulShutdown}})},
      {"a quick stop makes a graceful stop quick",
       from(kStopping, {{E::kQuickStop, "quick", P::kStopping, StateShutdown},
                        {E::kStop, "", P::kStopping, StateShutdown}})},
      {"a restart that became a stop ignores a reload",
       from(kRestarting,
            {{E::kStop, "forgood?", P::kRestarting, StateReload},
             {E::kStopTaken, "stopping", P::kStopping, StateGracefulShutdown},
             {E::kReload, "note:reload-ignored", P::kStopping, StateGracefulShutdown}})},
  };
  for (const auto& run : stories) {
    // The 3 must match the "adjust(3)" of the stories' kStarted steps.
    RunControl control(3);
    for (size_t i = 0; i < run.steps.size(); ++i) {
      const Step& step = run.steps[i];
      // The event is applied here, so the checks of phase, exit state and ticking have to come
      // after this line. The step number in a message counts the prefix as well: after
      // kRestarting, with its three steps, a story's own first step is number 3.
      EXPECT_EQ(actions(control.on(step.event)), step.does) << run.name << ", step " << i;
      EXPECT_EQ(control.phase(), step.then) << run.name << ", step " << i;
      EXPECT_EQ(control.exitState(), step.state) << run.name << ", step " << i;
      EXPECT_EQ(control.ticking(), step.then == P::kRunning) << run.name << ", step " << i;
    }
    // Read after the last step whatever the phase, as some stories end while still restarting.
    // Stories that name no signal expect 0, so this also checks that nothing is carried by
    // mistake.
    EXPECT_EQ(control.carriedSignal(), run.carriedSignal) << run.name;
  }
}

// The control starts with 0, so the expected counts can only come from the number noted at the
// shutdown.
TEST(RunControl, CarriesTheQueueWorkersTheShutdownStopped) {
  RunControl control(0);
  control.on(E::kStarted);
  control.on(E::kQuickStop);
  // Noted after the stop has begun the shutdown and before the exit notice, as the owner does it.
  control.shutdownBegan(5);
  control.on(E::kShutDown);
  // The result is the noted count less the workers still in the table: 5 - 0 = 5 here, and 5 - 2 =
  // 3 below.
  EXPECT_EQ(control.carriedWorkers(0), 5);
  EXPECT_EQ(control.carriedWorkers(2), 3);  // two did not stop in time and stay in the table
}

}  // namespace
}  // namespace tessel

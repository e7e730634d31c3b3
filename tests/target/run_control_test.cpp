/*
 * Tests RunController, which saves config.xml, starts the target through the console host and
 * mirrors its console window into the form's pane on a timer. It also ends the target on Stop and
 * holds a window close until a run settles. The RunControl fixture wires it to fakes:
 * FakeScheduler stands in for time and runs steps only when a test advances it. Background work
 * runs inline unless `own_thread` asks for a real thread. RunControlOnDisk instead saves a real
 * config.xml into a temporary directory.
 */
#include "target/run_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "config/config_file.h"
#include "config/decimal_text.h"
#include "fakes.h"
#include "tests/config/temp_dir.h"

using namespace std::chrono_literals;
using vandelor::ConversionError;
using vandelor::target::RunController;
using State = vandelor::target::RunController::State;
using namespace vandelor::testing;

namespace {

// The directory holds a space, so any path built from it must keep the space intact.
constexpr const char* kDir = "/opt/v w/";
constexpr const char* kConfig = "/opt/v w/config.xml";
constexpr const char* kTarget = "/opt/v w/vandelor";

// A console server that does not answer (stopped, or flooded): calls wait here until the test
// opens the gate, or give up after tmux's own time limit.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    // The 10 s wait is in real time, not scheduler time. A gate never opened ends in the same host
    // error that a timed-out call would raise.
    if (!changed_.wait_for(lock, 10s, [this] { return open_; }))
      throw vandelor::platform::ConsoleHostError("tmux failed: tmux did not finish in time");
    // Open(true) turns the released call into a failure to close window @3.
    if (fail_) throw vandelor::platform::ConsoleHostError("tmux cannot close window @3: gone");
  }
  void Open(bool fail = false) {
    const std::lock_guard lock(mutex_);
    open_ = true;
    fail_ = fail;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool fail_ = false;
};

class RunControl : public testing::Test {
 protected:
  // The destructor body runs before any member is destroyed, so opening the gate here frees a
  // background close still blocked in Wait. `controller_` is declared after `gate` and so is
  // destroyed first, while the gate still exists.
  ~RunControl() override { gate.Open(); }

  RunControl() {
    form.file = "/data/disk.img";
    form.size = "4";
    form.capacity = "8192";
    form.save = [this](const std::string& path) {
      files.WriteFile(path, "<root/>");
      return true;
    };
    host.window_on_start = vandelor::platform::ConsoleWindow{"@3", kTarget, 4242};
    // The trailing newlines are trimmed in the pane: the first capture shows "test console
    // started\ncount 1".
    host.texts["@3"] = "test console started\ncount 1\n\n\n";
  }

  RunController& controller() {
    // The controller is built on first use, so a test can set `own_thread` and the fakes before
    // the services are fixed.
    if (!controller_) {
      vandelor::target::RunServices services;
      services.host = &host;
      services.files = &files;
      services.scheduler = &scheduler;
      services.app_dir = kDir;
      services.end_process = [this](const vandelor::platform::ProcessIdentity& process) {
        killed.push_back(process.pid);
        if (kill_throws) throw std::system_error(EPERM, std::system_category(), "kill");
        // It returns false for pid 0 or a process in `ended`. Test StopAfterTheTargetEndedByItself
        // shows the pane then reporting "process not terminated". With `kill_throws` set, the
        // error is raised after the pid has been recorded.
        return process.pid != 0 && ended.count(process.pid) == 0;
      };
      services.background = own_thread ? vandelor::target::OwnThread() : RightHere();
      controller_.emplace(form, std::move(services));
    }
    return *controller_;
  }

  // Start, then let the 500 ms pass so the target's window is looked for.
  void StartAndSettle() {
    controller().Start();
    // Start schedules the window search 500 ms ahead, so this step runs exactly that first pass.
    scheduler.Advance(500ms);
  }

  // A config.xml that the refused save could not delete.
  void SaveRefused(const std::string& message) {
    // The save writes nothing and returns false, so any config.xml already in `files` stays as it
    // was.
    form.save = [this, message](const std::string&) {
      form.messages.push_back(message);
      return false;
    };
  }

  FakeHost host;
  FakeFiles files;
  FakeForm form;
  FakeScheduler scheduler;
  std::vector<std::uint32_t> killed;
  bool kill_throws = false;
  std::set<std::uint32_t> ended;  // processes that ended by themselves
  bool own_thread = false;        // the host's closing really off this thread
  Gate gate;                      // outlives the controller, whose closing may wait on it

 private:
  std::optional<RunController> controller_;
};

TEST_F(RunControl, PathsLieInTheApplicationDirectory) {
  EXPECT_EQ(controller().ConfigPath(), kConfig);
  EXPECT_EQ(controller().TargetPath(), kTarget);
}

struct RefusedCase {
  const char* name;
  std::string file, size;
  std::vector<std::string> messages;
};

class Refused : public RunControl, public testing::WithParamInterface<RefusedCase> {};

// The form is checked before anything else: the pane is cleared, but no capacity is derived,
// nothing is saved and nothing is started.
TEST_P(Refused, ClearsThePaneShowsOneMessageAndChangesNothingElse) {
  form.file = GetParam().file;
  form.size = GetParam().size;
  form.capacity = "";
  form.output = "old text";
  controller().Start();
  EXPECT_EQ(form.output, "");
  EXPECT_EQ(form.messages, GetParam().messages);
  EXPECT_EQ(form.capacity, "");
  EXPECT_TRUE(form.saved_capacities.empty());
  EXPECT_TRUE(host.starts.empty());
  EXPECT_EQ(controller().state(), State::Idle);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused,
                         testing::Values(RefusedCase{"no_file", "", "4", {"file is empty"}},
                                         RefusedCase{"no_file_nor_size", "", "", {"file is empty"}},
                                         RefusedCase{
                                             "no_size", "/data/disk.img", "", {"size is empty"}}),
                         [](const auto& p) { return std::string(p.param.name); });

struct CapacityCase {
  const char* name;
  std::string size;
  std::string capacity;
};

class DerivedCapacity : public RunControl, public testing::WithParamInterface<CapacityCase> {};

TEST_P(DerivedCapacity, IsCompletedFromTheSizeBeforeSaving) {
  form.size = GetParam().size;
  form.capacity = "";
  controller().Start();
  ASSERT_EQ(form.saved_capacities.size(), 1u);
  // The capacity is the size times 2048: 4 gives 8192, -1 gives -2048, and " $10" (hexadecimal 16,
  // leading space allowed) gives 32768.
  EXPECT_EQ(form.saved_capacities[0], GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(Table, DerivedCapacity,
                         testing::Values(CapacityCase{"four", "4", "8192"},
                                         CapacityCase{"zero", "0", "0"},
                                         CapacityCase{"minus_one", "-1", "-2048"},
                                         CapacityCase{"just_below_1TiB", "1048575", "2147481600"},
                                         // 1 TiB and more: past 32-bit arithmetic.
                                         CapacityCase{"one_TiB", "1048576", "2147483648"},
                                         CapacityCase{"sixteen_TiB", "16777216", "34359738368"},
                                         CapacityCase{"hexadecimal", " $10", "32768"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RunControl, AGivenCapacityIsKeptEvenWhenTheSizeWasEdited) {
  form.size = "99";
  form.capacity = "8192";
  controller().Start();
  // An entered capacity is saved as given, even though 99 × 2048 would not be 8192.
  EXPECT_EQ(form.saved_capacities, std::vector<std::string>{"8192"});
}

TEST_F(RunControl, ASizeThatIsNotANumberRaisesBeforeAnythingIsWritten) {
  form.size = "4 GB";
  form.capacity = "";
  form.output = "old text";
  try {
    controller().Start();
    FAIL() << "no conversion error";
  } catch (const ConversionError& e) {
    // The conversion error escapes Start, but only after the pane was cleared. Capacity, config
    // and host are untouched.
    EXPECT_STREQ(e.what(), "'4 GB' is not a valid integer value");
  }
  EXPECT_EQ(form.output, "");
  EXPECT_EQ(form.capacity, "");
  EXPECT_TRUE(form.saved_capacities.empty());
  EXPECT_TRUE(host.starts.empty());
}

TEST_F(RunControl, ASizeWhoseCapacityWouldOverflowIsRefused) {
  // 2^53 × 2048 is 2^64, beyond any 64-bit signed value, so the derived capacity is refused rather
  // than wrapped.
  form.size = "9007199254740992";  // 2^53 mebibytes
  form.capacity = "";
  EXPECT_THROW(controller().Start(), ConversionError);
  EXPECT_TRUE(host.starts.empty());
}

TEST_F(RunControl, ARefusedSaveWithoutAFileTellsBothMessagesAndStartsNothing) {
  SaveRefused("capacity=0");
  controller().Start();
  // With no config.xml in `files` after the refused save, a second message reports the file
  // missing.
  EXPECT_EQ(form.messages, (std::vector<std::string>{"capacity=0", "config.xml not found!"}));
  EXPECT_TRUE(host.starts.empty());
}

TEST_F(RunControl, ARefusedSaveNeverStartsWithAnOlderConfigThatCouldNotBeDeleted) {
  files.present.insert(kConfig);
  SaveRefused("capacity=0");
  controller().Start();
  // An existing config.xml suppresses the missing-file message. It is still not used to start the
  // target, because the save failed.
  EXPECT_EQ(form.messages, std::vector<std::string>{"capacity=0"});
  EXPECT_TRUE(host.starts.empty());
  EXPECT_FALSE(form.running_buttons);
}

TEST_F(RunControl, AFailedStartShowsItsReasonAndStaysIdle) {
  // A start result that is not ok carries its reason into the message list. No task is scheduled,
  // so no window search follows.
  host.start_result = {ENOENT, "No such file or directory", {}};
  controller().Start();
  EXPECT_EQ(form.messages, std::vector<std::string>{"No such file or directory"});
  EXPECT_EQ(host.starts.size(), 1u);
  EXPECT_FALSE(form.running_buttons);
  EXPECT_EQ(controller().state(), State::Idle);
  EXPECT_TRUE(scheduler.tasks.empty());
}

TEST_F(RunControl, StartsTheTargetInItsDirectoryAndWaitsBeforeLookingForIt) {
  std::vector<std::string> before_capture;  // the pane as each capture finds it
  host.on_capture = [this, &before_capture] { before_capture.push_back(form.output); };
  controller().Start();
  ASSERT_EQ(host.starts.size(), 1u);
  EXPECT_EQ(host.starts[0].first, kTarget);
  EXPECT_EQ(host.starts[0].second, kDir);
  // Right after Start the pane is still empty and the run buttons are off; "process created"
  // appears only just before the first capture.
  EXPECT_EQ(form.output, "");
  EXPECT_EQ(controller().state(), State::Starting);
  EXPECT_FALSE(form.running_buttons);

  // At 499 ms the search has not run; the one further millisecond reaches the 500 ms step.
  scheduler.Advance(499ms);
  EXPECT_EQ(form.output, "");
  scheduler.Advance(1ms);
  EXPECT_TRUE(form.running_buttons);
  EXPECT_FALSE(controller().StopRequested());
  EXPECT_EQ(controller().state(), State::Mirroring);
  // "process created" was there when the target's window was first captured, and the capture
  // replaced it.
  EXPECT_EQ(before_capture, std::vector<std::string>{"process created"});
  EXPECT_EQ(form.output, "test console started\ncount 1");
}

TEST_F(RunControl, ASecondClickWhileStartingStartsNothingMore) {
  controller().Start();
  controller().Start();
  EXPECT_EQ(host.starts.size(), 1u);
}

TEST_F(RunControl, EachPassCapturesThenLetsEventsInThenTestsTheFlagThenWaits) {
  StartAndSettle();
  scheduler.Advance(2000ms);
  EXPECT_EQ(host.capture_calls, 5);  // at 500, 1000, 1500, 2000 and 2500 ms
  // Each pass schedules a 0 ms step that lets other events in, and that step tests the stop flag
  // and schedules the next capture 500 ms on. The first 500 is Start's, followed by five passes at
  // 500, 1000, 1500, 2000 and 2500 ms.
  const std::vector<std::chrono::milliseconds> expected = {500ms, 0ms, 500ms, 0ms, 500ms, 0ms,
                                                           500ms, 0ms, 500ms, 0ms, 500ms};
  EXPECT_EQ(scheduler.delays, expected);

  // A changed capture shows up in the pane on the very next pass.
  host.texts["@3"] = "test console started\ncount 1\ncount 2\n";
  scheduler.Advance(500ms);
  EXPECT_EQ(form.output, "test console started\ncount 1\ncount 2");
}

TEST_F(RunControl, StopEndsTheMirrorAndTerminatesTheTarget) {
  StartAndSettle();
  scheduler.Advance(1000ms);
  controller().Stop();
  EXPECT_TRUE(controller().StopRequested());
  EXPECT_FALSE(form.running_buttons);
  // Stop only raises the flag and resets the buttons. The pass that notices the flag ends the
  // process, writes the final line and closes the window.
  EXPECT_TRUE(killed.empty());  // Stop itself ends nothing

  scheduler.Advance(1000ms);
  EXPECT_EQ(killed, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(form.output, "test console started\ncount 1\nprocess terminated");
  EXPECT_EQ(controller().state(), State::Idle);
  EXPECT_TRUE(scheduler.tasks.empty());
  // Its text is in the pane; the dead window is not kept.
  EXPECT_EQ(host.closed, std::vector<std::string>{"@3"});
  EXPECT_TRUE(host.windows.empty());
}

TEST_F(RunControl, StopAfterTheTargetEndedByItselfSaysSoAndClosesItsWindow) {
  StartAndSettle();
  ended.insert(4242);
  // An owner of 0 makes the window look ownerless, and `ended` makes end_process return false. The
  // window is still closed.
  host.windows[0].owner = 0;  // the program has ended; its window stays
  scheduler.Advance(1000ms);
  controller().Stop();
  scheduler.Advance(1000ms);
  EXPECT_EQ(host.closed, std::vector<std::string>{"@3"});
  EXPECT_EQ(form.output, "test console started\ncount 1\nprocess not terminated");
}

// The process to end is the one Start found, never one the console host names at Stop: a
// host that no longer answers cannot hold Stop up, nor keep the target running.
TEST_F(RunControl, StopEndsTheProcessStartFoundWithoutWaitingForTheConsoleHost) {
  own_thread = true;
  StartAndSettle();
  scheduler.Advance(1000ms);
  // The mirror's captures go through BackgroundCapture in the window; here only what Stop may
  // ask of the host waits.
  const auto not_answering = [this] { gate.Wait(); };
  // The hooks are changed under the host's mutex because the close runs on a real thread.
  host.Set([&] {
    host.on_windows = not_answering;
    host.on_close = not_answering;
  });
  controller().Stop();
  scheduler.Advance(1000ms);  // the pass that notices Stop; it must come back at once
  // The pid comes from Start, so the kill happens even though Windows and Close are blocked.
  EXPECT_EQ(killed, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(form.output, "test console started\ncount 1\nprocess terminated");
  EXPECT_EQ(controller().state(), State::Idle);
  EXPECT_TRUE(host.closed.empty());  // the console window's closing still waits for the host

  gate.Open();
  // This loop polls with real sleeps, at most 500 times 10 ms. Each Advance by kClosePoll lets the
  // window check whether the background close has come back.
  for (int i = 0; i < 500 && !scheduler.tasks.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    scheduler.Advance(RunController::kClosePoll);
  }
  EXPECT_TRUE(scheduler.tasks.empty()) << "the window kept waiting for the closing to come back";
  EXPECT_EQ(host.closed, std::vector<std::string>{"@3"});
}

// Closing the console window failed after the target was ended: the error reaches the window's
// thread, where it is reported, once the host has answered.
TEST_F(RunControl, AConsoleWindowThatCannotBeClosedIsToldOnTheWindowsThread) {
  own_thread = true;
  StartAndSettle();
  host.Set([&] { host.on_close = [this] { gate.Wait(); }; });
  controller().Stop();
  scheduler.Advance(1000ms);
  EXPECT_EQ(form.output, "test console started\ncount 1\nprocess terminated");

  gate.Open(/*fail=*/true);
  bool reported = false;
  for (int i = 0; i < 500 && !reported && !scheduler.tasks.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    try {
      // The close error is raised from a scheduler step, so it surfaces out of Advance on the
      // test's thread.
      scheduler.Advance(RunController::kClosePoll);
    } catch (const vandelor::platform::ConsoleHostError& e) {
      EXPECT_STREQ(e.what(), "tmux cannot close window @3: gone");
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

TEST_F(RunControl, AWindowThatCannotBeFoundLeavesTheTargetRunningUnwatched) {
  host.window_on_start.reset();
  StartAndSettle();
  // Without a window there is nothing to capture: the pane keeps "process created", adds the
  // reason, and no task is scheduled.
  EXPECT_EQ(form.output, "process created\ncould not retrieve handle");
  EXPECT_TRUE(form.running_buttons);
  EXPECT_EQ(controller().state(), State::RunningUnwatched);
  EXPECT_TRUE(scheduler.tasks.empty());

  controller().Stop();
  EXPECT_FALSE(form.running_buttons);
  EXPECT_EQ(controller().state(), State::Idle);
  scheduler.Advance(5000ms);
  // Stopping an unwatched run ends nothing, since no pass is left to notice the flag.
  EXPECT_TRUE(killed.empty());
  EXPECT_EQ(form.output, "process created\ncould not retrieve handle");
}

TEST_F(RunControl, ACaptureThatRaisesLeavesTheTargetRunningUnwatched) {
  StartAndSettle();
  host.on_capture = [] { throw std::runtime_error("tmux failed"); };
  // The capture's exception passes out of the scheduler step. The run then stays in
  // RunningUnwatched with no task pending and the buttons still on.
  EXPECT_THROW(scheduler.Advance(1000ms), std::runtime_error);
  EXPECT_TRUE(form.running_buttons);
  EXPECT_EQ(controller().state(), State::RunningUnwatched);
  EXPECT_TRUE(scheduler.tasks.empty());

  controller().Stop();
  scheduler.Advance(5000ms);
  EXPECT_TRUE(killed.empty());
  EXPECT_EQ(controller().state(), State::Idle);
  EXPECT_EQ(form.output, "test console started\ncount 1");
}

TEST_F(RunControl, AKillThatRaisesWritesNoFinalLine) {
  kill_throws = true;
  StartAndSettle();
  controller().Stop();
  // When end_process throws, the run is still set back to Idle with the buttons off, but neither
  // final line is written.
  EXPECT_THROW(scheduler.Advance(1000ms), std::system_error);
  EXPECT_FALSE(form.running_buttons);
  EXPECT_EQ(controller().state(), State::Idle);
  EXPECT_EQ(form.output, "test console started\ncount 1");
}

TEST_F(RunControl, ClosingWhileMirroringWaitsForStopThenQuits) {
  StartAndSettle();
  // While mirroring, a close is held and refused, and the window quits later on its own.
  EXPECT_FALSE(controller().CloseRequested());
  scheduler.Advance(2000ms);
  EXPECT_FALSE(form.quit);
  EXPECT_GT(host.capture_calls, 3);

  controller().Stop();
  scheduler.Advance(1000ms);
  EXPECT_EQ(form.output, "test console started\ncount 1\nprocess terminated");
  // The held close is carried out by the same pass that ends the target, after the final line.
  EXPECT_TRUE(form.quit);
}

TEST_F(RunControl, ClosingWhileMirroringStillQuitsWhenTheKillRaises) {
  kill_throws = true;
  StartAndSettle();
  EXPECT_FALSE(controller().CloseRequested());
  controller().Stop();
  EXPECT_THROW(scheduler.Advance(1000ms), std::system_error);
  // The quit still happens even though the kill raised.
  EXPECT_TRUE(form.quit);
}

TEST_F(RunControl, ClosingInTheOtherStatesIsImmediateAndLeavesTheTargetAlone) {
  // Idle and RunningUnwatched answer true at once, and Quit is not called.
  EXPECT_TRUE(controller().CloseRequested());  // idle

  host.window_on_start.reset();
  StartAndSettle();
  EXPECT_TRUE(controller().CloseRequested());  // running unwatched
  EXPECT_TRUE(killed.empty());
  EXPECT_FALSE(form.quit);
}

TEST_F(RunControl, ClosingWhileStartingIsHeldUntilTheRunIsSettled) {
  host.window_on_start.reset();
  controller().Start();
  // A close during Starting is held. The 500 ms step settles the run, here as unwatched, and then
  // quits.
  EXPECT_FALSE(controller().CloseRequested());
  scheduler.Advance(500ms);
  EXPECT_EQ(form.output, "process created\ncould not retrieve handle");
  EXPECT_TRUE(form.quit);
}

TEST_F(RunControl, StartRightAfterStopFinishesTheEarlierRunFirst) {
  StartAndSettle();
  controller().Stop();
  host.window_on_start = vandelor::platform::ConsoleWindow{"@4", kTarget, 5151};
  host.texts["@4"] = "second run\n";
  controller().Start();
  // Start ends the earlier run at once, killing it and closing its window, before starting the new
  // one.
  EXPECT_EQ(killed, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(host.closed, std::vector<std::string>{"@3"});
  EXPECT_EQ(host.starts.size(), 2u);

  scheduler.Advance(500ms);
  // The earlier window is gone, so the new one is the one mirrored.
  EXPECT_EQ(controller().state(), State::Mirroring);
  EXPECT_EQ(form.output, "second run");
}

// Stop, then Start in the same pass, and then a modal dialog (the file chooser, a message box)
// holds every step back, so that the earlier run's pending wait comes due only after the new
// run has begun to mirror. It must not start a second mirror loop in the new run.
TEST_F(RunControl, AStepOfAnEarlierRunNeverDrivesALaterOne) {
  StartAndSettle();          // 500 ms: the first pass; its next is due at 1000 ms
  scheduler.Advance(200ms);  // 700 ms
  controller().Stop();
  host.window_on_start = vandelor::platform::ConsoleWindow{"@4", kTarget, 5151};
  host.texts["@4"] = "second run\n";
  controller().Start();  // ends the first run; the new one looks for its window at 1200 ms
  scheduler.modal = true;
  scheduler.Advance(900ms);  // the old step now comes at 2000 ms, the new run at 1700 ms
  scheduler.modal = false;
  const int captures = host.capture_calls;

  scheduler.Advance(5000ms);
  EXPECT_EQ(controller().state(), State::Mirroring);
  // Ten captures in 5000 ms means one pass every 500 ms. A second loop driven by the old run's
  // step would double this.
  EXPECT_EQ(host.capture_calls - captures, 10);  // 1700, 2200, ... 6200 ms: one loop
  // The only pending task is the next step of the one loop.
  EXPECT_EQ(scheduler.tasks.size(), 1u);

  controller().Stop();
  scheduler.Advance(5000ms);
  EXPECT_TRUE(scheduler.tasks.empty());
  EXPECT_EQ(killed, (std::vector<std::uint32_t>{4242, 5151}));
}

TEST_F(RunControl, AHeldCloseWinsOverAStartInThePassOfStop) {
  StartAndSettle();
  EXPECT_FALSE(controller().CloseRequested());
  controller().Stop();
  // The held close is acted on when Start finishes the stopped run, so no new target starts and
  // the pane gets the earlier run's final line.
  controller().Start();  // handled before the loop tested the flag
  EXPECT_EQ(killed, std::vector<std::uint32_t>{4242});
  EXPECT_TRUE(form.quit);
  EXPECT_EQ(host.starts.size(), 1u);
  EXPECT_EQ(form.output, "test console started\ncount 1\nprocess terminated");
  EXPECT_EQ(controller().state(), State::Idle);
  EXPECT_TRUE(controller().CloseRequested());
  // Even 5000 ms later nothing starts, so the refused Start left no step behind.
  scheduler.Advance(5000ms);
  EXPECT_EQ(host.starts.size(), 1u);
}

TEST_F(RunControl, ANewStartAfterAFinishedRunStartsAgain) {
  StartAndSettle();
  controller().Stop();
  scheduler.Advance(1000ms);
  controller().Start();
  // A new Start clears the earlier run's pane first.
  EXPECT_EQ(form.output, "");
  EXPECT_EQ(host.starts.size(), 2u);
  scheduler.Advance(500ms);
  EXPECT_EQ(controller().state(), State::Mirroring);
}

}  // namespace

// Start with the window's real writer on a real config.xml: what the window does not show, and
// a file Start cannot use, are left as they are.
namespace {

using vandelor::config::testing::ReadText;
using vandelor::config::testing::TempDir;
using vandelor::config::testing::WriteText;

// Uses the real config writer and real files in a temporary directory. Only the console host, the
// timer and the process ending are fakes.
class RunControlOnDisk : public testing::Test {
 protected:
  RunControlOnDisk() {
    form.file = "/data/disk.img";
    form.size = "4";
    form.capacity = "8192";
    form.save = [this](const std::string& path) {
      vandelor::config::Fields fields;
      fields.debug = "1";
      fields.target = "vandelor";
      fields.ip = "127.0.0.1";
      fields.initiator = "iqn-desk";
      fields.file = form.file;
      fields.size = form.size;
      fields.capacity = form.capacity;
      const auto saved = vandelor::config::SaveConfig(path, fields, vandelor::config::SystemClock(),
                                                      vandelor::platform::RealFiles());
      // A refused write shows its message, and the return value lets Start decide whether to go
      // on.
      if (!saved.written) form.messages.push_back(saved.message);
      return saved.written;
    };
    host.window_on_start = vandelor::platform::ConsoleWindow{"@3", dir.File("vandelor"), 4242};
    vandelor::target::RunServices services;
    services.host = &host;
    services.files = &vandelor::platform::RealFiles();
    services.scheduler = &scheduler;
    services.app_dir = dir.File("");
    // Every process counts as ended, so stops always report termination.
    services.end_process = [](const vandelor::platform::ProcessIdentity&) { return true; };
    services.background = RightHere();
    controller.emplace(form, std::move(services));
  }

  std::string ConfigPath() const { return dir.File("config.xml"); }
  // A whole run that writes config.xml.
  void FirstRun() {
    controller->Start();
    scheduler.Advance(500ms);
    controller->Stop();
    scheduler.Advance(1000ms);
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    // This is the permission bits of the file, or 0 when stat fails.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // A file the window wrote on an earlier Start, with secrets set by hand since.
  std::string WithSecrets() const {
    std::string text = ReadText(ConfigPath());
    const std::string empty = R"(target_pwd="" initiator_pwd="")";
    // If the written file lacked the empty password pair, find would give npos and replace would
    // throw std::out_of_range.
    return text.replace(text.find(empty), empty.size(),
                        R"(target_pwd="set-by-hand-1" initiator_pwd="set-by-hand-2")");
  }

  TempDir dir;
  FakeHost host;
  FakeForm form;
  FakeScheduler scheduler;
  std::optional<RunController> controller;
};

TEST_F(RunControlOnDisk, ASecretSetByHandWhileThePanelIsOpenIsKept) {
  FirstRun();
  ASSERT_EQ(host.starts.size(), 1u);
  WriteText(ConfigPath(), WithSecrets());

  controller->Start();
  // A failed start would leave a message here, and the stream shows the first one.
  EXPECT_TRUE(form.messages.empty()) << form.messages.front();
  EXPECT_EQ(host.starts.size(), 2u);
  const std::string written = ReadText(ConfigPath());
  EXPECT_NE(written.find(R"(target_pwd="set-by-hand-1" initiator_pwd="set-by-hand-2")"),
            std::string::npos)
      << written;
  // The rewrite keeps the hand-set secrets and leaves the file readable and writable by its owner
  // only.
  EXPECT_EQ(ModeOf(ConfigPath()), 0600u);
}

TEST_F(RunControlOnDisk, ARefusedStartChangesNothingOnDiskAndStartsNothing) {
  FirstRun();
  const std::string before = WithSecrets();
  WriteText(ConfigPath(), before);
  // The mode is set explicitly so the later checks can show a refused start leaves it unchanged.
  ASSERT_EQ(::chmod(ConfigPath().c_str(), 0600), 0);

  const struct {
    std::string capacity, size, file, message;
  } cases[] = {
      {"0", "1", "/data/small.img", "capacity=0"},
      {"2048", "0", "/data/disk.img", "size=0"},
      {"2048", "1", "/data/\x01.img",
       "Disk Image holds the character U+0001, which an XML file cannot carry; remove it and "
       "press Start again"},
  };
  // Each case is refused by a different check: a zero capacity, a zero size, or a character XML
  // cannot hold. Each must leave the file's bytes and mode unchanged.
  for (const auto& c : cases) {
    form.messages.clear();
    form.capacity = c.capacity;
    form.size = c.size;
    form.file = c.file;
    controller->Start();
    // Not "config.xml not found!": the file is there.
    EXPECT_EQ(form.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(ReadText(ConfigPath()), before) << c.message;
    EXPECT_EQ(ModeOf(ConfigPath()), 0600u) << c.message;
  }
  EXPECT_EQ(host.starts.size(), 1u);
  EXPECT_EQ(controller->state(), State::Idle);
}

TEST_F(RunControlOnDisk, AFileThatDoesNotParseIsLeftAndNothingStarts) {
  FirstRun();
  std::string before = WithSecrets();
  // The raw "&" makes the hand-edited file fail to parse as XML.
  before.replace(before.find("set-by-hand-1"), 13, "set & by hand");
  WriteText(ConfigPath(), before);

  controller->Start();
  ASSERT_EQ(form.messages.size(), 1u);
  EXPECT_NE(form.messages[0].find("not well-formed XML"), std::string::npos) << form.messages[0];
  EXPECT_NE(form.messages[0].find("\nLine: 5\n"), std::string::npos) << form.messages[0];
  // The message names the line but does not echo the file's contents, so the hand-set secret is
  // not shown.
  EXPECT_EQ(form.messages[0].find("by hand"), std::string::npos) << form.messages[0];
  EXPECT_EQ(ReadText(ConfigPath()), before);
  EXPECT_EQ(host.starts.size(), 1u);
}

// Only a file that is really missing is told missing.
TEST_F(RunControlOnDisk, WithoutAFileARefusedStartSaysItIsMissing) {
  form.capacity = "0";
  // With no config.xml written before, the refused save also reports the file missing.
  controller->Start();
  EXPECT_EQ(form.messages, (std::vector<std::string>{"capacity=0", "config.xml not found!"}));
  EXPECT_TRUE(host.starts.empty());
}

}  // namespace

// Start and Stop: write the configuration, start the target in its console, mirror that
// console into the output pane twice a second, and end the target on Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "platform/console_host.h"
#include "platform/files.h"
#include "target/console_access.h"

namespace vandelor::target {

// The window as run control uses it.
class RunForm : public OutputPane {
 public:
  virtual std::string FileText() = 0;      // txtfile
  virtual std::string SizeText() = 0;      // txtsize
  virtual std::string CapacityText() = 0;  // txtcapacity
  virtual void SetCapacityText(const std::string& text) = 0;
  virtual void ClearOutput() = 0;
  virtual void AppendOutputLine(const std::string& line) = 0;
  // Running: Start disabled, Stop enabled. Idle: the other way round.
  virtual void SetRunningButtons(bool running) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
  // Writes config.xml at `path`, telling the user itself why it could not; true when written.
  // When it is not written, the file is as it was before.
  virtual bool SaveConfig(const std::string& path) = 0;
  // A close of the window that was held back while the console was mirrored is now due. This
  // may be called on the way out of a failing step: the window must carry the close out only
  // after the current event handler, and the report of its error, are done.
  virtual void Quit() = 0;
};

// Runs a task later on the user-interface thread, after pending window events.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void After(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Runs `work` off the user-interface thread; the future holds its end, or its error.
using BackgroundRunner = std::function<std::future<void>(std::function<void()> work)>;

// A thread of its own for each piece of work.
BackgroundRunner OwnThread();

struct RunServices {
  platform::ConsoleHost* host = nullptr;
  std::function<bool(const platform::ProcessIdentity&)> end_process;  // platform::EndProcess
  platform::Files* files = nullptr;
  Scheduler* scheduler = nullptr;
  std::string app_dir;  // ends with '/'
  // Where Stop's work with the console host goes: any call may take the host's whole answer
  // time, and the window must not wait for it.
  BackgroundRunner background = OwnThread();
};

class RunController {
 public:
  enum class State { Idle, Starting, Mirroring, RunningUnwatched };

  static constexpr std::chrono::milliseconds kWait{500};
  // How often the window looks whether the console window's closing has come back.
  static constexpr std::chrono::milliseconds kClosePoll{100};

  RunController(RunForm& form, RunServices services);

  // The Start button. Throws vandelor::ConversionError for a size that is not a number when
  // the capacity has to be derived from it. Once a held close has become due, it starts
  // nothing: the program is about to end, as the user asked.
  void Start();
  // The Stop button: ends the mirror at its next pass; never waits. That pass ends the target's
  // process and hands the closing of its console window to the background runner.
  void Stop();
  // The user asked to close the window. True: close now. False: the close is held back until
  // Stop has ended the mirror; then Quit() is called.
  bool CloseRequested();

  bool StopRequested() const { return stop_requested_; }
  State state() const { return state_; }
  std::string ConfigPath() const { return services_.app_dir + "config.xml"; }
  std::string TargetPath() const { return services_.app_dir + "vandelor"; }

 private:
  void AfterStartWait();
  void Pass();
  void TestFlag();
  void NextPass();
  void Finish();
  void CloseInBackground(const std::string& window);
  void CheckClosed();
  void QuitIfAsked();
  // Schedules a step of the current run. A step whose run has ended by the time it is due
  // does nothing, however late a modal dialog lets it come: so no step of an earlier run can
  // ever drive a later one, and one run never has two mirror loops.
  void Later(std::chrono::milliseconds delay, void (RunController::*step)());

  RunForm& form_;
  RunServices services_;
  State state_ = State::Idle;
  bool stop_requested_ = false;
  bool loop_active_ = false;  // a mirror pass or its wait is pending
  bool close_held_ = false;
  bool quit_due_ = false;  // Quit() has been called; the window is on its way out
  std::string window_;
  // The target's process as Start found it; nothing when it had already ended.
  std::optional<platform::ProcessIdentity> process_;
  std::uint64_t run_ = 0;  // the run that scheduled steps belong to; a new one on every start
  // The closing of the last run's console window, under way or done and not yet looked at.
  // OwnThread's future waits for its work when destroyed: the controller, and the panel with
  // it, ends only once that call to the host is over (within the host's time limit).
  std::future<void> closing_;
};

}  // namespace vandelor::target

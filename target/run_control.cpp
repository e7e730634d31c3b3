#include "target/run_control.h"

#include <exception>
#include <limits>
#include <utility>

#include "config/decimal_text.h"

namespace vandelor::target {

BackgroundRunner OwnThread() {
  return [](std::function<void()> work) { return std::async(std::launch::async, std::move(work)); };
}

RunController::RunController(RunForm& form, RunServices services)
    : form_(form), services_(std::move(services)) {}

void RunController::Start() {
  if (state_ == State::Starting) return;  // the first click's start is still under way
  if (loop_active_) {
    if (!stop_requested_) return;
    // Stop was pressed and the mirror has not noticed yet: end that run properly first.
    Finish();
  }
  // A close held back during that run has just become due; a new target would be left
  // behind, unwatched, by a window that is closing.
  if (quit_due_) return;

  form_.ClearOutput();
  if (form_.FileText().empty()) return form_.ShowMessage("file is empty");
  const std::string size = form_.SizeText();
  if (size.empty()) return form_.ShowMessage("size is empty");
  if (form_.CapacityText().empty()) {
    // 64-bit: images of a tebibyte and more have more sectors than 32 bits hold.
    const std::int64_t mib = StrToInt64(size);
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 2048;
    if (mib > kLimit || mib < -kLimit) throw ConversionError(size);
    form_.SetCapacityText(IntToStr(mib * 2048));
  }

  const std::string config = ConfigPath();
  const bool written = form_.SaveConfig(config);
  const bool present = services_.files->FileExists(config);
  if (!present) return form_.ShowMessage("config.xml not found!");
  // A refused save leaves config.xml as it was: it holds the previous run's settings, not the
  // ones on screen, so nothing is started with it.
  if (!written) return;

  // The last run's console window may still be closing. Its id is only good on the server
  // that handed it out: once that server has ended (it does when its last window closes), a
  // new one hands the same ids out again, and a late close would hit the new target's window.
  if (closing_.valid()) closing_.wait();
  platform::ConsoleStart started = services_.host->Start(TargetPath(), services_.app_dir);
  if (!started.ok()) return form_.ShowMessage(started.message);

  process_ = std::move(started.process);
  state_ = State::Starting;
  ++run_;
  Later(kWait, &RunController::AfterStartWait);
}

void RunController::Later(std::chrono::milliseconds delay, void (RunController::*step)()) {
  services_.scheduler->After(delay, [this, step, run = run_] {
    if (run == run_) (this->*step)();
  });
}

void RunController::AfterStartWait() {
  form_.AppendOutputLine("process created");
  stop_requested_ = false;
  form_.SetRunningButtons(true);
  state_ = State::RunningUnwatched;

  try {
    window_ = FindTargetWindow(*services_.host, TargetPath());
  } catch (...) {
    QuitIfAsked();
    throw;
  }
  if (window_.empty()) {
    form_.AppendOutputLine("could not retrieve handle");
    QuitIfAsked();
    return;
  }
  state_ = State::Mirroring;
  loop_active_ = true;
  Pass();
}

void RunController::Pass() {
  try {
    CaptureConsole(*services_.host, window_, form_);
  } catch (...) {
    // The mirror ends here; the target keeps running unwatched and Stop only resets buttons.
    loop_active_ = false;
    if (state_ == State::Mirroring) state_ = State::RunningUnwatched;
    QuitIfAsked();
    throw;
  }
  // Queued behind the window's pending events, which may include a click on Stop.
  Later(std::chrono::milliseconds(0), &RunController::TestFlag);
}

void RunController::TestFlag() {
  if (!loop_active_) return;
  if (stop_requested_) return Finish();
  Later(kWait, &RunController::NextPass);
}

void RunController::NextPass() {
  if (loop_active_) Pass();
}

void RunController::Finish() {
  loop_active_ = false;
  ++run_;  // whatever this run still has scheduled comes to nothing
  state_ = State::Idle;
  const std::string window = std::move(window_);
  window_.clear();
  const std::optional<platform::ProcessIdentity> process = std::exchange(process_, std::nullopt);
  try {
    // The process Start found, not one looked up through the console host now: a host that
    // does not answer (its server stopped, or busy taking in a flood of lines) would hold the
    // window for its whole answer time and then leave the target running. The start time that
    // comes with the number keeps the signal from a later process given the same number once
    // the target has ended; one that has ended is not "terminated" by this Stop.
    const bool ended = process && services_.end_process(*process);
    form_.AppendOutputLine(ended ? "process terminated" : "process not terminated");
    // Its text is in the pane already. Closing it lets the console host end once it holds
    // nothing, instead of keeping a dead window and its history after the panel is gone.
    CloseInBackground(window);
  } catch (...) {
    QuitIfAsked();
    throw;
  }
  QuitIfAsked();
}

void RunController::CloseInBackground(const std::string& window) {
  platform::ConsoleHost& host = *services_.host;
  closing_ = services_.background([&host, window] { host.Close(window); });
  CheckClosed();
}

void RunController::CheckClosed() {
  if (!closing_.valid()) return;
  if (closing_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Not a step of the run: a new run may begin meanwhile, and the close's error still
    // belongs on screen.
    services_.scheduler->After(kClosePoll, [this] { CheckClosed(); });
    return;
  }
  std::future<void> done = std::move(closing_);
  done.get();  // the host's error, raised on the window's thread, where it is reported
}

void RunController::Stop() {
  stop_requested_ = true;
  form_.SetRunningButtons(false);
  if (state_ == State::RunningUnwatched) state_ = State::Idle;
}

bool RunController::CloseRequested() {
  if (loop_active_ || state_ == State::Starting) {
    close_held_ = true;
    return false;
  }
  return true;
}

void RunController::QuitIfAsked() {
  if (!close_held_ || loop_active_) return;
  close_held_ = false;
  quit_due_ = true;
  form_.Quit();
}

}  // namespace vandelor::target

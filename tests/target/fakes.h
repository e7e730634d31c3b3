// Stand-ins for the console host, the window and the timer, for fast tests of run control.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/console_host.h"
#include "platform/files.h"
#include "target/run_control.h"

namespace vandelor::testing {

// Captures may come from a thread of their own (see BackgroundCapture): the host's calls hold
// `mutex`, and a test that changes the host while a run goes on does so through Set.
class FakeHost : public platform::ConsoleHost {
 public:
  std::mutex mutex;
  std::vector<platform::ConsoleWindow> windows;
  std::map<std::string, std::string> texts;  // by window id
  platform::ConsoleStart start_result;
  std::vector<std::pair<std::string, std::string>> starts;  // program, directory
  std::vector<std::string> closed;
  std::atomic<int> capture_calls{0};
  std::function<void()> on_capture;  // may throw
  std::function<void()> on_windows;  // may throw
  std::function<void()> on_close;    // may throw; before the window goes
  // What a successful start adds, as the host would show it.
  std::optional<platform::ConsoleWindow> window_on_start;
  // The process a successful start reports; unset: the new window's owner, started at tick 0.
  std::optional<platform::ProcessIdentity> process_on_start;

  template <typename F>
  void Set(F change) {
    const std::lock_guard lock(mutex);
    change();
  }
  // Back to a new host's state, for fixtures that keep one host across tests.
  void Reset() {
    Set([this] {
      windows.clear();
      texts.clear();
      start_result = {};
      starts.clear();
      closed.clear();
      capture_calls = 0;
      on_capture = nullptr;
      on_windows = nullptr;
      on_close = nullptr;
      window_on_start.reset();
      process_on_start.reset();
    });
  }

  platform::ConsoleStart Start(const std::string& program, const std::string& directory) override {
    const std::lock_guard lock(mutex);
    starts.emplace_back(program, directory);
    platform::ConsoleStart result = start_result;
    if (!result.ok()) return result;
    if (window_on_start) windows.push_back(*window_on_start);
    if (process_on_start) {
      result.process = process_on_start;
    } else if (window_on_start && window_on_start->owner != 0) {
      result.process = platform::ProcessIdentity{window_on_start->owner, 0};
    }
    return result;
  }
  std::vector<platform::ConsoleWindow> Windows() override {
    std::function<void()> hook;
    Set([&] { hook = on_windows; });
    if (hook) hook();
    const std::lock_guard lock(mutex);
    return windows;
  }
  std::optional<std::string> Capture(const std::string& id) override {
    ++capture_calls;
    std::function<void()> hook;
    Set([&] { hook = on_capture; });
    if (hook) hook();
    const std::lock_guard lock(mutex);
    for (const auto& w : windows)
      if (w.id == id) return texts[id];
    return std::nullopt;
  }
  void Close(const std::string& id) override {
    std::function<void()> hook;
    Set([&] { hook = on_close; });
    if (hook) hook();
    const std::lock_guard lock(mutex);
    closed.push_back(id);
    std::erase_if(windows, [&](const platform::ConsoleWindow& w) { return w.id == id; });
  }
};

// Runs the work at once on the calling thread, so that tests on simulated time see its end
// in the step that asked for it.
inline target::BackgroundRunner RightHere() {
  return [](std::function<void()> work) {
    std::promise<void> done;
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    return done.get_future();
  };
}

class FakeFiles : public platform::Files {
 public:
  std::set<std::string> present;
  bool FileExists(const std::string& path) override { return present.count(path) > 0; }
  bool DeleteFile(const std::string& path) override {
    present.erase(path);
    return true;
  }
  void WriteFile(const std::string& path, std::string_view,
                 platform::FileAccess = platform::FileAccess::Usual) override {
    present.insert(path);
  }
};

class FakeForm : public target::RunForm {
 public:
  std::string file, size, capacity;
  std::string output;
  int output_writes = 0;
  bool running_buttons = false;
  std::vector<std::string> messages;
  bool quit = false;
  // SaveConfig's behaviour: by default it writes the file (into `files`) and returns true.
  std::function<bool(const std::string&)> save;
  std::vector<std::string> saved_capacities;

  std::string FileText() override { return file; }
  std::string SizeText() override { return size; }
  std::string CapacityText() override { return capacity; }
  void SetCapacityText(const std::string& t) override { capacity = t; }
  std::string Text() override { return output; }
  void SetText(const std::string& t) override {
    output = t;
    ++output_writes;
  }
  void ClearOutput() override { output.clear(); }
  void AppendOutputLine(const std::string& line) override {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += line;
  }
  void SetRunningButtons(bool running) override { running_buttons = running; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool SaveConfig(const std::string& path) override {
    saved_capacities.push_back(capacity);
    return save(path);
  }
  void Quit() override { quit = true; }
};

// Runs tasks in time order when told to; time is simulated.
class FakeScheduler : public target::Scheduler {
 public:
  struct Task {
    std::chrono::milliseconds at;
    std::function<void()> run;
  };
  std::chrono::milliseconds now{0};
  std::deque<Task> tasks;
  std::vector<std::chrono::milliseconds> delays;
  // While a modal dialog is open the window runs no task; one that comes due looks again
  // 500 ms later, as the window's timers do.
  bool modal = false;

  void After(std::chrono::milliseconds delay, std::function<void()> task) override {
    delays.push_back(delay);
    Insert(Task{now + delay, std::move(task)});
  }
  // Runs the earliest task; false when none is due.
  bool RunOne() {
    if (tasks.empty()) return false;
    Task t = std::move(tasks.front());
    tasks.pop_front();
    now = t.at;
    if (modal) {
      Insert(Task{now + std::chrono::milliseconds(500), std::move(t.run)});
      return true;
    }
    t.run();
    return true;
  }
  // Runs every task due up to now + span.
  void Advance(std::chrono::milliseconds span) {
    const auto until = now + span;
    while (!tasks.empty() && tasks.front().at <= until) RunOne();
    now = until;
  }

 private:
  void Insert(Task t) {
    auto it = tasks.begin();
    while (it != tasks.end() && it->at <= t.at) ++it;
    tasks.insert(it, std::move(t));
  }
};

}  // namespace vandelor::testing

// A console host whose captures never keep the window waiting for long.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/console_host.h"

namespace vandelor::target {

// Runs each capture of `host` on a thread of its own. A capture that is back within `patience`
// is returned at once, as a direct call would; one that takes longer (a console server busy
// taking in a flood of lines, or not running at all) is left to finish while the window goes
// on, and its text, or its error, is what the next call returns. Meanwhile Capture returns
// nothing, which leaves the pane as it is. The other calls go straight to `host`; Start and
// Close also end the use of any capture launched before them, so that nothing of an earlier
// console (whose window ids a new server hands out again) is ever shown, nor its error raised.
// Close may come from another thread than the captures (Stop closes the console window off the
// window's thread); the other calls come from one thread.
class BackgroundCapture final : public platform::ConsoleHost {
 public:
  static constexpr std::chrono::milliseconds kPatience{10};

  explicit BackgroundCapture(platform::ConsoleHost& host,
                             std::chrono::milliseconds patience = kPatience);
  // Waits for a capture still under way: it ends within the host's own time limit.
  ~BackgroundCapture() override;
  BackgroundCapture(const BackgroundCapture&) = delete;
  BackgroundCapture& operator=(const BackgroundCapture&) = delete;

  platform::ConsoleStart Start(const std::string& program, const std::string& directory) override;
  std::vector<platform::ConsoleWindow> Windows() override;
  std::optional<std::string> Capture(const std::string& id) override;
  void Close(const std::string& id) override;

 private:
  void Launch(const std::string& id);

  platform::ConsoleHost& host_;
  std::chrono::milliseconds patience_;
  // Bumped by Start and Close; a pending capture of an older epoch is thrown away unread.
  std::atomic<unsigned> epoch_ = 0;
  unsigned pending_epoch_ = 0;
  std::string pending_id_;
  std::future<std::optional<std::string>> pending_;
};

}  // namespace vandelor::target

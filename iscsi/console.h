// The target's console: what the user sees in the panel's output pane.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vandelor::iscsi {

// Detail levels of the console text.
inline constexpr int kErrorsOnly = 0;
inline constexpr int kEvents = 1;    // start banner, logins, logouts, refusals, errors
inline constexpr int kCommands = 2;  // adds one line per SCSI command
inline constexpr int kPdus = 3;      // adds every PDU header

// `text` as one printable line: names and values an initiator sends are shown as they came, but
// a line feed would forge a line of its own and an escape sequence would drive the terminal.
std::string PrintableLine(std::string_view text);

// A name or value from the wire as the console shows it: at most `limit` bytes, and a longer
// one cut with its full length told, so a peer cannot fill the console with one name.
std::string ShortText(std::string_view text, std::size_t limit = 64);

// Lines of one kind shown at most `burst` times per `period`; the rest are counted, and the
// next line shown says how many were held back. A peer repeating what earns a console line
// cannot flood the console.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  LineLimiter(int burst, std::chrono::milliseconds period) : burst_(burst), period_(period) {}
  // Whether a line may be shown at `now`; when it may, `held_back` is the number of lines not
  // shown since the last one that was.
  bool Allow(Clock::time_point now, std::uint64_t& held_back);
  // Once the period in which lines were held back is over, their number (taken: the next line
  // shown does not repeat it); 0 before, or when none were.
  std::uint64_t TakeHeldBack(Clock::time_point now);

 private:
  int burst_;
  std::chrono::milliseconds period_;
  Clock::time_point window_start_{};
  int shown_ = 0;
  std::uint64_t held_back_ = 0;
};

// The kinds of line a peer can cause again and again, each limited on its own.
enum class Repeated : std::size_t {
  kRefusedLogin,
  kPeerError,   // a peer's protocol errors and rejected PDUs
  kImageError,  // failed reads and writes of the image
  kCount
};

// Console lines go out through a thread of its own from here on, so that a console that takes
// them in slowly or not at all (a terminal whose host is busy or stopped) holds up no command:
// up to kConsoleBacklog bytes wait for it, and past that lines are dropped and counted, and a
// line saying how many follows once there is room. Without this call lines are written as they
// come (what tests capturing stdout rely on).
inline constexpr std::size_t kConsoleBacklog = 1 << 20;
void WriteConsoleInBackground();
// Waits until what is waiting has been written, or the deadline has passed; false then. Before
// the program writes to stdout itself, and before it ends.
bool FlushConsole(std::chrono::steady_clock::time_point deadline);

// From here on every line begins with its syslog priority ("<3>" for an error, as sd-daemon(3)
// has it) instead of a time stamp: for a standard output that is the systemd journal, which
// stamps lines itself and files them by that priority.
void MarkLinesForJournal();
// The priority of a console line: errors as errors, warnings as warnings, the rest by its
// detail level (a level-0 line as a notice, events as information, commands as debugging).
int JournalPriority(int level, std::string_view text);

class Console {
 public:
  explicit Console(int level);
  int level() const { return level_; }
  bool Shows(int level) const { return level_ >= level; }
  // Writes one whole line (a time stamp is put in front) when `level` is shown.
  void Line(int level, std::string_view text);
  void Error(std::string_view text) { Line(kErrorsOnly, text); }
  // The same for a line of a kind that may repeat: at most 10 such lines in 10 seconds.
  void Limited(int level, Repeated kind, std::string_view text);
  // Says how many lines of each kind were held back in a period now over. Called now and then
  // (the server does each second), so a burst that stops is still counted without waiting for
  // the next line of its kind, which may never come.
  void FlushHeldBack();

 private:
  void Write(int level, std::string_view text);

  int level_;
  std::mutex mutex_;
  std::array<LineLimiter, static_cast<std::size_t>(Repeated::kCount)> limiters_;
};

}  // namespace vandelor::iscsi

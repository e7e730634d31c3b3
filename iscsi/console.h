// The target's console: what the user sees in the panel's output pane.
#pragma once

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

class Console {
 public:
  explicit Console(int level) : level_(level) {}
  int level() const { return level_; }
  bool Shows(int level) const { return level_ >= level; }
  // Writes one whole line (a time stamp is put in front) when `level` is shown.
  void Line(int level, std::string_view text);
  void Error(std::string_view text) { Line(kErrorsOnly, text); }

 private:
  int level_;
  std::mutex mutex_;
};

}  // namespace vandelor::iscsi

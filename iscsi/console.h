// The target's console: what the user sees in the panel's output pane.
#pragma once

#include <mutex>
#include <string_view>

namespace vandelor::iscsi {

// Detail levels of the console text.
inline constexpr int kErrorsOnly = 0;
inline constexpr int kEvents = 1;    // start banner, logins, logouts, refusals, errors
inline constexpr int kCommands = 2;  // adds one line per SCSI command
inline constexpr int kPdus = 3;      // adds every PDU header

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

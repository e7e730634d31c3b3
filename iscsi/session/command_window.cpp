#include "iscsi/session/command_window.h"

#include <algorithm>

namespace vandelor::iscsi {

CommandWindow::Verdict CommandWindow::Accept(std::uint32_t cmd_sn, bool immediate) {
  if (immediate) return Verdict::kCarryOut;
  if (cmd_sn != exp_cmd_sn_) return Verdict::kOutOfOrder;
  if (open_ == 0) return Verdict::kWindowClosed;
  ++exp_cmd_sn_;
  --open_;
  SkipAborted();
  return Verdict::kCarryOut;
}

bool CommandWindow::AbortAhead(std::uint32_t ref_cmd_sn, std::uint32_t request_cmd_sn) {
  const bool ahead = !SnLess(ref_cmd_sn, exp_cmd_sn_) && SnLess(ref_cmd_sn, request_cmd_sn) &&
                     !SnLess(max_cmd_sn(), ref_cmd_sn);
  if (!ahead) return false;
  if (std::find(aborted_.begin(), aborted_.end(), ref_cmd_sn) == aborted_.end()) {
    aborted_.push_back(ref_cmd_sn);
  }
  SkipAborted();
  return true;
}

void CommandWindow::SkipAborted() {
  for (;;) {
    const auto it = std::find(aborted_.begin(), aborted_.end(), exp_cmd_sn_);
    if (it == aborted_.end()) return;
    aborted_.erase(it);
    ++exp_cmd_sn_;
    if (open_ > 0) --open_;
  }
}

}  // namespace vandelor::iscsi

// The command window (RFC 7143, 4.2.2.1): which CmdSN is carried out next and how far ahead
// the initiator may number its commands.
#pragma once

#include <cstdint>
#include <vector>

namespace vandelor::iscsi {

// Serial number order (RFC 1982) for 32-bit sequence numbers.
inline bool SnLess(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

class CommandWindow {
 public:
  // Commands the initiator may have outstanding beyond ExpCmdSN. A write waiting for its data
  // holds a slot until it ends, so this also bounds the writes buffered at once.
  static constexpr std::uint32_t kSize = 32;

  void Start(std::uint32_t cmd_sn) { exp_cmd_sn_ = cmd_sn; }
  std::uint32_t exp_cmd_sn() const { return exp_cmd_sn_; }
  // `queued` is the number of commands holding a slot. Each queued write closes one slot
  // until it ends. The value never goes down: a command that takes a slot also moves
  // ExpCmdSN on.
  std::uint32_t max_cmd_sn(std::uint32_t queued) const { return exp_cmd_sn_ + kSize - queued - 1; }

  enum class Verdict {
    kCarryOut,
    kOutOfOrder,    // a duplicate or beyond the window: ignored, as the protocol asks
    kWindowClosed,  // MaxCmdSN is ExpCmdSN - 1 until a queued write ends
  };
  // The verdict on a command; a command carried out moves ExpCmdSN on. Immediate commands
  // stand outside the window.
  Verdict Accept(std::uint32_t cmd_sn, bool immediate, std::uint32_t queued);

  // ABORT TASK for a command not received yet: one numbered between ExpCmdSN and the task
  // management request's own CmdSN, within the window, counts as received and aborted, so
  // it is dropped as a duplicate when it comes. False when the CmdSN is not such a one.
  bool AbortAhead(std::uint32_t ref_cmd_sn, std::uint32_t request_cmd_sn, std::uint32_t queued);

 private:
  // Moves ExpCmdSN past CmdSNs whose commands were aborted before they arrived.
  void SkipAborted();

  std::uint32_t exp_cmd_sn_ = 0;
  std::vector<std::uint32_t> aborted_;  // within the window, not yet reached
};

}  // namespace vandelor::iscsi

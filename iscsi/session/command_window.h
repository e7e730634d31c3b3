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

// The window is the slots from ExpCmdSN to MaxCmdSN. Each open slot was promised room for one
// command's unsolicited data, so the window opens only as far as memory allows; a write waiting
// for its data keeps its slot until it ends.
class CommandWindow {
 public:
  // Commands the initiator may have outstanding beyond ExpCmdSN, writes waiting included.
  static constexpr std::uint32_t kSize = 32;

  // One slot during login: the window opens wider once the session has its memory.
  void Start(std::uint32_t cmd_sn) {
    exp_cmd_sn_ = cmd_sn;
    open_ = 1;
  }
  std::uint32_t exp_cmd_sn() const { return exp_cmd_sn_; }
  // Slots open from ExpCmdSN on. MaxCmdSN never goes back: a command that takes a slot also
  // moves ExpCmdSN on, and slots are only ever added.
  std::uint32_t open() const { return open_; }
  void Widen() { ++open_; }
  std::uint32_t max_cmd_sn() const { return exp_cmd_sn_ + open_ - 1; }

  enum class Verdict {
    kCarryOut,
    kOutOfOrder,    // a duplicate or beyond the window: ignored, as the protocol asks
    kWindowClosed,  // MaxCmdSN is ExpCmdSN - 1 until a slot opens
  };
  // The verdict on a command; a command carried out takes a slot and moves ExpCmdSN on.
  // Immediate commands stand outside the window.
  Verdict Accept(std::uint32_t cmd_sn, bool immediate);

  // ABORT TASK for a command not received yet: one numbered between ExpCmdSN and the task
  // management request's own CmdSN, within the window, counts as received and aborted, so
  // it is dropped as a duplicate when it comes. False when the CmdSN is not such a one.
  bool AbortAhead(std::uint32_t ref_cmd_sn, std::uint32_t request_cmd_sn);

 private:
  // Moves ExpCmdSN past CmdSNs whose commands were aborted before they arrived; their slots
  // close with them.
  void SkipAborted();

  std::uint32_t exp_cmd_sn_ = 0;
  std::uint32_t open_ = 1;
  std::vector<std::uint32_t> aborted_;  // within the window, not yet reached
};

}  // namespace vandelor::iscsi

// Task management requests (RFC 7143, 11.5): what each function does here and what it
// answers. The caller gathers the facts and carries out the action.
#pragma once

#include <cstdint>

namespace vandelor::iscsi {

// What a request's function and the session's state say about it.
struct TmfFacts {
  std::uint8_t function = 0;
  bool lun_served = false;    // the LUN field names the LUN this target serves
  bool task_found = false;    // ABORT TASK: the referenced task is not answered yet
  bool cmd_sn_ahead = false;  // ABORT TASK: its RefCmdSN lies ahead, not yet received
};

enum class TmfAction {
  kNone,
  kAbortTask,        // end the referenced task
  kAbortAhead,       // count RefCmdSN as received and aborted
  kDropLunTasks,     // end the tasks of the LUN
  kResetLun,         // end the tasks of the LUN and reset it
  kResetTarget,      // end every task and reset the LUN
  kColdResetTarget,  // as kResetTarget, then end every session, this one included
};

struct TmfDecision {
  std::uint8_t response = 0;  // tmf:: responses
  TmfAction action = TmfAction::kNone;
  const char* name = "unknown";
};

TmfDecision DecideTaskManagement(const TmfFacts& facts);

}  // namespace vandelor::iscsi

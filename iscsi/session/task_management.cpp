#include "iscsi/session/task_management.h"

#include "iscsi/pdu/iscsi_codes.h"

namespace vandelor::iscsi {
namespace {

TmfDecision AbortTask(const TmfFacts& f) {
  const char* name = "abort task";
  if (f.task_found) return {tmf::kFunctionComplete, TmfAction::kAbortTask, name};
  // A command not received yet counts as received and aborted; one already answered does
  // not exist any more.
  if (f.cmd_sn_ahead) return {tmf::kFunctionComplete, TmfAction::kAbortAhead, name};
  return {tmf::kTaskDoesNotExist, TmfAction::kNone, name};
}

// A function aimed at the LUN: done when the LUN is ours.
TmfDecision OnLun(const TmfFacts& f, TmfAction action, const char* name) {
  if (!f.lun_served) return {tmf::kLunDoesNotExist, TmfAction::kNone, name};
  return {tmf::kFunctionComplete, action, name};
}

}  // namespace

TmfDecision DecideTaskManagement(const TmfFacts& facts) {
  switch (facts.function) {
    case tmf::kAbortTask:
      return AbortTask(facts);
    case tmf::kAbortTaskSet:
      return OnLun(facts, TmfAction::kDropLunTasks, "abort task set");
    case tmf::kClearTaskSet:
      return OnLun(facts, TmfAction::kDropLunTasks, "clear task set");
    case tmf::kClearAca:  // ACA is never established
      return OnLun(facts, TmfAction::kNone, "clear aca");
    case tmf::kLogicalUnitReset:
      return OnLun(facts, TmfAction::kResetLun, "lun reset");
    case tmf::kTargetWarmReset:
      return {tmf::kFunctionComplete, TmfAction::kResetTarget, "target warm reset"};
    case tmf::kTargetColdReset:
      return {tmf::kFunctionComplete, TmfAction::kColdResetTarget, "target cold reset"};
    case tmf::kTaskReassign:  // needs a higher error recovery level
      return {tmf::kReassignmentNotSupported, TmfAction::kNone, "task reassign"};
    default:
      return {tmf::kFunctionNotSupported, TmfAction::kNone, "unknown"};
  }
}

}  // namespace vandelor::iscsi

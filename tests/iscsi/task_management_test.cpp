// Task management requests to responses, without a socket.
#include "iscsi/session/task_management.h"

#include <gtest/gtest.h>

#include "iscsi/pdu/iscsi_codes.h"

namespace vandelor::iscsi {
namespace {

TEST(TaskManagementTest, RequestsGetTheirResponses) {
  struct Case {
    TmfFacts facts;
    std::uint8_t response;
    TmfAction action;
  };
  const Case cases[] = {
      {{tmf::kAbortTask, true, true, false}, tmf::kFunctionComplete, TmfAction::kAbortTask},
      {{tmf::kAbortTask, true, false, true}, tmf::kFunctionComplete, TmfAction::kAbortAhead},
      {{tmf::kAbortTask, true, false, false}, tmf::kTaskDoesNotExist, TmfAction::kNone},
      {{tmf::kAbortTaskSet, true}, tmf::kFunctionComplete, TmfAction::kDropLunTasks},
      {{tmf::kAbortTaskSet, false}, tmf::kLunDoesNotExist, TmfAction::kNone},
      {{tmf::kClearTaskSet, true}, tmf::kFunctionComplete, TmfAction::kDropLunTasks},
      {{tmf::kClearAca, true}, tmf::kFunctionComplete, TmfAction::kNone},
      {{tmf::kClearAca, false}, tmf::kLunDoesNotExist, TmfAction::kNone},
      {{tmf::kLogicalUnitReset, true}, tmf::kFunctionComplete, TmfAction::kResetLun},
      {{tmf::kLogicalUnitReset, false}, tmf::kLunDoesNotExist, TmfAction::kNone},
      {{tmf::kTargetWarmReset, false}, tmf::kFunctionComplete, TmfAction::kResetTarget},
      {{tmf::kTargetColdReset, false}, tmf::kFunctionComplete, TmfAction::kColdResetTarget},
      {{tmf::kTaskReassign, true}, tmf::kReassignmentNotSupported, TmfAction::kNone},
      {{0x55, true}, tmf::kFunctionNotSupported, TmfAction::kNone},
  };
  for (const auto& c : cases) {
    const TmfDecision d = DecideTaskManagement(c.facts);
    EXPECT_EQ(d.response, c.response) << d.name << " (function " << int{c.facts.function} << ")";
    EXPECT_EQ(d.action, c.action) << d.name;
  }
}

}  // namespace
}  // namespace vandelor::iscsi

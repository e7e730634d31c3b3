// Writes waiting for data, without a socket: which R2Ts go out and what each Data-Out PDU
// is told.
#include "iscsi/session/write_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandelor::iscsi {
namespace {

constexpr std::uint32_t kItt = 5;

SessionParams Params(bool initial_r2t, std::uint32_t first_burst, std::uint32_t max_burst,
                     std::uint32_t max_r2t) {
  SessionParams p;
  p.initial_r2t = initial_r2t;
  p.first_burst_length = first_burst;
  p.max_burst_length = max_burst;
  p.max_outstanding_r2t = max_r2t;
  return p;
}

WriteTask& Start(WriteTasks& tasks, std::uint32_t expected, std::uint32_t immediate, bool final,
                 const SessionParams& p) {
  WriteStart s;
  s.itt = kItt;
  s.expected_length = expected;
  s.final = final;
  return *tasks.Start(s, immediate, p, 0);
}

// A Data-Out answering the n-th R2T planned so far (or unsolicited, with n < 0).
struct Step {
  int r2t;
  std::uint32_t data_sn;
  std::uint32_t offset;
  std::uint32_t length;
  bool final;
  const char* verdict;  // nullptr: taken
};

struct Case {
  const char* what;
  SessionParams params;
  std::uint32_t expected;
  std::uint32_t immediate;
  bool command_final;
  std::vector<Step> steps;
  bool complete;  // every byte in at the end
};

TEST(WriteTaskTest, DataOutSequencesGetTheirVerdicts) {
  const auto solicited = Params(true, 65536, 4096, 2);
  const auto unsolicited = Params(false, 4096, 4096, 1);
  const Case cases[] = {
      {"two R2Ts, each answered by two PDUs",
       solicited,
       8192,
       0,
       true,
       {{0, 0, 0, 2048, false, nullptr},
        {0, 1, 2048, 2048, true, nullptr},
        {1, 0, 4096, 2048, false, nullptr},
        {1, 1, 6144, 2048, true, nullptr}},
       true},
      {"a DataSN skipped",
       solicited,
       4096,
       0,
       true,
       {{0, 1, 0, 4096, true, "a wrong DataSN"}},
       false},
      {"a buffer offset that leaves a hole",
       solicited,
       4096,
       0,
       true,
       {{0, 0, 512, 512, false, "a wrong buffer offset"}},
       false},
      {"more than the R2T asked for",
       solicited,
       8192,
       0,
       true,
       {{0, 0, 0, 8192, true, "more data than the R2T asked for"}},
       false},
      {"F before the end of the burst",
       solicited,
       4096,
       0,
       true,
       {{0, 0, 0, 512, true, "the F bit before the end of the burst"}},
       false},
      {"an unknown Target Transfer Tag",
       solicited,
       4096,
       0,
       true,
       {{7, 0, 0, 4096, true, "an unknown Target Transfer Tag"}},
       false},
      {"unsolicited data under InitialR2T",
       solicited,
       4096,
       0,
       false,
       {{-1, 0, 0, 4096, true, "unsolicited data that was not allowed"}},
       false},
      {"immediate, then unsolicited up to the first burst, then an R2T",
       unsolicited,
       8192,
       1024,
       false,
       {{-1, 0, 1024, 3072, true, nullptr}, {0, 0, 4096, 4096, true, nullptr}},
       true},
      {"unsolicited beyond FirstBurstLength",
       unsolicited,
       8192,
       0,
       false,
       {{-1, 0, 0, 8192, true, "more unsolicited data than FirstBurstLength allows"}},
       false},
      {"unsolicited DataSN out of order",
       unsolicited,
       8192,
       0,
       false,
       {{-1, 1, 0, 1024, false, "a wrong DataSN"}},
       false},
      {"immediate data filling the first burst leaves only R2Ts",
       unsolicited,
       8192,
       4096,
       false,
       {{-1, 0, 4096, 1024, false, "unsolicited data that was not allowed"}},
       false},
  };
  for (const auto& c : cases) {
    WriteTasks tasks;
    WriteTask& task = Start(tasks, c.expected, c.immediate, c.command_final, c.params);
    std::vector<R2tState> r2ts;
    while (auto r2t = tasks.PlanR2t(task, c.params, 0)) r2ts.push_back(*r2t);
    for (const auto& s : c.steps) {
      DataOut pdu{kReservedTag, s.data_sn, s.offset, s.length, s.final};
      if (s.r2t >= 0) {
        const auto n = static_cast<std::size_t>(s.r2t);
        pdu.ttt = n < r2ts.size() ? r2ts[n].ttt : 0x7777;
      }
      const char* verdict = CheckDataOut(task, pdu);
      EXPECT_STREQ(verdict, s.verdict) << c.what << ", offset " << s.offset;
      if (verdict != nullptr) break;
      AcceptDataOut(task, pdu);
      while (auto r2t = tasks.PlanR2t(task, c.params, 0)) r2ts.push_back(*r2t);
    }
    EXPECT_EQ(task.complete(), c.complete) << c.what;
  }
}

TEST(WriteTaskTest, R2tsStayWithinMaxOutstandingAndMaxBurst) {
  const auto p = Params(true, 65536, 4096, 2);
  WriteTasks tasks;
  WriteTask& task = Start(tasks, 16384, 0, true, p);
  std::vector<R2tState> r2ts;
  while (auto r2t = tasks.PlanR2t(task, p, 0)) r2ts.push_back(*r2t);
  ASSERT_EQ(r2ts.size(), 2u) << "MaxOutstandingR2T";
  EXPECT_EQ(r2ts[0].offset, 0u);
  EXPECT_EQ(r2ts[1].offset, 4096u);
  EXPECT_EQ(r2ts[1].length, 4096u);
  EXPECT_NE(r2ts[0].ttt, r2ts[1].ttt);
  // Answering the first opens room for the third.
  AcceptDataOut(task, {r2ts[0].ttt, 0, 0, 4096, true});
  const auto third = tasks.PlanR2t(task, p, 0);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->offset, 8192u);
  EXPECT_FALSE(tasks.PlanR2t(task, p, 0));
}

TEST(WriteTaskTest, FinishedTasksLendTheirBuffersAndLeaveTheWindow) {
  const auto p = Params(true, 65536, 4096, 1);
  WriteTasks tasks;
  std::uint8_t* buffer = Start(tasks, 4096, 0, true, p).buffer.get();
  EXPECT_EQ(tasks.queued(), 1u);
  tasks.Finish(kItt);
  EXPECT_EQ(tasks.queued(), 0u);
  EXPECT_EQ(tasks.Find(kItt), nullptr);
  EXPECT_EQ(Start(tasks, 2048, 0, true, p).buffer.get(), buffer) << "no new allocation";
}

}  // namespace
}  // namespace vandelor::iscsi

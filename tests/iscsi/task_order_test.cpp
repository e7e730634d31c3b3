// When commands in flight may start: scenarios of arrivals and ends on one session, each
// step checked against what starts, and every known task's state checked after each step.
#include "iscsi/session/task_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vandelor::iscsi {
namespace {

using Itts = std::vector<std::uint32_t>;

TaskTraits Ranged(std::uint32_t itt, bool writes, std::uint64_t lba, std::uint64_t blocks) {
  TaskTraits t;
  t.itt = itt;
  t.writes = writes;
  t.has_range = true;
  t.lba = lba;
  t.blocks = blocks;
  return t;
}
TaskTraits Read(std::uint32_t itt, std::uint64_t lba, std::uint64_t blocks) {
  return Ranged(itt, false, lba, blocks);
}
TaskTraits Write(std::uint32_t itt, std::uint64_t lba, std::uint64_t blocks) {
  return Ranged(itt, true, lba, blocks);
}
// INQUIRY, REPORT LUNS: no blocks at all.
TaskTraits Describe(std::uint32_t itt) {
  TaskTraits t;
  t.itt = itt;
  return t;
}
// A writer that names no range, as if it could touch every block.
TaskTraits WriteAnywhere(std::uint32_t itt) {
  TaskTraits t = Describe(itt);
  t.writes = true;
  return t;
}
TaskTraits Exclusive(TaskTraits t) {
  t.exclusive = true;
  return t;
}
TaskTraits As(TaskAttribute attribute, TaskTraits t) {
  t.attribute = attribute;
  return t;
}
TaskTraits OnLun(std::uint64_t lun, TaskTraits t) {
  t.lun = lun;
  return t;
}
constexpr TaskAttribute kOrdered = TaskAttribute::kOrdered;
constexpr TaskAttribute kHoq = TaskAttribute::kHeadOfQueue;

struct Step {
  enum Kind { kArrive, kFinish, kRemove } kind;
  TaskTraits task;  // kArrive
  std::uint32_t itt = 0;
  bool expected = true;  // starts at once; or the itt is known
  Itts ready;            // what starts after the task leaves, in order
};
Step Starts(TaskTraits t) {
  return {Step::kArrive, t, t.itt, true, {}};
}
Step Waits(TaskTraits t) {
  return {Step::kArrive, t, t.itt, false, {}};
}
Step Finish(std::uint32_t itt, Itts ready = {}) {
  return {Step::kFinish, {}, itt, true, ready};
}
Step Remove(std::uint32_t itt, Itts ready = {}) {
  return {Step::kRemove, {}, itt, true, ready};
}
Step RemoveUnknown(std::uint32_t itt) {
  return {Step::kRemove, {}, itt, false, {}};
}

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

const Scenario kScenarios[] = {
    {"SimpleReadsEndInAnyOrder",
     {Starts(Read(1, 0, 8)), Starts(Read(2, 0, 8)), Starts(Read(3, 100, 8)), Finish(2), Finish(1),
      Starts(Read(4, 4, 1)), Finish(3), Finish(4)}},
    {"OrderedWaitsForEarlierAndHoldsBackLater",
     {Starts(Read(1, 0, 8)), Waits(As(kOrdered, Read(2, 100, 1))), Waits(Read(3, 200, 1)),
      Waits(Describe(4)), Finish(1, {2}), Finish(2, {3, 4}), Starts(Read(5, 300, 1))}},
    {"OrderedAloneStartsAtOnce",
     {Starts(As(kOrdered, Write(1, 0, 8))), Waits(Read(2, 50, 1)), Finish(1, {2})}},
    {"AcaIsOrderedAndUntaggedSimple",
     {Starts(As(TaskAttribute::kUntagged, Read(1, 0, 8))),
      Starts(As(TaskAttribute::kUntagged, Read(2, 0, 8))),
      Waits(As(TaskAttribute::kAca, Read(3, 100, 1))), Waits(Read(4, 200, 1)), Finish(1),
      Finish(2, {3}), Finish(3, {4})}},
    // The HEAD OF QUEUE task goes ahead of the waiting ORDERED one, which then waits for it.
    {"HeadOfQueueJumpsAWaitingOrdered",
     {Starts(Write(1, 0, 8)), Waits(As(kOrdered, Read(2, 100, 1))), Starts(As(kHoq, Read(3, 0, 8))),
      Waits(Read(4, 500, 1)), Finish(1), Finish(3, {2}), Finish(2, {4})}},
    {"HeadOfQueueStartsPastAConflictAndLaterTasksSeeItsRange",
     {Starts(Write(1, 0, 8)), Starts(As(kHoq, Write(2, 0, 8))), Waits(Read(3, 4, 1)),
      Starts(Read(4, 8, 1)), Finish(1), Finish(2, {3})}},
    {"ExclusiveHeadOfQueueStartsAndHoldsBackLater",
     {Starts(Write(1, 0, 1)), Starts(As(kHoq, Exclusive(Describe(2)))), Waits(Read(3, 50, 1)),
      Finish(2, {3}), Finish(1)}},
    {"WritesAfterAnOverlappingWriteWaitInArrivalOrder",
     {Starts(Write(1, 0, 8)), Waits(Write(2, 4, 8)), Waits(Write(3, 6, 1)), Finish(1, {2}),
      Finish(2, {3})}},
    {"ReadsAfterAWriteStartTogetherWhenItEnds",
     {Starts(Write(1, 0, 16)), Waits(Read(2, 0, 4)), Waits(Read(3, 15, 4)), Starts(Read(4, 16, 4)),
      Finish(1, {2, 3})}},
    // A read that overlaps a waiting write waits behind it, not only behind started ones.
    {"WriteAfterReadWaitsAndReadsBehindItToo",
     {Starts(Read(1, 0, 8)), Waits(Write(2, 4, 4)), Waits(Read(3, 6, 1)), Starts(Read(4, 0, 2)),
      Finish(4), Finish(1, {2}), Finish(2, {3})}},
    {"WritesThatDoNotOverlapRunTogether",
     {Starts(Write(1, 0, 8)), Starts(Write(2, 8, 8)), Starts(Read(3, 16, 8)),
      Starts(Write(4, std::numeric_limits<std::uint64_t>::max() - 4, 100)),
      Waits(Read(5, std::numeric_limits<std::uint64_t>::max() - 1, 1)), Finish(4, {5})}},
    {"EmptyRangesOverlapNothing", {Starts(Write(1, 0, 8)), Starts(Write(2, 4, 0))}},
    {"RangelessWriterConflictsWithEveryBlock",
     {Starts(Read(1, 1000, 8)), Waits(WriteAnywhere(2)), Starts(Describe(3)), Waits(Read(4, 0, 1)),
      Finish(1, {2}), Finish(2, {4}), Finish(3)}},
    {"ExclusiveWaitsForAllEarlierAndHoldsBackAllLater",
     {Starts(Read(1, 0, 8)), Starts(Describe(2)), Waits(Exclusive(Write(3, 100, 1))),
      Waits(Describe(4)), Waits(Read(5, 200, 1)), Finish(2), Finish(1, {3}), Finish(3, {4, 5})}},
    {"LunsDoNotWaitForEachOther",
     {Starts(OnLun(0, Write(1, 0, 8))), Waits(OnLun(0, Exclusive(Describe(2)))),
      Starts(OnLun(1, Write(3, 0, 8))), Waits(OnLun(1, As(kOrdered, Read(4, 0, 1)))),
      Starts(OnLun(2, Read(5, 0, 8))), Finish(3, {4}), Finish(1, {2})}},
    {"RemovingAWaitingTaskLetsLaterOnesStart",
     {Starts(Write(1, 0, 8)), Waits(As(kOrdered, Read(2, 100, 1))), Waits(Read(3, 200, 1)),
      Remove(2, {3}), Finish(1)}},
    {"RemovingAStartedTaskIsLikeItsEnd",
     {Starts(Write(1, 0, 8)), Waits(Read(2, 0, 8)), Remove(1, {2})}},
    {"RemovingAnUnknownTaskIsRefused",
     {RemoveUnknown(9), Starts(Read(1, 0, 1)), Remove(1), RemoveUnknown(1), Finish(7)}},
};

class TaskOrderScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(TaskOrderScenario, StartsWhatMayStart) {
  TaskOrder order;
  std::map<std::uint32_t, bool> known;  // itt: started
  for (std::size_t n = 0; n < GetParam().steps.size(); ++n) {
    const Step& step = GetParam().steps[n];
    SCOPED_TRACE("step " + std::to_string(n) + ", itt " + std::to_string(step.itt));
    Itts ready;
    switch (step.kind) {
      case Step::kArrive:
        EXPECT_EQ(order.Arrive(step.task), step.expected);
        known[step.itt] = step.expected;
        break;
      case Step::kFinish:
        order.Finish(step.itt, ready);
        known.erase(step.itt);
        break;
      case Step::kRemove:
        EXPECT_EQ(order.Remove(step.itt, ready), step.expected);
        known.erase(step.itt);
        break;
    }
    EXPECT_EQ(ready, step.ready);
    for (std::uint32_t itt : ready) known[itt] = true;
    EXPECT_EQ(order.size(), known.size());
    for (const auto& [itt, started] : known) EXPECT_EQ(order.Started(itt), started) << itt;
  }
}

INSTANTIATE_TEST_SUITE_P(TaskOrder, TaskOrderScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& p) { return p.param.name; });

// Many reads in flight, ended and replaced in turn: nothing ever waits, and the table keeps
// only what is in flight.
TEST(TaskOrder, ReadsInFlightNeverWait) {
  TaskOrder order;
  Itts ready;
  for (std::uint32_t itt = 0; itt < 256; ++itt) ASSERT_TRUE(order.Arrive(Read(itt, itt * 8, 8)));
  for (std::uint32_t itt = 256; itt < 4096; ++itt) {
    order.Finish(itt - 256, ready);
    ASSERT_TRUE(order.Arrive(Read(itt, (itt * 37) % 1024, 8)));
  }
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(order.size(), 256u);
}

}  // namespace
}  // namespace vandelor::iscsi

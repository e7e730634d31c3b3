// The write memory's accounting without a socket: reservations, borrowing, R2Ts that wait for
// memory, and how far the command window opens.
#include "iscsi/session/write_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "iscsi/session/write_task.h"

namespace vandelor::iscsi {
namespace {

constexpr std::size_t kCommand = 4 * kMiB;

TEST(WriteMemoryTest, ReservationsAndBorrowingStayWithinTheirParts) {
  // 64 MiB: 32 for reservations, 32 shared, at most 8 borrowed by one session.
  WriteMemory memory(64 * kMiB);
  struct Step {
    const char* what;
    bool reserve;  // else borrow
    std::size_t from, to;
    bool ok;
    std::size_t reserved, borrowed;
  };
  const Step steps[] = {
      {"a reservation", true, 0, 20 * kMiB, true, 20 * kMiB, 0},
      {"one past the reservable half", true, 0, 13 * kMiB, false, 20 * kMiB, 0},
      {"the rest of it", true, 0, 12 * kMiB, true, 32 * kMiB, 0},
      {"a borrower's quarter of the shared part", false, 0, 8 * kMiB, true, 32 * kMiB, 8 * kMiB},
      {"more than a quarter", false, 8 * kMiB, 8 * kMiB + 1, false, 32 * kMiB, 8 * kMiB},
      {"a second borrower", false, 0, 8 * kMiB, true, 32 * kMiB, 16 * kMiB},
      {"a third", false, 0, 8 * kMiB, true, 32 * kMiB, 24 * kMiB},
      {"a fourth", false, 0, 8 * kMiB, true, 32 * kMiB, 32 * kMiB},
      {"a fifth finds nothing left", false, 0, 1, false, 32 * kMiB, 32 * kMiB},
      {"giving back always works", false, 8 * kMiB, 2 * kMiB, true, 32 * kMiB, 26 * kMiB},
      {"and makes room", false, 0, 6 * kMiB, true, 32 * kMiB, 32 * kMiB},
  };
  for (const auto& s : steps) {
    const bool ok = s.reserve ? memory.Reserve(s.to) : memory.Borrow(s.from, s.to);
    EXPECT_EQ(ok, s.ok) << s.what;
    EXPECT_EQ(memory.reserved(), s.reserved) << s.what;
    EXPECT_EQ(memory.borrowed(), s.borrowed) << s.what;
  }
}

TEST(WriteMemoryTest, ASessionGivesEverythingBackWhenItCloses) {
  WriteMemory memory(64 * kMiB);
  std::vector<std::unique_ptr<SessionMemory>> sessions;
  // 32 MiB of reservations hold seven sessions of 4 MiB and 256 KiB.
  for (int i = 0; i < 7; ++i) {
    sessions.push_back(std::make_unique<SessionMemory>(memory));
    ASSERT_TRUE(sessions.back()->Open(kCommand, 256 * 1024)) << i;
  }
  SessionMemory late(memory);
  EXPECT_FALSE(late.Open(kCommand, 256 * 1024)) << "no room for an eighth";
  ASSERT_TRUE(sessions[0]->Hold(3 * kMiB));
  EXPECT_EQ(memory.borrowed(), 3 * kMiB - 256 * 1024) << "the slot part is the session's own";
  sessions.erase(sessions.begin());
  EXPECT_EQ(memory.borrowed(), 0u);
  EXPECT_TRUE(late.Open(kCommand, 256 * 1024));
}

SessionParams Solicited(std::uint32_t max_burst) {
  SessionParams p;
  p.initial_r2t = true;
  p.immediate_data = false;
  p.max_burst_length = max_burst;
  p.max_outstanding_r2t = 8;
  return p;
}

WriteTask* StartWrite(WriteTasks& tasks, std::uint32_t itt, std::uint32_t expected,
                      const SessionParams& p, std::uint32_t open_slots = 0, bool final = true,
                      bool immediate = false) {
  WriteStart s;
  s.itt = itt;
  s.expected_length = expected;
  s.final = final;
  s.immediate = immediate;
  return tasks.Start(s, 0, p, open_slots);
}

std::size_t R2tBytes(WriteTasks& tasks, WriteTask& task, const SessionParams& p) {
  std::size_t bytes = 0;
  while (auto r2t = tasks.PlanR2t(task, p, 0)) bytes += r2t->length;
  return bytes;
}

TEST(WriteMemoryTest, R2tsWaitForMemoryButTheOldestWriteNever) {
  // 64 MiB: each session may borrow 8 MiB; four sessions that do leave nothing shared.
  WriteMemory memory(64 * kMiB);
  const auto p = Solicited(1 * kMiB);
  std::vector<std::unique_ptr<SessionMemory>> pinners;
  std::vector<std::unique_ptr<WriteTasks>> pinned;
  for (std::uint32_t s = 0; s < 4; ++s) {
    pinners.push_back(std::make_unique<SessionMemory>(memory));
    ASSERT_TRUE(pinners.back()->Open(kCommand, 0));
    pinned.push_back(std::make_unique<WriteTasks>(pinners.back().get()));
    // The oldest write is asked for all of it from the reservation, the next two from what
    // the session may borrow, and the fourth waits.
    const std::size_t expected_r2ts[] = {kCommand, kCommand, kCommand, 0};
    for (std::uint32_t i = 0; i < 4; ++i) {
      WriteTask* task = StartWrite(*pinned.back(), i + 1, kCommand, p);
      ASSERT_NE(task, nullptr);
      EXPECT_EQ(R2tBytes(*pinned.back(), *task, p), expected_r2ts[i]) << s << "/" << i;
      EXPECT_EQ(task->waiting_for_memory, i == 3) << s << "/" << i;
    }
  }
  EXPECT_EQ(memory.borrowed(), memory.shared());

  // A further session gets all its oldest write asks for, and its next write waits.
  SessionMemory own(memory);
  ASSERT_TRUE(own.Open(kCommand, 0));
  WriteTasks tasks(&own);
  WriteTask* first = StartWrite(tasks, 1, kCommand, p);
  WriteTask* second = StartWrite(tasks, 2, 512 * 1024, p);
  EXPECT_EQ(R2tBytes(tasks, *first, p), kCommand);
  EXPECT_EQ(R2tBytes(tasks, *second, p), 0u);
  EXPECT_TRUE(tasks.waiting_for_memory());

  // A pinner's oldest write ends: its second becomes the oldest, held by the reservation, and
  // what it borrowed for it comes back.
  pinned[0]->Finish(1);
  ASSERT_TRUE(pinned[0]->HoldWindow(0));
  EXPECT_EQ(memory.borrowed(), memory.shared() - kCommand);
  EXPECT_EQ(R2tBytes(tasks, *second, p), 512 * 1024u);
  EXPECT_FALSE(tasks.waiting_for_memory());
}

TEST(WriteMemoryTest, KeptBuffersCountAndGoWhenTheMemoryIsNeeded) {
  // 16 MiB: one session may borrow 2 MiB.
  WriteMemory memory(16 * kMiB);
  SessionMemory own(memory);
  ASSERT_TRUE(own.Open(kCommand, 0));
  WriteTasks tasks(&own);
  const auto p = Solicited(1 * kMiB);

  // Alone, a finished write's buffer waits in the reservation for the next one.
  WriteTask* a = StartWrite(tasks, 1, 1 * kMiB, p);
  const std::uint8_t* buffer = a->buffer.get();
  EXPECT_EQ(R2tBytes(tasks, *a, p), 1 * kMiB);
  tasks.Finish(1);
  EXPECT_EQ(memory.borrowed(), 0u);
  WriteTask* b = StartWrite(tasks, 2, 1 * kMiB, p);
  EXPECT_EQ(b->buffer.get(), buffer) << "the buffer was not kept";
  EXPECT_EQ(memory.borrowed(), 0u);

  // Beside a write in progress, a kept buffer is borrowed for...
  WriteTask* c = StartWrite(tasks, 3, 1 * kMiB, p);
  EXPECT_EQ(R2tBytes(tasks, *c, p), 1 * kMiB);
  tasks.Finish(3);
  EXPECT_TRUE(tasks.holds_spare());
  EXPECT_EQ(memory.borrowed(), 1 * kMiB);
  // ...and let go when a write needs the memory.
  WriteTask* d = StartWrite(tasks, 4, 2 * kMiB, p);
  EXPECT_EQ(R2tBytes(tasks, *d, p), 2 * kMiB);
  EXPECT_FALSE(tasks.holds_spare());
  EXPECT_EQ(memory.borrowed(), 2 * kMiB);
  tasks.DropAll();
  tasks.ReleaseSpare();
  EXPECT_EQ(memory.borrowed(), 0u);
}

TEST(WriteMemoryTest, TheWindowOpensAsFarAsTheMemoryHolds) {
  constexpr std::uint32_t kSlot = 256 * 1024;
  struct Case {
    const char* what;
    std::size_t budget;
    std::size_t slot_bytes;
    std::size_t held_by_others;  // borrowed by other sessions first
    std::uint32_t open;
  };
  const Case cases[] = {
      // 16 MiB: 8 MiB shared, 2 MiB for one session: 8 slots more than the reserved one.
      {"a small budget", 16 * kMiB, kSlot, 0, 9},
      {"a larger one", 64 * kMiB, kSlot, 0, CommandWindow::kSize},
      {"no unsolicited data", 16 * kMiB, 0, 0, CommandWindow::kSize},
      {"smaller bursts", 16 * kMiB, 64 * 1024, 0, CommandWindow::kSize},
      {"nothing left to borrow", 16 * kMiB, kSlot, 8 * kMiB, 1},
  };
  for (const auto& c : cases) {
    WriteMemory memory(c.budget);
    std::vector<std::unique_ptr<SessionMemory>> others;
    for (std::size_t held = 0; held < c.held_by_others; held += c.budget / 8) {
      others.push_back(std::make_unique<SessionMemory>(memory));
      ASSERT_TRUE(others.back()->Hold(c.budget / 8)) << c.what;
    }
    SessionMemory own(memory);
    ASSERT_TRUE(own.Open(kCommand, c.slot_bytes)) << c.what;
    WriteTasks tasks(&own);
    CommandWindow window;
    window.Start(100);
    OpenWindow(window, tasks);
    EXPECT_EQ(window.open(), c.open) << c.what;
    EXPECT_EQ(window.max_cmd_sn(), 100 + c.open - 1) << c.what;
  }
}

TEST(WriteMemoryTest, WritesWaitingForDataNarrowTheWindowAndItNeverGoesBack) {
  // 16 MiB: 2 MiB to borrow; each write may bring its first 256 KiB unasked.
  constexpr std::uint32_t kSlot = 256 * 1024;
  WriteMemory memory(16 * kMiB);
  SessionMemory own(memory);
  ASSERT_TRUE(own.Open(kCommand, kSlot));
  WriteTasks tasks(&own);
  CommandWindow window;
  window.Start(0);
  OpenWindow(window, tasks);
  ASSERT_EQ(window.open(), 9u);
  SessionParams p;
  p.initial_r2t = false;
  p.first_burst_length = kSlot;

  std::uint32_t max_cmd_sn = window.max_cmd_sn();
  std::uint32_t itt = 1;
  // Each write takes its slot's room. The oldest is the reservation's, so after nine writes
  // the others hold 2 MiB and one slot is left; after the tenth none.
  const std::uint32_t open_after[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  for (const std::uint32_t expected_open : open_after) {
    ASSERT_EQ(window.Accept(window.exp_cmd_sn(), false), CommandWindow::Verdict::kCarryOut);
    ASSERT_NE(StartWrite(tasks, itt++, kCommand, p, window.open(), false), nullptr);
    OpenWindow(window, tasks);
    EXPECT_EQ(window.open(), expected_open) << "after " << itt - 1 << " writes";
    EXPECT_FALSE(SnLess(window.max_cmd_sn(), max_cmd_sn)) << "MaxCmdSN went back";
    max_cmd_sn = window.max_cmd_sn();
  }
  EXPECT_EQ(window.Accept(window.exp_cmd_sn(), false), CommandWindow::Verdict::kWindowClosed);
  // An immediate write has no slot: data it may send unasked needs room of its own; one that
  // waits to be asked needs none yet.
  EXPECT_EQ(StartWrite(tasks, 99, 4096, p, window.open(), false, true), nullptr);
  EXPECT_NE(StartWrite(tasks, 98, 4096, p, window.open(), true, true), nullptr);
  tasks.Finish(98);

  tasks.Finish(1);
  OpenWindow(window, tasks);
  EXPECT_EQ(window.open(), 1u) << "the next write is now the reservation's";
}

}  // namespace
}  // namespace vandelor::iscsi

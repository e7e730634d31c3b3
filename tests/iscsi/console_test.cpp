/*
 * Checks the console's text helpers: peer-supplied text is kept on one printable line with control
 * bytes turned to '?', overlong names are cut to 64 bytes plus their length, a limiter lets a
 * burst of lines through each period and reports how many it held back, and a line's journal
 * priority is judged from its leading words. The limiter tests pass in times measured from a fixed
 * point, so each period ends exactly where the test says.
 */
#include "iscsi/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vandelor::iscsi {
namespace {

TEST(PrintableLine, KeepsTextAndDefusesControlCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"login: initiator iqn.2026-01.example:host", "login: initiator iqn.2026-01.example:host"},
      {"iqn.x\n12:00:00 login: initiator forged", "iqn.x?12:00:00 login: initiator forged"},
      {"iqn.\x1b]52;c;aGk=\x07x", "iqn.?]52;c;aGk=?x"},
      {"tab\there\rdel\x7f", "tab?here?del?"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},  // UTF-8 letters stay
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableLine(c.in), c.out) << c.in;
}

TEST(ShortText, CutsLongNamesAndTellsTheirLength) {
  EXPECT_EQ(ShortText("iqn.2026-01.example:host"), "iqn.2026-01.example:host");
  EXPECT_EQ(ShortText(std::string(64, 'a')), std::string(64, 'a'));
  // Of 60000 bytes the first 64 stay, followed by the whole length in bytes.
  EXPECT_EQ(ShortText(std::string(60000, 'a')), std::string(64, 'a') + "... (60000 bytes)");
}

TEST(LineLimiter, ShowsABurstPerPeriodAndCountsTheRest) {
  using namespace std::chrono_literals;
  LineLimiter limiter(3, 10s);
  const auto t0 = LineLimiter::Clock::time_point{} + 100s;
  // Starting at 99 shows that each line allowed within the burst sets the count back to 0.
  std::uint64_t held = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.Allow(t0 + std::chrono::milliseconds(i), held)) << i;
    EXPECT_EQ(held, 0u);
  }
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limiter.Allow(t0 + 1s, held));
  EXPECT_FALSE(limiter.Allow(t0 + 9s, held)) << "still the same period";
  ASSERT_TRUE(limiter.Allow(t0 + 10s, held)) << "a new period";
  // The 500 lines refused at 1 s and the one at 9 s make 501, reported by the first line shown in
  // the next period.
  EXPECT_EQ(held, 501u) << "the first line shown tells how many were not";
  EXPECT_TRUE(limiter.Allow(t0 + 11s, held));
  EXPECT_EQ(held, 0u);
}

TEST(LineLimiter, TheHeldBackCountIsGivenOnceThePeriodIsOverWithoutAnotherLine) {
  using namespace std::chrono_literals;
  LineLimiter limiter(3, 10s);
  const auto t0 = LineLimiter::Clock::time_point{} + 100s;
  std::uint64_t held = 0;
  EXPECT_EQ(limiter.TakeHeldBack(t0 + 20s), 0u) << "nothing held back";
  for (int i = 0; i < 300; ++i) limiter.Allow(t0 + std::chrono::milliseconds(i), held);
  EXPECT_EQ(limiter.TakeHeldBack(t0 + 9s), 0u) << "the period is not over: more may come";
  // 300 lines minus the burst of 3 gives 297, handed over once the period ends at 10 s.
  EXPECT_EQ(limiter.TakeHeldBack(t0 + 10s), 297u);
  EXPECT_EQ(limiter.TakeHeldBack(t0 + 11s), 0u) << "told once";
  ASSERT_TRUE(limiter.Allow(t0 + 12s, held));
  EXPECT_EQ(held, 0u) << "the next line shown does not count them again";
}

TEST(ConsoleTest, JournalPriorityFollowsWhatTheLineSays) {
  struct Case {
    int level;
    const char* text;
    int priority;
  };
  // Leading words such as "error:" give 3 even at kEvents, while plain command and PDU lines give
  // 7.
  const Case cases[] = {
      {kErrorsOnly, "error: accepting a connection failed", 3},
      {kEvents, "error: reading the image failed", 3},
      {kErrorsOnly, "vandelor cannot start: lun path", 3},
      {kErrorsOnly, "warning: config.xml holds a CHAP secret", 4},
      {kErrorsOnly, "refused login from 10.0.0.1:5000", 5},
      {kEvents, "login: initiator iqn.x", 6},
      {kCommands, "cmd 0x28", 7},
      {kPdus, "pdu in", 7},
      // A word in the middle says nothing: a peer's name may hold it.
      {kEvents, "login: initiator error.example", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(JournalPriority(c.level, c.text), c.priority) << c.text;
}

}  // namespace
}  // namespace vandelor::iscsi

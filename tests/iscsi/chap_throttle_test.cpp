// The pace of CHAP answers, decided on a clock the test moves: when each answer may be checked,
// which are refused unchecked, and what one peer's guessing does to everyone else.
#include "iscsi/session/chap_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandelor::iscsi {
namespace {

using Ms = std::chrono::milliseconds;
constexpr int kRefused = -1;

// One answer: when it arrives, from where and under which name, whether it proves right, and
// how long the throttle makes it wait (kRefused: not checked at all).
struct Answer {
  int at_ms;
  std::string address;
  std::string name;
  int wait_ms;
  bool right = false;
};

struct Case {
  const char* what;
  std::vector<Answer> answers;
};

const Case kCases[] = {
    {"one address: three free failures, then turns spaced 0.5, 1, 2, 4 s, and past the 8 s of "
     "waiting the rest are refused unchecked, without being counted",
     {{0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 500},
      {0, "10.0.0.1", "iqn.a", 1500},
      {0, "10.0.0.1", "iqn.a", 3500},
      {0, "10.0.0.1", "iqn.a", 7500},
      {0, "10.0.0.1", "iqn.a", kRefused},
      {0, "10.0.0.1", "iqn.a", kRefused},
      // The turn after 7.5 s is 15.5 s: the two refused did not push it further.
      {7500, "10.0.0.1", "iqn.a", 8000}}},
    {"a guesser that waits for each answer gets one check per 8 s once the delay is capped",
     {{0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 500},
      {500, "10.0.0.1", "iqn.a", 1000},
      {1500, "10.0.0.1", "iqn.a", 2000},
      {3500, "10.0.0.1", "iqn.a", 4000},
      {7500, "10.0.0.1", "iqn.a", 8000},
      {15500, "10.0.0.1", "iqn.a", 8000}}},
    {"one address guessing does not slow another address under the same name",
     {{0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 0},
      {0, "10.0.0.1", "iqn.a", 500},
      {0, "10.0.0.1", "iqn.a", 1500},
      {0, "10.0.0.1", "iqn.a", 3500},
      {0, "10.0.0.2", "iqn.a", 0, true},
      {0, "10.0.0.3", "iqn.a", 0, true}}},
    {"many addresses under one name: the name's free failures, then its own doubling pace, "
     "whatever the letter case of the name",
     {{0, "10.0.1.1", "iqn.a", 0},
      {0, "10.0.1.2", "IQN.A", 0},
      {0, "10.0.1.3", "iqn.a", 0},
      {0, "10.0.1.4", "Iqn.A", 0},
      {0, "10.0.1.5", "iqn.a", 0},
      {0, "10.0.1.6", "iqn.a", 0},
      {0, "10.0.1.7", "iqn.a", 250},
      {0, "10.0.1.8", "iqn.a", 750},
      {0, "10.0.1.9", "IQN.A", 1750},
      {0, "10.0.1.10", "iqn.a", 3750},
      {0, "10.0.1.11", "iqn.a", 5750},
      {0, "10.0.1.12", "iqn.a", 7750},
      {0, "10.0.1.13", "iqn.a", kRefused},
      // Another name is not held back by this one.
      {0, "10.0.1.13", "iqn.b", 0}}},
    {"an address the name logged in from passes the name's pace; a new one waits for it",
     {{0, "10.0.2.99", "iqn.a", 0, true},
      {1, "10.0.2.1", "iqn.a", 0},
      {1, "10.0.2.2", "iqn.a", 0},
      {1, "10.0.2.3", "iqn.a", 0},
      {1, "10.0.2.4", "iqn.a", 0},
      {1, "10.0.2.5", "iqn.a", 0},
      {1, "10.0.2.6", "iqn.a", 0},
      {1, "10.0.2.7", "iqn.a", 250},
      {1, "10.0.2.99", "iqn.a", 0, true},
      {1, "10.0.2.98", "iqn.a", 750}}},
    {"a right answer takes its failure back: a mistyped secret, then the right one, leaves the "
     "initiator its free attempts",
     {{0, "10.0.3.1", "iqn.a", 0},
      {0, "10.0.3.1", "iqn.a", 0},
      {0, "10.0.3.1", "iqn.a", 0, true},
      {0, "10.0.3.1", "iqn.a", 0, true},
      {0, "10.0.3.1", "iqn.a", 0, true}}},
    {"failures are forgotten after a quiet minute",
     {{0, "10.0.4.1", "iqn.a", 0},
      {0, "10.0.4.1", "iqn.a", 0},
      {0, "10.0.4.1", "iqn.a", 0},
      {0, "10.0.4.1", "iqn.a", 500},
      {0, "10.0.4.1", "iqn.a", 1500},
      {60000, "10.0.4.1", "iqn.a", 0},
      {60000, "10.0.4.1", "iqn.a", 0},
      {60000, "10.0.4.1", "iqn.a", 0},
      {60000, "10.0.4.1", "iqn.a", 500}}},
};

TEST(ChapThrottleTest, DecidesWhenEachAnswerIsChecked) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ChapThrottle throttle;
    const auto t0 = ChapThrottle::Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const Answer& a = c.answers[i];
      SCOPED_TRACE("answer " + std::to_string(i) + " from " + a.address + " as " + a.name);
      const auto now = t0 + Ms(a.at_ms);
      const auto admission = throttle.Admit(a.address, a.name, now);
      if (a.wait_ms == kRefused) {
        EXPECT_FALSE(admission.check);
        continue;
      }
      ASSERT_TRUE(admission.check);
      EXPECT_EQ(std::chrono::duration_cast<Ms>(admission.at - now).count(), a.wait_ms);
      if (a.right) throttle.Passed(a.address, a.name, admission, now);
    }
  }
}

TEST(ChapThrottleTest, RecordsAreBoundedAndTheStalestGoFirst) {
  ChapThrottle::Rules rules;
  rules.max_records = 4;
  ChapThrottle throttle(rules);
  const auto t0 = ChapThrottle::Clock::time_point{} + std::chrono::hours(1);
  // 10.0.0.1 is held to its pace; then more addresses than the table holds, each newer.
  for (int i = 0; i < 4; ++i) throttle.Admit("10.0.0.1", "iqn." + std::to_string(i), t0);
  EXPECT_GT(throttle.Admit("10.0.0.1", "iqn.x", t0).at, t0) << "held while remembered";
  for (int i = 2; i <= 5; ++i) {
    throttle.Admit("10.0.0." + std::to_string(i), "iqn.y" + std::to_string(i), t0 + Ms(i));
  }
  // The oldest record made room; the address starts afresh, which the name's record covers.
  const auto again = throttle.Admit("10.0.0.1", "iqn.z", t0 + Ms(10));
  EXPECT_TRUE(again.check);
  EXPECT_EQ(again.at, t0 + Ms(10));
}

}  // namespace
}  // namespace vandelor::iscsi

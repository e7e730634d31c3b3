/*
 * Tests IdlePing on a clock that only moves as the tests say. Next tells the caller to wait (and
 * for how long), ping or drop the connection. Pinged records a ping at a time and returns its tag,
 * and Heard restarts the quiet time. With 30s quiet and 10s for an answer, a ping due at 30s drops
 * at 40s unless something is heard first.
 */
#include "iscsi/session/idle_ping.h"

#include <gtest/gtest.h>

namespace vandelor::iscsi {
namespace {

using namespace std::chrono_literals;
using Action = IdlePing::Action;

const IdlePing::Clock::time_point t0{};

TEST(IdlePingTest, PingsAQuietInitiatorAndDropsItWhenNoAnswerComes) {
  IdlePing ping(30s, 10s, t0);
  EXPECT_EQ(ping.Next(t0).action, Action::kWait);
  EXPECT_EQ(ping.Next(t0).wait, 30s);
  EXPECT_EQ(ping.Next(t0 + 29900ms).wait, 100ms);
  EXPECT_EQ(ping.Next(t0 + 30s).action, Action::kPing);
  const auto first = ping.Pinged(t0 + 30s);
  EXPECT_NE(first, 0xFFFFFFFFu);
  EXPECT_EQ(ping.Next(t0 + 35s).action, Action::kWait);
  EXPECT_EQ(ping.Next(t0 + 35s).wait, 5s);
  EXPECT_EQ(ping.Next(t0 + 40s).action, Action::kDrop);
  EXPECT_EQ(ping.Next(t0 + 90s).action, Action::kDrop) << "a late look still drops";
}

TEST(IdlePingTest, AnAnswerOrAnyPduStartsTheQuietTimeAgain) {
  IdlePing ping(30s, 10s, t0);
  const auto first = ping.Pinged(t0 + 30s);
  ping.Heard(t0 + 31s);
  EXPECT_EQ(ping.Next(t0 + 45s).action, Action::kWait) << "past the old deadline";
  // Heard at 31s moves the next ping to 61s, so at 45s the wait is 61 − 45 = 16s.
  EXPECT_EQ(ping.Next(t0 + 45s).wait, 16s);
  EXPECT_EQ(ping.Next(t0 + 61s).action, Action::kPing);
  EXPECT_NE(ping.Pinged(t0 + 61s), first) << "each ping has a tag of its own";
}

TEST(IdlePingTest, ABusyInitiatorIsNeverPinged) {
  IdlePing ping(30s, 10s, t0);
  // Something is heard every 20s, less than the 30s quiet time, so a ping never comes due.
  for (auto t = t0; t < t0 + 600s; t += 20s) {
    EXPECT_EQ(ping.Next(t).action, Action::kWait);
    ping.Heard(t);
  }
}

}  // namespace
}  // namespace vandelor::iscsi

#include "target/background_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes.h"

using namespace std::chrono_literals;
using vandelor::target::BackgroundCapture;

namespace {

// A console host whose captures wait until the test lets them answer, like a console server
// that is busy or stopped.
class GatedHost : public vandelor::testing::FakeHost {
 public:
  std::optional<std::string> Capture(const std::string& id) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, 30s, [this] { return open_ || released_ > 0; }))
      ADD_FAILURE() << "a capture waited 30 s for the test to let it answer";
    if (!open_ && released_ > 0) --released_;
    --waiting_;
    ++answered_;
    changed_.notify_all();
    if (fail_) throw vandelor::platform::ConsoleHostError("tmux did not answer in time");
    return "text " + std::to_string(answered_) + " of " + id;
  }
  void Open() {
    Set([this] { open_ = true; });
  }
  void ReleaseOne() {
    Set([this] { ++released_; });
  }
  void FailFromNowOn(bool fail = true) {
    Set([this, fail] { fail_ = fail; });
  }
  void WaitUntilWaiting() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [this] { return waiting_ > 0; }))
      ADD_FAILURE() << "no capture reached the console host within 10 s";
  }
  void WaitUntilIdle() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [this] { return waiting_ == 0 && released_ == 0; }))
      ADD_FAILURE() << "the captures under way did not answer within 10 s";
  }

 private:
  template <typename F>
  void Set(F change) {
    const std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool fail_ = false;
  int released_ = 0;
  int waiting_ = 0;
  int answered_ = 0;
};

// Generous: these only need the capture to have been given a chance to answer.
constexpr auto kPatience = 2000ms;

// Asks until the capture under way has come back; each call waits only the short patience.
std::optional<std::string> CaptureOnceBack(BackgroundCapture& capture, const std::string& id) {
  for (int i = 0; i < 5000; ++i) {
    if (auto text = capture.Capture(id)) return text;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

TEST(BackgroundCapture, AQuickAnswerComesBackFromTheSameCall) {
  GatedHost host;
  host.Open();
  BackgroundCapture capture(host, kPatience);
  EXPECT_EQ(capture.Capture("@1"), "text 1 of @1");
  EXPECT_EQ(capture.Capture("@1"), "text 2 of @1");
}

TEST(BackgroundCapture, ASlowAnswerLeavesThePaneAloneAndComesWithTheNextCall) {
  GatedHost host;
  BackgroundCapture capture(host, 1ms);
  // The server does not answer: the call comes back with nothing instead of waiting for it.
  EXPECT_EQ(capture.Capture("@1"), std::nullopt);
  host.WaitUntilWaiting();
  EXPECT_EQ(capture.Capture("@1"), std::nullopt) << "still waiting; no second capture started";
  host.ReleaseOne();
  host.WaitUntilIdle();
  // The late text is taken, and the next capture is already under way.
  EXPECT_EQ(CaptureOnceBack(capture, "@1"), "text 1 of @1");
  host.WaitUntilWaiting();
  host.Open();
}

TEST(BackgroundCapture, AFailedCaptureIsReportedByTheNextCall) {
  GatedHost host;
  BackgroundCapture capture(host, 1ms);
  EXPECT_EQ(capture.Capture("@1"), std::nullopt);
  host.FailFromNowOn();
  host.Open();
  host.WaitUntilIdle();
  EXPECT_THROW(CaptureOnceBack(capture, "@1"), vandelor::platform::ConsoleHostError);
}

TEST(BackgroundCapture, ALeftOverCaptureOfAnotherWindowIsNotShown) {
  GatedHost host;
  BackgroundCapture capture(host, kPatience);
  EXPECT_EQ(capture.Capture("@1"), std::nullopt);  // waits its whole patience: the gate is shut
  host.Open();
  host.WaitUntilIdle();
  EXPECT_EQ(capture.Capture("@2"), "text 2 of @2");
}

// A new console server numbers its windows from @0 again, so a capture of the previous run's
// window that comes back late must not pass for the new one's, whether it brings text or an error.
TEST(BackgroundCapture, ACaptureFromBeforeAStartOrCloseIsDroppedUnread) {
  struct Case {
    const char* name;
    bool stale_fails;
    bool by_start;  // otherwise by Close
  };
  for (const Case& c :
       {Case{"text, then Start", false, true}, Case{"error, then Start", true, true},
        Case{"text, then Close", false, false}, Case{"error, then Close", true, false}}) {
    SCOPED_TRACE(c.name);
    GatedHost host;
    BackgroundCapture capture(host, 1ms);
    EXPECT_EQ(capture.Capture("@0"), std::nullopt);
    host.WaitUntilWaiting();
    if (c.by_start)
      capture.Start("/opt/v/vandelor", "/opt/v/");
    else
      capture.Close("@0");
    EXPECT_EQ(capture.Capture("@0"), std::nullopt) << "the old capture is still under way";
    host.FailFromNowOn(c.stale_fails);
    host.ReleaseOne();
    host.WaitUntilIdle();
    host.FailFromNowOn(false);
    host.Open();
    EXPECT_EQ(CaptureOnceBack(capture, "@0"), "text 2 of @0");
  }
}

TEST(BackgroundCapture, TheOtherCallsGoStraightToTheHost) {
  GatedHost host;
  host.window_on_start = vandelor::platform::ConsoleWindow{"@3", "/opt/v/vandelor", 7};
  BackgroundCapture capture(host);
  EXPECT_TRUE(capture.Start("/opt/v/vandelor", "/opt/v/").ok());
  ASSERT_EQ(capture.Windows().size(), 1u);
  capture.Close("@3");
  EXPECT_TRUE(capture.Windows().empty());
  EXPECT_EQ(host.closed, std::vector<std::string>{"@3"});
}

}  // namespace

// One flush answers every durable write that joined before it began; those that join while it
// runs get the next one.
#include "iscsi/io/flush_group.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace vandelor::iscsi::io {
namespace {

// Holds every flush until the test ends it; nothing else is asked of it.
class HeldFlushes final : public IoEngine {
 public:
  const char* Name() const override { return "held"; }
  void Read(int, std::span<std::uint8_t>, std::uint64_t, IoCallback& done) override {
    done.IoDone(EINVAL);
  }
  void Write(int, std::span<const std::uint8_t>, std::uint64_t, bool, IoCallback& done) override {
    done.IoDone(EINVAL);
  }
  void Sync(int, IoCallback& done) override {
    const std::lock_guard lock(mutex_);
    held_.push_back(&done);
  }
  std::size_t held() {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Ends the oldest flush held.
  void End(int error) {
    IoCallback* done = nullptr;
    {
      const std::lock_guard lock(mutex_);
      ASSERT_FALSE(held_.empty());
      done = held_.front();
      held_.erase(held_.begin());
    }
    done->IoDone(error);
  }

 private:
  std::mutex mutex_;
  std::vector<IoCallback*> held_;
};

struct Heard final : IoCallback {
  void IoDone(int error) override {
    ++times;
    result = error;
  }
  int times = 0;
  int result = -1;
};

TEST(FlushGroup, ThoseWhoJoinDuringAFlushShareTheNextOne) {
  HeldFlushes engine;
  FlushGroup group(engine, 3);
  Heard first, second, third, late;
  group.Join(first);
  EXPECT_EQ(engine.held(), 1u);
  // Their writes may have reached the page cache after the running flush began.
  group.Join(second);
  group.Join(third);
  EXPECT_EQ(engine.held(), 1u);
  EXPECT_EQ(second.times, 0);

  engine.End(0);
  EXPECT_EQ(first.times, 1);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(second.times, 0) << "answered by a flush that began before it joined";
  ASSERT_EQ(engine.held(), 1u);

  group.Join(late);
  engine.End(0);
  EXPECT_EQ(second.times, 1);
  EXPECT_EQ(third.times, 1);
  EXPECT_EQ(late.times, 0);
  engine.End(0);
  EXPECT_EQ(late.times, 1);
  EXPECT_EQ(engine.held(), 0u);
}

TEST(FlushGroup, AFailedFlushFailsEveryoneItAnswersAndTheNextStartsAfresh) {
  HeldFlushes engine;
  FlushGroup group(engine, 3);
  Heard a, b, c;
  group.Join(a);
  group.Join(b);
  engine.End(0);
  engine.End(EIO);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(b.result, EIO);
  EXPECT_EQ(engine.held(), 0u);
  group.Join(c);
  ASSERT_EQ(engine.held(), 1u);
  engine.End(0);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(a.times + b.times + c.times, 3);
}

}  // namespace
}  // namespace vandelor::iscsi::io

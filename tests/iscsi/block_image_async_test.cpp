// The file image's asynchronous reads, writes and flushes: what the page cache holds is read on
// the caller's thread, everything else goes to the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "iscsi/io/io_engine.h"
#include "iscsi/scsi/block_image.h"
#include "scsi_disk_fixture.h"
#include "tests/bounded_wait.h"

namespace vandelor::iscsi::scsi {
namespace {

using namespace std::chrono_literals;
using testing::TempImage;

class Completion final : public io::IoCallback {
 public:
  void IoDone(int error) override {
    ++calls_;
    result_.set_value(error);
  }
  int Wait() { return vandelor::testing::GetWithin(future_, 10s, "the operation"); }
  int calls() const { return calls_; }

 private:
  std::promise<int> result_;
  std::future<int> future_ = result_.get_future();
  std::atomic<int> calls_ = 0;
};

// Notes what the image asks of the engine and passes it on to a real one.
class RecordingEngine final : public io::IoEngine {
 public:
  struct Call {
    char kind;  // 'r', 'w' or 's'
    std::uint64_t offset;
    std::size_t length;
    bool durable;
  };

  const char* Name() const override { return "recording"; }
  void Read(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
            io::IoCallback& done) override {
    Record({'r', offset, buffer.size(), false});
    real_->Read(fd, buffer, offset, done);
  }
  void Write(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
             io::IoCallback& done) override {
    Record({'w', offset, buffer.size(), durable});
    real_->Write(fd, buffer, offset, durable, done);
  }
  void Sync(int fd, io::IoCallback& done) override {
    Record({'s', 0, 0, false});
    real_->Sync(fd, done);
  }

  // Read once the operations have ended: a flush may be asked for on the engine's thread.
  std::vector<Call> calls;

 private:
  void Record(const Call& call) {
    const std::lock_guard lock(mutex_);
    calls.push_back(call);
  }
  std::mutex mutex_;
  std::unique_ptr<io::IoEngine> real_ = io::MakeIoEngine();
};

class BlockImageAsync : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSize = 1 << 20;
  TempImage file_{kSize};
  RecordingEngine engine_;
  std::unique_ptr<BlockImage> image_ = OpenBlockImage(file_.path(), engine_);
};

TEST_F(BlockImageAsync, ACachedReadCompletesBeforeReadAsyncReturns) {
  file_.Fill(8192, 4096, 0x77);  // just written: in the page cache
  std::vector<std::uint8_t> buffer(4096);
  Completion done;
  image_->ReadAsync(buffer, 8192, done);
  EXPECT_EQ(done.calls(), 1);
  EXPECT_EQ(done.Wait(), 0);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(4096, 0x77));
  EXPECT_TRUE(engine_.calls.empty());
}

// The cached part is copied at once; the engine is asked only for the rest, and finds the end.
TEST_F(BlockImageAsync, AReadAcrossTheEndHandsTheRestToTheEngine) {
  file_.Fill(kSize - 4096, 4096, 0x11);
  std::vector<std::uint8_t> buffer(8192);
  Completion done;
  image_->ReadAsync(buffer, kSize - 4096, done);
  EXPECT_EQ(done.Wait(), EIO);
  ASSERT_EQ(engine_.calls.size(), 1u);
  EXPECT_EQ(engine_.calls[0].kind, 'r');
  EXPECT_EQ(engine_.calls[0].offset, kSize);
  EXPECT_EQ(engine_.calls[0].length, 4096u);
}

TEST_F(BlockImageAsync, WritesAndFlushesGoThroughTheEngine) {
  const std::vector<std::uint8_t> plain(4096, 0x21);
  const std::vector<std::uint8_t> durable(512, 0x42);
  Completion first;
  Completion second;
  Completion flush;
  image_->WriteAsync(plain, 0, false, first);
  image_->WriteAsync(durable, 65536, true, second);
  image_->SyncAsync(flush);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(flush.Wait(), 0);
  // The durable write is a plain write and a flush begun after it; the flush asked for later
  // waits for a flush of its own or shares that one.
  ASSERT_GE(engine_.calls.size(), 3u);
  EXPECT_EQ(engine_.calls[0].kind, 'w');
  EXPECT_FALSE(engine_.calls[0].durable);
  for (const auto& call : engine_.calls) EXPECT_FALSE(call.durable);
  const auto write = std::find_if(engine_.calls.begin(), engine_.calls.end(),
                                  [](const auto& c) { return c.kind == 'w' && c.offset == 65536; });
  ASSERT_NE(write, engine_.calls.end());
  EXPECT_NE(std::find_if(write, engine_.calls.end(), [](const auto& c) { return c.kind == 's'; }),
            engine_.calls.end());
  EXPECT_EQ(file_.ReadBack(0, 4096), plain);
  EXPECT_EQ(file_.ReadBack(65536, 512), durable);
  // The waiting forms see the same file.
  std::vector<std::uint8_t> back(512);
  EXPECT_EQ(image_->ReadAt(back, 65536), 0);
  EXPECT_EQ(back, durable);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi

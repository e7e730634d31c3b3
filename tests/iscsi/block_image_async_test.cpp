// The file image's asynchronous reads, writes and flushes: what the page cache holds is read on
// the caller's thread, everything else goes to the engine.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

  // Whether the file system under the test's files reads without blocking (RWF_NOWAIT);
  // tmpfs does not, and then every read goes to the engine.
  bool NowaitReads() const {
    const int fd = ::open(file_.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::uint8_t byte = 0;
    iovec one{&byte, 1};
    const bool yes = ::preadv2(fd, &one, 1, 0, RWF_NOWAIT) >= 0 || errno != EOPNOTSUPP;
    ::close(fd);
    return yes;
  }
};

TEST_F(BlockImageAsync, ACachedReadCompletesBeforeReadAsyncReturns) {
  file_.Fill(8192, 4096, 0x77);  // just written: in the page cache
  std::vector<std::uint8_t> buffer(4096);
  Completion done;
  if (!NowaitReads()) GTEST_SKIP() << "the test's file system has no non-blocking reads";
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
  // Without non-blocking reads the engine is asked for all of it.
  const std::uint64_t cached = NowaitReads() ? 4096 : 0;
  EXPECT_EQ(engine_.calls[0].offset, kSize - 4096 + cached);
  EXPECT_EQ(engine_.calls[0].length, 8192 - cached);
}

// Whole pages are copied into the page cache at once; part of a page may need the rest read
// from the disk first, so it goes to the engine. A durable write of either kind is followed by
// a flush that begins after it.
TEST_F(BlockImageAsync, WholePagesAreWrittenAtOnceAndDurableWritesWaitForAFlush) {
  const std::vector<std::uint8_t> page(8192, 0x21);
  const std::vector<std::uint8_t> sector(512, 0x42);
  const std::vector<std::uint8_t> durable_page(4096, 0x63);
  Completion whole, part, durable_part, durable_whole, flush;
  image_->WriteAsync(page, 0, false, whole);
  EXPECT_EQ(whole.calls(), 1) << "a whole-page write waited for the engine";
  image_->WriteAsync(sector, 65536 + 512, false, part);
  image_->WriteAsync(sector, 131072, true, durable_part);
  image_->WriteAsync(durable_page, 196608, true, durable_whole);
  image_->SyncAsync(flush);
  for (Completion* c : {&whole, &part, &durable_part, &durable_whole, &flush}) {
    EXPECT_EQ(c->Wait(), 0);
  }
  const auto& calls = engine_.calls;
  const auto at = [&](char kind, std::uint64_t offset) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const auto& c) { return c.kind == kind && c.offset == offset; });
  };
  EXPECT_EQ(at('w', 0), calls.end());
  EXPECT_EQ(at('w', 196608), calls.end());
  ASSERT_NE(at('w', 65536 + 512), calls.end());
  const auto durable_write = at('w', 131072);
  ASSERT_NE(durable_write, calls.end());
  // Durable writes are plain writes made durable by the flush, never RWF_DSYNC one by one.
  for (const auto& call : calls) EXPECT_FALSE(call.durable);
  EXPECT_NE(std::find_if(durable_write, calls.end(), [](const auto& c) { return c.kind == 's'; }),
            calls.end());
  EXPECT_EQ(file_.ReadBack(0, 8192), page);
  EXPECT_EQ(file_.ReadBack(65536 + 512, 512), sector);
  EXPECT_EQ(file_.ReadBack(131072, 512), sector);
  EXPECT_EQ(file_.ReadBack(196608, 4096), durable_page);
  // The waiting forms see the same file.
  std::vector<std::uint8_t> back(512);
  EXPECT_EQ(image_->ReadAt(back, 131072), 0);
  EXPECT_EQ(back, sector);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi

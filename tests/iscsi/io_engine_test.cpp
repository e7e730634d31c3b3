// The asynchronous I/O engines over real files: io_uring, and the pool of threads that takes its
// place where the kernel refuses io_uring (refused here for real, by a seccomp filter).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/io/io_engine.h"
#include "scsi_disk_fixture.h"
#include "tests/bounded_wait.h"

namespace vandelor::iscsi::io {
namespace {

using namespace std::chrono_literals;
using scsi::testing::TempImage;
using vandelor::testing::GetWithin;
using vandelor::testing::WaitUntil;

// One operation's answer, to be waited for.
class Completion final : public IoCallback {
 public:
  void IoDone(int error) override {
    ++calls_;
    result_.set_value(error);
  }
  int Wait(const char* what) { return GetWithin(future_, 10s, what); }
  int calls() const { return calls_; }

 private:
  std::promise<int> result_;
  std::future<int> future_ = result_.get_future();
  std::atomic<int> calls_ = 0;
};

// Many operations' answers: how many came, and how many of them failed.
class Tally final : public IoCallback {
 public:
  void IoDone(int error) override {
    if (error != 0) failures_.fetch_add(1);
    heard_.fetch_add(1);
  }
  bool WaitFor(int count) {
    return WaitUntil([&] { return heard_.load() >= count; }, 10s);
  }
  int heard() const { return heard_.load(); }
  int failures() const { return failures_.load(); }

 private:
  std::atomic<int> heard_ = 0;
  std::atomic<int> failures_ = 0;
};

std::uint8_t PatternByte(std::size_t chunk, std::size_t i) {
  return static_cast<std::uint8_t>(chunk * 31 + i * 7 + 1);
}

class File {
 public:
  File(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::unique_ptr<IoEngine> MakeEngine(const std::string& kind) {
  if (kind == "threads") return MakeThreadEngine();
  int error = 0;
  return MakeUringEngine(error);
}

class IoEngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    engine_ = MakeEngine(GetParam());
    if (!engine_) GTEST_SKIP() << "the kernel refuses io_uring here";
    ASSERT_EQ(std::string(engine_->Name()), GetParam());
  }

  std::unique_ptr<IoEngine> engine_;
};

// More operations than io_uring's queues hold, from several threads at once that end before
// their writes do (the kernel cancels a thread's pending io_uring work when it exits): the
// excess waits for room, and every write lands where it was aimed.
TEST_P(IoEngineTest, ManyWritesAndReadsInFlightLandRight) {
  constexpr std::size_t kChunks = 600;
  constexpr std::size_t kChunk = 8192;
  TempImage image(kChunks * kChunk);
  File file(image.path(), O_RDWR);
  std::vector<std::vector<std::uint8_t>> written(kChunks, std::vector<std::uint8_t>(kChunk));
  for (std::size_t c = 0; c < kChunks; ++c) {
    for (std::size_t i = 0; i < kChunk; ++i) written[c][i] = PatternByte(c, i);
  }

  Tally writes;
  std::vector<std::thread> submitters;
  for (std::size_t t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (std::size_t c = t; c < kChunks; c += 4) {
        engine_->Write(file.fd(), written[c], c * kChunk, /*durable=*/c % 3 == 0, writes);
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  ASSERT_TRUE(writes.WaitFor(kChunks)) << writes.heard() << " of " << kChunks << " writes";
  EXPECT_EQ(writes.failures(), 0);

  std::vector<std::vector<std::uint8_t>> read(kChunks, std::vector<std::uint8_t>(kChunk));
  Tally reads;
  for (std::size_t c = 0; c < kChunks; ++c) engine_->Read(file.fd(), read[c], c * kChunk, reads);
  ASSERT_TRUE(reads.WaitFor(kChunks)) << reads.heard() << " of " << kChunks << " reads";
  EXPECT_EQ(reads.failures(), 0);
  for (std::size_t c = 0; c < kChunks; ++c) ASSERT_EQ(read[c], written[c]) << "chunk " << c;
  EXPECT_EQ(image.ReadBack(0, kChunk), written[0]);
}

TEST_P(IoEngineTest, CarriesTheSystemsErrors) {
  constexpr std::uint64_t kSize = 65536;
  TempImage image(kSize);
  File read_write(image.path(), O_RDWR);
  File read_only(image.path(), O_RDONLY);
  std::vector<std::uint8_t> buffer(4096, 0xA5);
  struct Case {
    const char* what;
    int fd;
    std::uint64_t offset;
    bool write;
    int error;
  };
  const Case cases[] = {
      {"a read wholly past the end", read_write.fd(), kSize, false, EIO},
      // The first piece comes back short; the rest meets the end.
      {"a read across the end", read_write.fd(), kSize - 1024, false, EIO},
      {"a write to a descriptor opened for reading", read_only.fd(), 0, true, EBADF},
      {"a read of a closed descriptor", -1, 0, false, EBADF},
  };
  for (const Case& c : cases) {
    Completion done;
    if (c.write) {
      engine_->Write(c.fd, buffer, c.offset, false, done);
    } else {
      engine_->Read(c.fd, buffer, c.offset, done);
    }
    EXPECT_EQ(done.Wait(c.what), c.error) << c.what;
  }
  Completion sync;
  engine_->Sync(-1, sync);
  EXPECT_EQ(sync.Wait("a flush of a closed descriptor"), EBADF);
  Completion durable;
  engine_->Write(read_write.fd(), buffer, 0, /*durable=*/true, durable);
  EXPECT_EQ(durable.Wait("a durable write"), 0);
  Completion flush;
  engine_->Sync(read_write.fd(), flush);
  EXPECT_EQ(flush.Wait("a flush"), 0);
  EXPECT_EQ(image.ReadBack(0, buffer.size()), buffer);
}

TEST_P(IoEngineTest, AnEmptyTransferCompletesAtOnce) {
  TempImage image(4096);
  File file(image.path(), O_RDWR);
  Completion read;
  Completion write;
  engine_->Read(file.fd(), {}, 1 << 20, read);
  engine_->Write(file.fd(), {}, 1 << 20, true, write);
  EXPECT_EQ(read.calls(), 1);
  EXPECT_EQ(write.calls(), 1);
}

// Each completion starts the next operation from the engine's own thread: a write of a chunk,
// then its read, chunk after chunk. The engine is ended while the chain still runs; its end
// waits for the operations the callbacks keep starting.
class Chain final : public IoCallback {
 public:
  Chain(IoEngine& engine, int fd, std::size_t links) : engine_(engine), fd_(fd), links_(links) {}

  void Start() { Next(); }
  void IoDone(int error) override {
    if (error != 0) ++failures_;
    if (step_ % 2 == 0 && in_ != out_) ++mismatches_;  // a read has come back
    Next();
  }
  std::size_t steps() const { return step_; }
  int failures() const { return failures_; }
  int mismatches() const { return mismatches_; }

 private:
  void Next() {
    if (step_ == 2 * links_) return;
    const std::size_t link = step_ / 2;
    const std::uint64_t offset = (link % 16) * out_.size();
    if (step_++ % 2 == 0) {
      out_.fill(static_cast<std::uint8_t>(link + 1));
      engine_.Write(fd_, out_, offset, link % 5 == 0, *this);
    } else {
      in_.fill(0);
      engine_.Read(fd_, in_, offset, *this);
    }
  }

  IoEngine& engine_;
  const int fd_;
  const std::size_t links_;
  std::array<std::uint8_t, 512> out_{};
  std::array<std::uint8_t, 512> in_{};
  std::size_t step_ = 0;
  int failures_ = 0;
  int mismatches_ = 0;
};

TEST_P(IoEngineTest, CallbacksStartMoreAndTheEngineEndsOnlyAfterThem) {
  TempImage image(16 * 512);
  File file(image.path(), O_RDWR);
  Chain chain(*engine_, file.fd(), 200);
  chain.Start();
  engine_.reset();
  EXPECT_EQ(chain.steps(), 400u);
  EXPECT_EQ(chain.failures(), 0);
  EXPECT_EQ(chain.mismatches(), 0);
}

TEST_P(IoEngineTest, TheEnginesEndWaitsForWhatIsInFlight) {
  TempImage image(256 * 4096);
  File file(image.path(), O_RDWR);
  std::vector<std::uint8_t> block(4096, 0x5A);
  Tally writes;
  for (std::uint64_t b = 0; b < 256; ++b) {
    engine_->Write(file.fd(), block, b * block.size(), true, writes);
  }
  engine_.reset();
  EXPECT_EQ(writes.heard(), 256);
  EXPECT_EQ(writes.failures(), 0);
  EXPECT_EQ(image.ReadBack(255 * 4096, 4096), block);
}

INSTANTIATE_TEST_SUITE_P(Engines, IoEngineTest, ::testing::Values("io_uring", "threads"),
                         [](const auto& param_info) {
                           return param_info.param == "io_uring" ? std::string("Uring")
                                                                 : std::string("Threads");
                         });

// Makes io_uring_setup fail with `error` in this process from now on, as a container's seccomp
// profile or a memory limit would; every other system call is let through.
void RefuseIoUring(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::fprintf(stderr, "cannot install the seccomp filter: %s\n", std::strerror(errno));
    std::_Exit(3);
  }
}

// Run in a child of its own (the filter cannot be taken back): exits 0 when the engine fell
// back to the threads and did a round trip through a file there.
[[noreturn]] void FallBackAndWork(int error) {
  RefuseIoUring(error);
  int refused = 0;
  if (MakeUringEngine(refused) != nullptr || refused != error) {
    std::fprintf(stderr, "io_uring was not refused as asked: %d\n", refused);
    std::_Exit(4);
  }
  std::unique_ptr<IoEngine> engine = MakeIoEngine();
  if (std::strcmp(engine->Name(), "threads") != 0) std::_Exit(5);
  TempImage image(8192);
  File file(image.path(), O_RDWR);
  std::vector<std::uint8_t> out(8192, 0x3C);
  std::vector<std::uint8_t> in(8192);
  Completion write;
  engine->Write(file.fd(), out, 0, true, write);
  Completion read;
  if (write.Wait("the write") == 0) engine->Read(file.fd(), in, 0, read);
  if (read.Wait("the read") != 0 || in != out) std::_Exit(6);
  std::fprintf(stderr, "fell back to %s\n", engine->Name());
  std::_Exit(0);
}

class RefusedUring : public ::testing::TestWithParam<int> {};

TEST_P(RefusedUring, TheEngineFallsBackToThreads) {
  // The child is this program again, run for this test alone: no thread of the parent's is
  // copied into it half-way through something.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FallBackAndWork(GetParam()), ::testing::ExitedWithCode(0), "fell back to threads");
}

// As sysctl kernel.io_uring_disabled, a seccomp profile, and RLIMIT_MEMLOCK refuse it.
INSTANTIATE_TEST_SUITE_P(Refusals, RefusedUring, ::testing::Values(EPERM, ENOSYS, ENOMEM),
                         [](const auto& param_info) {
                           return std::string(param_info.param == EPERM    ? "Eperm"
                                              : param_info.param == ENOSYS ? "Enosys"
                                                                           : "Enomem");
                         });

}  // namespace
}  // namespace vandelor::iscsi::io

// RBD images against a real one-node Ceph cluster that scripts/ceph-test-cluster starts in a
// temporary directory for this program and stops at its end. What the image writes is read
// back through the rbd tool, a second client, so the test sees what any other host would.
#include "iscsi/scsi/rbd_image.h"

#include <gtest/gtest.h>

#include "tests/iscsi/rbd/ceph_cluster.h"
#include "tests/iscsi/rbd/completions.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vandelor::iscsi::scsi {
namespace {

using testing::CephCluster;
using testing::Completions;
using testing::Shell;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return bytes;
}

class RbdImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CephCluster::start_error.empty())
      FAIL() << "the Ceph test cluster did not start:\n" << CephCluster::start_error;
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pool_image_ = "rbd/" + name_;
    Rbd("create --size 64M --object-size 1M " + pool_image_);
    image_ = OpenRbdImage(pool_image_);
  }
  void TearDown() override {
    if (!CephCluster::start_error.empty()) return;
    image_.reset();
    Shell("rbd rm --no-progress " + pool_image_);
  }

  // Runs the rbd tool, failing the test when it fails.
  std::string Rbd(const std::string& arguments) {
    auto result = Shell("rbd " + arguments);
    EXPECT_EQ(result.status, 0) << "rbd " << arguments << ":\n" << result.output;
    return result.output;
  }
  // The image's bytes as another client reads them.
  std::vector<std::uint8_t> Exported(std::uint64_t offset, std::size_t length) {
    std::string file = ::testing::TempDir() + name_ + ".exported";
    std::filesystem::remove(file);
    Rbd("export --no-progress " + pool_image_ + " " + file);
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(length));
    std::filesystem::remove(file);
    return bytes;
  }
  std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_EQ(image_->ReadAt(bytes, offset), 0);
    return bytes;
  }

  std::string name_;
  std::string pool_image_;
  std::unique_ptr<BlockImage> image_;
};

TEST_F(RbdImageTest, WritesReachTheClusterAndReadBack) {
  // Across an object boundary, so that one write lands in two RADOS objects.
  const std::uint64_t across = kMiB - 3000;
  auto first = Pattern(10000, 1);
  auto second = Pattern(4096, 2);
  ASSERT_EQ(image_->WriteAt(first, across), 0);
  Completions durable;
  image_->WriteAsync(second, 5 * kMiB, true, durable);
  EXPECT_EQ(durable.Await(1), std::vector<int>{0});
  ASSERT_EQ(image_->Sync(), 0);
  Completions flushed;
  image_->SyncAsync(flushed);
  EXPECT_EQ(flushed.Await(1), std::vector<int>{0});

  EXPECT_EQ(Exported(across, first.size()), first);
  EXPECT_EQ(Exported(5 * kMiB, second.size()), second);
  EXPECT_EQ(Read(across, first.size()), first);
  EXPECT_EQ(Read(5 * kMiB, second.size()), second);
  // Never written: zeros, as a sparse file reads.
  EXPECT_EQ(Read(40 * kMiB, 512), std::vector<std::uint8_t>(512, 0));
}

TEST_F(RbdImageTest, ManyOperationsInFlightAllComplete) {
  constexpr std::size_t kWrites = 512;
  constexpr std::size_t kBlock = 4096;
  // Every write's buffer lives until the end, as the interface asks.
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::size_t i = 0; i < kWrites; ++i) blocks.push_back(Pattern(kBlock, unsigned(i)));
  Completions written;
  // Spread over 16 objects, some of them durable, none waited for until all are started.
  for (std::size_t i = 0; i < kWrites; ++i)
    image_->WriteAsync(blocks[i], i * 8 * kBlock + 512, i % 7 == 0, written);
  EXPECT_EQ(written.Await(kWrites), std::vector<int>(kWrites, 0));

  std::vector<std::vector<std::uint8_t>> read(kWrites, std::vector<std::uint8_t>(kBlock));
  Completions reads;
  for (std::size_t i = 0; i < kWrites; ++i) image_->ReadAsync(read[i], i * 8 * kBlock + 512, reads);
  EXPECT_EQ(reads.Await(kWrites), std::vector<int>(kWrites, 0));
  for (std::size_t i = 0; i < kWrites; ++i) EXPECT_EQ(read[i], blocks[i]) << "block " << i;
  EXPECT_EQ(Exported(511 * 8 * kBlock + 512, kBlock), blocks[511]);
}

TEST_F(RbdImageTest, DeallocatedRangesReadBackAsZeros) {
  ASSERT_EQ(image_->WriteAt(std::vector<std::uint8_t>(4 * kMiB, 0xAB), 0), 0);
  struct Range {
    std::uint64_t offset, length;
  };
  // Inside one object off every alignment, across an object boundary, one whole object.
  const std::vector<Range> ranges{{1000, 5000}, {kMiB - 4096, 8192}, {2 * kMiB, kMiB}};
  for (auto [offset, length] : ranges) ASSERT_EQ(image_->Deallocate(offset, length), 0);

  std::vector<std::uint8_t> expected(4 * kMiB, 0xAB);
  for (auto [offset, length] : ranges)
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(offset), length, 0);
  EXPECT_TRUE(Read(0, 4 * kMiB) == expected);
  EXPECT_TRUE(Exported(0, 4 * kMiB) == expected);
  // The whole object is gone from the cluster, not merely zeroed.
  std::string diff = Rbd("diff --format json " + pool_image_);
  EXPECT_EQ(diff.find("\"offset\":" + std::to_string(2 * kMiB)), std::string::npos) << diff;
  EXPECT_NE(diff.find("\"offset\":" + std::to_string(3 * kMiB)), std::string::npos) << diff;
}

TEST_F(RbdImageTest, SizeFollowsAResizeByAnotherClient) {
  EXPECT_EQ(image_->SizeBytes(), 64 * kMiB);
  Rbd("resize --no-progress --size 96M " + pool_image_);
  EXPECT_EQ(image_->RefreshSize(), 96 * kMiB);
  EXPECT_EQ(image_->SizeBytes(), 96 * kMiB);
  EXPECT_EQ(image_->WriteAt(Pattern(512, 3), 95 * kMiB), 0);

  Rbd("resize --no-progress --allow-shrink --size 32M " + pool_image_);
  EXPECT_EQ(image_->RefreshSize(), 32 * kMiB);
  EXPECT_NE(image_->WriteAt(Pattern(512, 4), 40 * kMiB), 0);
}

TEST_F(RbdImageTest, IdentityHoldsTheImageIdAndTheUnitIsTheObjectSize) {
  std::string info = Rbd("info --format json " + pool_image_);
  auto at = info.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << info;
  at += 6;
  std::string id = info.substr(at, info.find('"', at) - at);
  EXPECT_EQ(image_->Identity(), "rbd:" + pool_image_ + "#" + id);
  EXPECT_EQ(image_->AllocationUnit(), kMiB);
  bool allocated = false;
  std::uint64_t end = 0;
  EXPECT_FALSE(image_->Extent(0, kMiB, allocated, end));
}

TEST_F(RbdImageTest, OpeningSaysWhichImageAndWhatIsWrong) {
  struct Case {
    std::string pool_image, says;
  };
  const std::vector<Case> cases{
      {"nosuchpool/image", "no pool nosuchpool"},
      {"rbd/nosuchimage", "no image nosuchimage in pool rbd"},
      {"rbd", "not of the form"},
      {"/image", "not of the form"},
      {"rbd/", "not of the form"},
      {"rbd/a/b", "not of the form"},
  };
  for (const auto& c : cases) {
    try {
      OpenRbdImage(c.pool_image);
      ADD_FAILURE() << c.pool_image << " opened";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("rbd:" + c.pool_image + " "), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

// Sets an environment variable for one test, and puts back what it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(RbdImageTest, TheClientComesFromCephArgs) {
  // librados reads CEPH_ARGS once a process, so no other test here sets it.
  ScopedEnv args("CEPH_ARGS", "--id nosuchuser");
  try {
    OpenRbdImage(pool_image_);
    ADD_FAILURE() << "opened as a client the cluster does not know";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("as client.nosuchuser"), std::string::npos) << e.what();
  }
}

// A watcher's address in `rbd status --format json`: the client to fence off.
std::string WatcherAddress(const std::string& status) {
  auto at = status.find("\"address\":\"");
  if (at == std::string::npos) return "";
  at += 11;
  return status.substr(at, status.find('"', at) - at);
}

TEST_F(RbdImageTest, AFencedClientHearsItWasShutOutNotEio) {
  ASSERT_EQ(image_->WriteAt(Pattern(4096, 5), 0), 0);
  std::string address = WatcherAddress(Rbd("status --format json " + pool_image_));
  ASSERT_FALSE(address.empty());
  ASSERT_EQ(Shell("ceph osd blocklist add " + address).status, 0);

  // The OSD learns of the fence from its next map: a write may still pass until then, and
  // none after it may pass or fail as a medium error.
  auto block = Pattern(4096, 6);
  std::vector<int> result;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Completions written;
    image_->WriteAsync(block, kMiB, false, written);
    result = written.Await(1);
    if (result != std::vector<int>{0}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(result, std::vector<int>{ESHUTDOWN});
  Shell("ceph osd blocklist rm " + address);
}

TEST_F(RbdImageTest, AnOperationThatOutlivesItsTimeoutHearsEtimedout) {
  // The cluster's config with a client-side timeout, as an administrator would set one.
  std::string conf = ::testing::TempDir() + name_ + ".conf";
  {
    std::ifstream cluster_conf(std::getenv("CEPH_CONF"));
    std::ofstream out(conf);
    out << cluster_conf.rdbuf() << "\n[client]\nrados osd op timeout = 3\n";
  }
  ScopedEnv env("CEPH_CONF", conf);
  auto image = OpenRbdImage(pool_image_);
  // The write that takes the image's exclusive lock, before the cluster stops answering.
  ASSERT_EQ(image->WriteAt(Pattern(4096, 7), 0), 0);
  ASSERT_EQ(Shell("ceph osd pause").status, 0);
  auto block = Pattern(4096, 8);
  Completions written;
  image->WriteAsync(block, kMiB, false, written);
  auto errors = written.Await(1);
  Shell("ceph osd unpause");
  EXPECT_EQ(errors, std::vector<int>{ETIMEDOUT});
}

TEST(CephClientFromArgs, ReadsTheClientAndClusterAsTheCephToolsDo) {
  struct Case {
    const char* args;
    const char* cluster;
    const char* name;
  };
  const std::vector<Case> cases{
      {"", "ceph", "client.admin"},
      {"--id vandelor", "ceph", "client.vandelor"},
      {"--user=vandelor", "ceph", "client.vandelor"},
      {"-i vandelor", "ceph", "client.vandelor"},
      {"--name client.iscsi", "ceph", "client.iscsi"},
      {"-n iscsi", "ceph", "client.iscsi"},
      {"--keyring /k --cluster backup --id x --rbd-cache=true", "backup", "client.x"},
      {"--id", "ceph", "client.admin"},
  };
  for (const auto& c : cases) {
    auto client = CephClientFromArgs(c.args);
    EXPECT_EQ(client.cluster, c.cluster) << c.args;
    EXPECT_EQ(client.name, c.name) << c.args;
  }
}

}  // namespace
}  // namespace vandelor::iscsi::scsi

namespace vandelor::iscsi::scsi::testing {
// A gateway in a process of its own, which rbd_gateways_test.cpp starts and kills.
int GatewayChildMain(const std::string& what);
}  // namespace vandelor::iscsi::scsi::testing

int main(int argc, char** argv) {
  if (const char* child = std::getenv("VANDELOR_RBD_GATEWAY_CHILD"))
    return vandelor::iscsi::scsi::testing::GatewayChildMain(child);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vandelor::iscsi::scsi::testing::CephCluster);
  return RUN_ALL_TESTS();
}

#include "image/image_size.h"

#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vandelor::image::FiguresFromBytes;
using vandelor::image::GetImageFileSize;

namespace {

struct SizingCase {
  std::int64_t bytes;
  std::int64_t size_mib;
  std::int64_t capacity;
};

class Sizing : public testing::TestWithParam<SizingCase> {};

TEST_P(Sizing, DerivesMebibytesAndSectors) {
  const auto f = FiguresFromBytes(GetParam().bytes);
  EXPECT_EQ(f.size_mib, GetParam().size_mib);
  EXPECT_EQ(f.capacity, GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sizing,
    testing::Values(SizingCase{0, 0, 0}, SizingCase{524288, 0, 0}, SizingCase{1048575, 0, 0},
                    SizingCase{1048576, 1, 0}, SizingCase{1048577, 1, 2048},
                    SizingCase{2097151, 1, 2048}, SizingCase{2097152, 2, 4096},
                    SizingCase{4294967296, 4096, 8388608},
                    SizingCase{4294967296 + 1048575, 4096, 8388608},
                    // 2 TiB: beyond both 32-bit sizes and 32-bit sector counts.
                    SizingCase{2199023255552, 2097152, 4294967296}));

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vandelor-image-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using ImageFileSize = TempDir;

TEST_F(ImageFileSize, MeasuresFilesBeyondFourGibibytes) {
  const fs::path image = dir_ / "big.img";
  { std::ofstream(image).put('x'); }
  const std::int64_t bytes = 5 * 1073741824LL + 3;
  fs::resize_file(image, static_cast<std::uintmax_t>(bytes));  // sparse: costs no disk space
  EXPECT_EQ(GetImageFileSize(image.string()), bytes);
}

TEST_F(ImageFileSize, IsZeroWithoutAnEntryOrForAFolder) {
  EXPECT_EQ(GetImageFileSize((dir_ / "missing.img").string()), 0);
  EXPECT_EQ(GetImageFileSize(""), 0);
  EXPECT_EQ(GetImageFileSize(dir_.string()), 0);
}

TEST_F(ImageFileSize, FollowsALinkToTheImage) {
  const fs::path image = dir_ / "disk.img";
  { std::ofstream(image) << std::string(3000, 'a'); }
  fs::create_symlink(image, dir_ / "link.img");
  EXPECT_EQ(GetImageFileSize((dir_ / "link.img").string()), 3000);
}

// The project's CI runs the suite as root with loop devices at hand (CI is set there); a test
// that needs one must not pass there by skipping.
bool MustRunHere() {
  return std::getenv("CI") != nullptr && ::geteuid() == 0;
}

// A disk or partition has length 0 in its directory entry; the image is its whole capacity.
// A loop device over a sparse file stands in for a disk; attaching one needs root.
TEST_F(ImageFileSize, CountsABlockDevicesCapacity) {
  const fs::path backing = dir_ / "disk.raw";
  { std::ofstream(backing).put('x'); }
  const std::int64_t bytes = 6 * 1048576LL + 512;
  fs::resize_file(backing, static_cast<std::uintmax_t>(bytes));

  vandelor::platform::ProgramOutput attached;
  try {
    attached = vandelor::platform::RunProgram({"losetup", "--find", "--show", backing.string()});
  } catch (const std::exception& e) {
    if (MustRunHere()) FAIL() << "losetup: " << e.what();
    GTEST_SKIP() << e.what();
  }
  if (attached.exit_code != 0) {
    if (MustRunHere()) FAIL() << "cannot attach a loop device: " << attached.err;
    GTEST_SKIP() << "cannot attach a loop device: " << attached.err;
  }
  std::string device = attached.out.substr(0, attached.out.find('\n'));

  const std::int64_t measured = GetImageFileSize(device);
  vandelor::platform::RunProgram({"losetup", "--detach", device});
  ASSERT_TRUE(fs::is_block_file(device));
  EXPECT_EQ(measured, bytes);
  EXPECT_EQ(FiguresFromBytes(measured).capacity, 6 * 2048);
}

}  // namespace

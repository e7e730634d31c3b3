// An image that cannot be written is served write-protected: MODE SENSE shows WP, every
// command that changes the medium fails with DATA PROTECT, and reads go on.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

bool MustRunHere() {
  return std::getenv("CI") != nullptr && ::geteuid() == 0;
}

// A loop device over the file, attached read-only: root cannot write it either.
class ReadOnlyLoop {
 public:
  explicit ReadOnlyLoop(const std::string& backing) {
    const std::string command = "timeout -k 5 30 losetup -r -f --show " + backing + " 2>&1";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, p) != nullptr) output_ = line;
      if (::pclose(p) == 0) {
        path_ = output_;
        while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
      }
    }
  }
  ~ReadOnlyLoop() {
    if (!path_.empty())
      std::system(("timeout -k 5 30 losetup -d " + path_ + " 2>/dev/null").c_str());
  }
  ReadOnlyLoop(const ReadOnlyLoop&) = delete;
  ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
  const std::string& path() const { return path_; }
  const std::string& output() const { return output_; }

 private:
  std::string path_;
  std::string output_;
};

std::uint8_t DeviceSpecificParameter(DiskHarness& disk) {
  const auto r = disk.Run(Cdb6(op::kModeSense6, 0x3F << 8, 255), {}, 255);
  EXPECT_EQ(r.status, ScsiStatus::kGood);
  return disk.data_in.size() > 2 ? disk.data_in[2] : 0;
}

void ExpectWriteProtected(const std::string& path, const TempImage& backing) {
  auto lun = OpenDisk({0, path, 2048});
  EXPECT_TRUE(lun->WriteProtected());
  DiskHarness disk(std::move(lun));
  disk.Run({op::kTestUnitReady, 0, 0, 0, 0, 0});  // takes the power-on unit attention
  EXPECT_EQ(DeviceSpecificParameter(disk) & 0x80, 0x80) << "WP bit";

  const auto block = std::vector<std::uint8_t>(512, 0xEE);
  std::vector<std::uint8_t> unmap_list(8 + 16, 0);
  Put16(&unmap_list[2], 16);
  Put64(&unmap_list[8], 4);
  Put32(&unmap_list[16], 1);
  const struct {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> data;
  } writes[] = {
      {"WRITE(10)", Cdb10(op::kWrite10, 4, 1), block},
      {"WRITE(16) with FUA", Cdb16(op::kWrite16, 4, 1, 0x08), block},
      {"WRITE AND VERIFY(10)", Cdb10(op::kWriteVerify10, 4, 1), block},
      {"WRITE SAME(16)", Cdb16(op::kWriteSame16, 4, 8), block},
      {"UNMAP", Cdb10(op::kUnmap, 0, static_cast<std::uint16_t>(unmap_list.size())), unmap_list},
      {"COMPARE AND WRITE", CompareAndWriteCdb(4, 1), std::vector<std::uint8_t>(1024, 0xAB)},
      {"SANITIZE BLOCK ERASE", {op::kSanitize, op::kSaBlockErase, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"SANITIZE OVERWRITE",
       {op::kSanitize, op::kSaOverwrite, 0, 0, 0, 0, 0, 0, 5, 0},
       {0x01, 0, 0, 1, 0xEE}},
  };
  for (const auto& w : writes) {
    const auto r = disk.Run(w.cdb, w.data);
    EXPECT_EQ(r.status, ScsiStatus::kCheckCondition) << w.name;
    EXPECT_EQ(SenseKey(r), sense_key::kDataProtect) << w.name;
    EXPECT_EQ(SenseCode(r), asc::kWriteProtected) << w.name;
  }
  ASSERT_EQ(disk.Run(Cdb10(op::kRead10, 4, 1), {}, 512).status, ScsiStatus::kGood);
  EXPECT_EQ(disk.data_in, std::vector<std::uint8_t>(512, 0x5C)) << "reads go on";
  EXPECT_EQ(backing.ReadBack(4 * 512, 512), std::vector<std::uint8_t>(512, 0x5C));
  EXPECT_EQ(disk.Run({op::kSyncCache10, 0, 0, 0, 0, 0, 0, 0, 0, 0}).status, ScsiStatus::kGood);
}

TEST(WriteProtectedDisk, AReadOnlyBlockDeviceIsServedWriteProtected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  TempImage backing(1 << 20);
  backing.Fill(4 * 512, 512, 0x5C);
  ReadOnlyLoop loop(backing.path());
  if (loop.path().empty()) {
    if (MustRunHere()) FAIL() << "losetup -r: " << loop.output();
    GTEST_SKIP() << "no loop device: " << loop.output();
  }
  ExpectWriteProtected(loop.path(), backing);
}

TEST(WriteProtectedDisk, AFileItsUserMayNotWriteIsServedWriteProtected) {
  // Root writes any file whatever its mode; the loop device above covers root.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  TempImage backing(1 << 20);
  backing.Fill(4 * 512, 512, 0x5C);
  ASSERT_EQ(::chmod(backing.path().c_str(), 0444), 0);
  ExpectWriteProtected(backing.path(), backing);
}

TEST(WriteProtectedDisk, AWritableImageIsNot) {
  TempImage backing(1 << 20);
  auto lun = OpenDisk({0, backing.path(), 2048});
  EXPECT_FALSE(lun->WriteProtected());
  DiskHarness disk(std::move(lun));
  disk.Run({op::kTestUnitReady, 0, 0, 0, 0, 0});
  EXPECT_EQ(DeviceSpecificParameter(disk) & 0x80, 0) << "WP bit";
  EXPECT_EQ(disk.Run(Cdb10(op::kWrite10, 4, 1), std::vector<std::uint8_t>(512, 1)).status,
            ScsiStatus::kGood);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing

// A disk over a real temporary image, and CDB builders, for the SCSI disk tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "iscsi/scsi/block_image.h"
#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"
#include "iscsi/state_folder.h"

namespace vandelor::iscsi::scsi::testing {

// A sparse image file in a private temporary directory, removed with the object.
class TempImage {
 public:
  // mkdtemp makes a private directory, then ftruncate makes a sparse file of the given length in
  // it. Any failure throws.
  explicit TempImage(std::uint64_t bytes, const char* name = "disk.img") {
    char dir[] = "/tmp/vandelor-scsi-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir_ + "/" + name;
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      throw std::runtime_error("cannot create " + path_);
    }
    ::close(fd);
  }
  // The file goes first because rmdir removes only an empty directory.
  ~TempImage() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Copying is disabled so that exactly one object removes the files.
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file directly, bypassing the disk, and records a short read as a failure.
  std::vector<std::uint8_t> ReadBack(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    EXPECT_EQ(n, static_cast<ssize_t>(length));
    return bytes;
  }
  // Writes straight into the file and fsyncs it.
  void Fill(std::uint64_t offset, std::size_t length, std::uint8_t value) const {
    std::vector<std::uint8_t> bytes(length, value);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    ::fsync(fd);
    ::close(fd);
  }
  // On Linux st_blocks counts 512-byte units, so this is the space the file really occupies rather
  // than its length.
  std::uint64_t AllocatedBytes() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  }

 private:
  std::string dir_;
  std::string path_;
};

// A state folder of the target's own in a private temporary directory, removed with the object.
class TempStateFolder {
 public:
  // The state folder is "state" inside a fresh private directory. The destructor removes the whole
  // tree and ignores errors, so it never throws.
  TempStateFolder() {
    char dir[] = "/tmp/vandelor-state-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    folder_ = StateFolder::Open(dir_ + "/state");
  }
  ~TempStateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempStateFolder(const TempStateFolder&) = delete;
  TempStateFolder& operator=(const TempStateFolder&) = delete;

  const std::shared_ptr<const StateFolder>& get() const { return folder_; }
  const StateFolder& operator*() const { return *folder_; }
  const StateFolder* operator->() const { return folder_.get(); }

 private:
  std::string dir_;
  std::shared_ptr<const StateFolder> folder_;
};

// The LBA has 21 bits, and its top five bits share byte 1 with byte1's flags. For example,
// 0x123456 gives byte 1 = 0x12 and bytes 2-3 = 0x34 0x56; any higher bits are dropped.
inline std::vector<std::uint8_t> Cdb6(std::uint8_t opcode, std::uint32_t lba, std::uint8_t length,
                                      std::uint8_t byte1 = 0) {
  return {opcode,
          static_cast<std::uint8_t>(byte1 | ((lba >> 16) & 0x1F)),
          static_cast<std::uint8_t>(lba >> 8),
          static_cast<std::uint8_t>(lba),
          length,
          0};
}
// Puts the big-endian LBA in bytes 2-5 and the length in bytes 7-8; byte 6 stays zero.
inline std::vector<std::uint8_t> Cdb10(std::uint8_t opcode, std::uint32_t lba, std::uint16_t length,
                                       std::uint8_t byte1 = 0) {
  std::vector<std::uint8_t> c(10, 0);
  c[0] = opcode;
  c[1] = byte1;
  Put32(&c[2], lba);
  Put16(&c[7], length);
  return c;
}
// The length takes four bytes here, bytes 6-9.
inline std::vector<std::uint8_t> Cdb12(std::uint8_t opcode, std::uint32_t lba, std::uint32_t length,
                                       std::uint8_t byte1 = 0) {
  std::vector<std::uint8_t> c(12, 0);
  c[0] = opcode;
  c[1] = byte1;
  Put32(&c[2], lba);
  Put32(&c[6], length);
  return c;
}
// LBA goes in bytes 2-9 and the length in bytes 10-13. byte1 can also carry a service action, as
// READ CAPACITY (16) needs.
inline std::vector<std::uint8_t> Cdb16(std::uint8_t opcode, std::uint64_t lba, std::uint32_t length,
                                       std::uint8_t byte1 = 0) {
  std::vector<std::uint8_t> c(16, 0);
  c[0] = opcode;
  c[1] = byte1;
  Put64(&c[2], lba);
  Put32(&c[10], length);
  return c;
}
// The block count sits in byte 13.
inline std::vector<std::uint8_t> CompareAndWriteCdb(std::uint64_t lba, std::uint8_t blocks,
                                                    std::uint8_t byte1 = 0) {
  std::vector<std::uint8_t> c(16, 0);
  c[0] = op::kCompareAndWrite;
  c[1] = byte1;
  Put64(&c[2], lba);
  c[13] = blocks;
  return c;
}

// These helpers read fixed-format sense: the key is the low nibble of byte 2, ASC and ASCQ in
// bytes 12-13 combine as ASC << 8 | ASCQ, and the information field is bytes 3-6.
inline std::uint8_t SenseKey(const ScsiResponse& r) {
  return r.sense[2] & 0x0F;
}
inline std::uint16_t SenseCode(const ScsiResponse& r) {
  return static_cast<std::uint16_t>(r.sense[12] << 8 | r.sense[13]);
}
inline std::uint32_t SenseInformation(const ScsiResponse& r) {
  return Get32(std::span(r.sense), 3);
}

// Runs commands against one disk the way the transport does.
class DiskHarness {
 public:
  // Sentinel meaning "use the default", so 0xFFFFFFFF itself can never be requested.
  static constexpr std::uint32_t kUnset = 0xFFFFFFFF;
  explicit DiskHarness(std::unique_ptr<Lun> lun) : lun_(std::move(lun)) {}

  // Fills a ScsiRequest and runs it to completion; the reply data lands in data_in, which tests
  // read after each call. With no data out, the expected length defaults to 1 << 30, so the CDB's
  // own allocation length limits the reply.
  ScsiResponse Run(const std::vector<std::uint8_t>& cdb,
                   std::span<const std::uint8_t> data_out = {},
                   std::uint32_t expected_length = kUnset, NexusId nexus = 1,
                   std::uint64_t lun = 0) {
    ScsiRequest request;
    request.nexus = nexus;
    request.lun = lun;
    request.cdb = cdb;
    // Unless told otherwise, the initiator expected to send exactly what it sent.
    request.expected_length = expected_length != kUnset ? expected_length
                              : data_out.empty()        ? 1u << 30
                                                 : static_cast<std::uint32_t>(data_out.size());
    // A request is a write exactly when it carries data out, and a read otherwise, even for
    // commands that move no data.
    request.write = !data_out.empty();
    request.read = data_out.empty();
    request.data_out = data_out;
    return lun_->ExecuteAndWait(request, data_in);
  }

  Lun& lun() { return *lun_; }
  std::vector<std::uint8_t> data_in;

 private:
  std::unique_ptr<Lun> lun_;
};

}  // namespace vandelor::iscsi::scsi::testing

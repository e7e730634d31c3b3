#include "platform/file_size.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace vandelor::platform {
namespace {

// A disk or partition reports 0 as its length in stat; its real size comes from the driver.
std::int64_t BlockDeviceSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  std::uint64_t bytes = 0;
  const bool ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
  ::close(fd);
  if (!ok) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(bytes > kMax ? kMax : bytes);
}

class LinuxFileSizes final : public FileSizes {
 public:
  std::optional<std::int64_t> EntrySize(const std::string& path) override {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) return BlockDeviceSize(path);
    return 0;
  }
};

}  // namespace

FileSizes& RealFileSizes() {
  static LinuxFileSizes sizes;
  return sizes;
}

}  // namespace vandelor::platform

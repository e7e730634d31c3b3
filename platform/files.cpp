#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vandelor::platform {
namespace {

class LinuxFiles final : public Files {
 public:
  bool FileExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool DeleteFile(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }

  void WriteFile(const std::string& path, std::string_view contents) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("Cannot create file", path);
    std::size_t done = 0;
    while (done < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        Fail("Cannot write file", path);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) Fail("Cannot write file", path);
  }

 private:
  [[noreturn]] static void Fail(const char* what, const std::string& path) {
    throw std::runtime_error(std::string(what) + " \"" + path + "\". " + std::strerror(errno));
  }
};

}  // namespace

Files& RealFiles() {
  static LinuxFiles files;
  return files;
}

}  // namespace vandelor::platform

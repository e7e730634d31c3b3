#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

  void WriteFile(const std::string& path, std::string_view contents,
                 FileAccess access = FileAccess::Usual) override {
    if (access == FileAccess::OwnerOnly) return WriteOwnerOnly(path, contents);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("Cannot create file", path);
    WriteAll(fd, path, contents);
  }

 private:
  // Writes and closes fd.
  static void WriteAll(int fd, const std::string& path, std::string_view contents) {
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

  // A new file of mode 0600 beside the old one, renamed over it: an existing file keeps its
  // mode when it is truncated, and a file created under the usual umask is readable by others
  // until it is changed, so neither may hold the secret even for a moment.
  static void WriteOwnerOnly(const std::string& path, std::string_view contents) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, created exclusively
    if (fd < 0) Fail("Cannot create file", path);
    try {
      if (::fchmod(fd, 0600) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        Fail("Cannot create file", path);
      }
      WriteAll(fd, path, contents);
      if (::rename(temp.c_str(), path.c_str()) != 0) Fail("Cannot create file", path);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
  }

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

#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vandelor::platform {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& path) {
  throw std::runtime_error(std::string(what) + " \"" + path + "\". " + std::strerror(errno));
}

// Closes on every path; the error of a close that matters is taken by Close().
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

void WriteAll(int fd, const std::string& path, std::string_view contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot write file", path);
    done += static_cast<std::size_t>(n);
  }
}

// The file a link at `path` points to, so that the link stays a link; `path` itself otherwise.
std::string FileBehind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;  // dangling: replaced
  return resolved;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside `path`, made exclusively: nobody else's file is ever written through it.
// Created with `mode`, less the umask.
int CreateBeside(const std::string& path, mode_t mode, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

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
    const std::string target = FileBehind(path);
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // A secret is never readable by others, not even for a moment: the new file is private from
    // its creation on.
    const mode_t created = access == FileAccess::OwnerOnly ? 0600 : 0644;
    std::string temp;
    Descriptor fd(CreateBeside(target, created, temp));
    if (fd.get() < 0) Fail("Cannot create file", path);
    try {
      if (access == FileAccess::OwnerOnly) {
        if (::fchmod(fd.get(), 0600) != 0) Fail("Cannot create file", path);
      } else if (replacing) {
        // The file it replaces keeps its owner and its mode, as it would when written over.
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
          Fail("Cannot create file", path);
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) Fail("Cannot create file", path);
      }
      WriteAll(fd.get(), path, contents);
      if (::fsync(fd.get()) != 0 || !fd.Close()) Fail("Cannot write file", path);
      if (::rename(temp.c_str(), target.c_str()) != 0) Fail("Cannot create file", path);
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    // The rename itself reaches the disk with the folder.
    Descriptor folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
  }
};

}  // namespace

Files& RealFiles() {
  static LinuxFiles files;
  return files;
}

}  // namespace vandelor::platform

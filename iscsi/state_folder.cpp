/*
 * Opens and checks the state folder once and keeps its descriptor, so every later read, replace,
 * remove and listing reaches the folder as it was checked, whatever later happens to its path.
 * Every read goes through ReadChecked, which refuses links, anything but a regular file, a file of
 * another user, a file with extra hard links, and contents over the limit. Replace writes a
 * randomly named temporary, flushes it and renames it over the file, and ClearTemporaries removes
 * such temporaries by their shared prefix. TakeOverOldStateFile moves a file from beside the image
 * into the folder only when the folder holds no successor.
 */
#include "iscsi/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vandelor::iscsi {
namespace {

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// Closes a descriptor on every way out.
struct Fd {
  // A negative value (a failed open) is never closed, so openat's result can be wrapped before it
  // is checked.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives "name (uid N)" when the password database knows the uid; a failed lookup, or one needing
// more than the 1024-byte buffer, leaves just "uid N".
std::string UserText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    text = std::string(found->pw_name) + " (" + text + ")";
  }
  return text;
}

// Permission bits only, as four octal digits: a folder of mode 040755 gives "0755".
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string KindText(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

// The prefix is shared by all of a file's temporaries so ClearTemporaries can find them:
// "x.reservations" gives ".x.reservations.tmp-" followed by the suffix.
std::string TemporaryPrefix(std::string_view name) {
  return "." + std::string(name) + ".tmp-";
}

// Unpredictable, though only the folder's own user can create files there: a name no earlier
// run can have left behind.
std::string RandomSuffix() {
  std::uint64_t value = 0;
  // A failed or short getrandom (GRND_NONBLOCK does not wait) falls back to the clock, the process
  // id and a counter that differs on each call; Replace retries on a clash anyway.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    static std::atomic<std::uint64_t> counter{0};
    value =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Loops because write may take only part of the text, retrying one cut short by a signal; 0 when
// all is written, else the errno value.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The checked read behind StateFolder::Read and ReadStateFile. O_NONBLOCK keeps a FIFO from
// holding up the open (it is refused once it is seen to be one); O_NOFOLLOW refuses a link,
// which could lead anywhere, /dev/zero included.
std::optional<std::string> ReadChecked(int dir, const std::string& name, const std::string& shown,
                                       std::size_t limit) {
  const Fd file{
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  // A missing file is no error: the caller gets nothing. ELOOP is what O_NOFOLLOW gives when the
  // last component is a link.
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw StateError(shown + " is a symbolic link");
    throw StateError(shown + " cannot be opened: " + ErrnoText(errno));
  }
  // Checked on the open descriptor, not the name, so the checks hold for exactly what is read even
  // if the name is changed meanwhile.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw StateError(shown + " cannot be read: " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) {
    throw StateError(shown + " is " + KindText(st.st_mode) + ", not a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    throw StateError(shown + " belongs to " + UserText(st.st_uid) + ", not to " +
                     UserText(::geteuid()) + " that the target runs as");
  }
  // A second name elsewhere could be a file of someone else's that another user linked here.
  if (st.st_nlink != 1) throw StateError(shown + " has other hard links");
  const std::string too_large = shown + " is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw StateError(too_large);
  // Never more than the limit, whatever the size said: the file may grow meanwhile.
  std::string text(limit + 1, '\0');
  std::size_t done = 0;
  // The buffer has one byte past the limit: reading it proves the file grew too large, e.g. 65537
  // bytes read for a limit of 65536.
  while (done < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StateError(shown + " cannot be read: " + ErrnoText(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > limit) throw StateError(too_large);
  text.resize(done);
  return text;
}

}  // namespace

std::shared_ptr<const StateFolder> StateFolder::Open(const std::string& path) {
  const auto fail = [&](const std::string& why) {
    throw StateError("state folder " + path + " " + why);
  };
  // EEXIST is accepted because whatever is there is checked below; a folder made here gets mode
  // 0700.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("cannot be made: " + ErrnoText(errno) + "; make it, or choose another (--state-dir DIR)");
  }
  // O_NOFOLLOW refuses a link in the folder's place; on failure lstat only chooses a clearer
  // message for something that is no folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      fail("is " + KindText(st.st_mode) +
           ", not a folder: move it away, or choose another folder (--state-dir DIR)");
    }
    fail("cannot be opened: " + ErrnoText(error));
  }
  // Owned before the checks, so a check that throws still closes the descriptor through the
  // destructor.
  std::shared_ptr<const StateFolder> folder(new StateFolder(path, fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot be read: " + ErrnoText(errno));
  if (st.st_uid != ::geteuid()) {
    fail("belongs to " + UserText(st.st_uid) + ", not to " + UserText(::geteuid()) +
         " that the target runs as: chown it, or choose another folder (--state-dir DIR)");
  }
  // Only write bits of group and others are refused; read bits are allowed.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail("may be written by other users (mode " + ModeText(st.st_mode) + "): chmod 700 it");
  }
  return folder;
}

StateFolder::~StateFolder() {
  ::close(fd_);
}

// Adds no second slash: "/" and "a" give "/a".
std::string StateFolder::PathOf(std::string_view name) const {
  return path_ + (path_.ends_with('/') ? "" : "/") + std::string(name);
}

std::optional<std::string> StateFolder::Read(std::string_view name, std::size_t limit) const {
  return ReadChecked(fd_, std::string(name), PathOf(name), limit);
}

int StateFolder::Replace(std::string_view name, std::string_view text) const {
  std::string temp;
  int fd = -1;
  // Up to nine names are tried (attempts 0 to 8), moving on only on EEXIST; any other failure
  // returns at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = TemporaryPrefix(name) + RandomSuffix();
    fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 8)) return errno;
  }
  int error = WriteAll(fd, text);
  // The data is flushed before the rename, so a crash after it never leaves a renamed but empty
  // file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  const std::string target(name);
  if (error == 0 && ::renameat(fd_, temp.c_str(), fd_, target.c_str()) != 0) error = errno;
  // Before the rename the temporary is removed on any error; past it only the folder's fsync below
  // can fail, with the new version already in place.
  if (error != 0) {
    ::unlinkat(fd_, temp.c_str(), 0);
    return error;
  }
  return ::fsync(fd_) == 0 ? 0 : errno;
}

int StateFolder::Remove(std::string_view name) const {
  // No file there counts as done, as the header allows.
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return errno == ENOENT ? 0 : errno;
  return ::fsync(fd_) == 0 ? 0 : errno;
}

void StateFolder::ClearTemporaries(std::string_view name) const {
  // A descriptor of its own: the folder's position in a listing is shared by duplicates.
  const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  // fdopendir takes over `listing`, so from here only closedir closes it.
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  const std::string prefix = TemporaryPrefix(name);
  while (const dirent* entry = ::readdir(entries)) {
    // Errors removing a leftover are ignored: clearing is best effort.
    if (std::string_view(entry->d_name).starts_with(prefix)) ::unlinkat(fd_, entry->d_name, 0);
  }
  ::closedir(entries);
}

std::string StateFileName(std::string_view image_path, std::string_view kind) {
  // A Ceph image's name (rbd:POOL/IMAGE) is no file's path: it is taken as written.
  const std::string normal = image_path.starts_with("rbd:")
                                 ? std::string(image_path)
                                 : std::filesystem::path(image_path).lexically_normal().string();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is the base:
  // "disk.img" stays "disk.img".
  std::string base = normal.substr(normal.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") base = "image";
  // Room for the rest within the 255 bytes a name may have.
  if (base.size() > 128) base.resize(128);
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  // Hashed over the normalized path, so "/a/./disk.img" and "/a/disk.img" get the same name and
  // "/b/disk.img" another.
  for (const char c : normal) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return base + "-" + hex + "." + std::string(kind);
}

std::optional<std::string> ReadStateFile(const std::string& path, std::size_t limit) {
  return ReadChecked(AT_FDCWD, path, path, limit);
}

std::string TakeOverOldStateFile(const std::string& old_path, const StateFolder& folder,
                                 std::string_view name, std::size_t limit) {
  std::optional<std::string> text;
  try {
    text = ReadStateFile(old_path, limit);
  } catch (const StateError& e) {
    // Where others may write, such a file may be anyone's: it is neither used nor deleted.
    return std::string("not used: ") + e.what() + " (left where it is)";
  }
  // No old file: nothing to move and no line to show.
  if (!text) return {};
  const std::string new_path = folder.PathOf(name);
  bool successor = false;
  try {
    // Any file under the name counts as the successor, even an empty one; one failing the checks
    // stops the start with a message saying how to resolve it.
    successor = folder.Read(name, limit).has_value();
  } catch (const StateError& e) {
    throw StateError(std::string("state file ") + e.what() +
                     "; remove it, and the next start takes over " + old_path + " in its place");
  }
  if (successor) {
    return "not used: " + old_path + ", as the state folder holds " + new_path +
           " already (left where it is)";
  }
  // The old file is removed only once the copy is in place: a crash between leaves both, and the
  // next start, seeing the successor, leaves the old one unused.
  if (const int error = folder.Replace(name, *text)) {
    throw StateError("state file " + new_path + " cannot be written: " + ErrnoText(error));
  }
  if (::unlink(old_path.c_str()) != 0 && errno != ENOENT) {
    return old_path + " was copied to " + new_path + " but cannot be removed (" + ErrnoText(errno) +
           "); remove it by hand";
  }
  return old_path + " was moved to the state folder: " + new_path;
}

}  // namespace vandelor::iscsi

// The one folder where the target keeps what must outlive a restart: reservations an initiator
// asked to keep (APTPL) and the mark of an unfinished sanitize. Only the target's user may
// write it, so no other local user can plant a file there that the target would trust, or a
// link through which it would overwrite someone else's file; the files in it are still opened
// as if they could be hostile (no links followed, no FIFO waited on, nothing read unbounded).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandelor::iscsi {

// A state folder or file the target cannot use; the message names it and what to do.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest state file read: the reservations of the 64 registrants the disk takes fit
// several times over.
inline constexpr std::size_t kMaxStateFile = 64 * 1024;

class StateFolder {
 public:
  // Opens the folder at `path` (absolute), making it with mode 0700 when it is missing.
  // Throws StateError naming the folder when it is not a folder of the target's effective user
  // that only that user may write, or cannot be made or opened.
  static std::shared_ptr<const StateFolder> Open(const std::string& path);
  ~StateFolder();
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string PathOf(std::string_view name) const;

  // The whole file, or nothing when there is none. Throws StateError naming the file when it
  // is anything but a regular file of the target's user, with one link, of at most `limit`
  // bytes, or cannot be read.
  std::optional<std::string> Read(std::string_view name, std::size_t limit = kMaxStateFile) const;
  // Puts `text` in place of the file as one step: written to a new temporary file, flushed,
  // renamed over the file, and the folder flushed, so a crash leaves the old version or the new
  // one. 0 or an errno value; past the rename the new version is in place even on an error.
  int Replace(std::string_view name, std::string_view text) const;
  // Removes the file (none there is fine) and flushes the folder. 0 or an errno value.
  int Remove(std::string_view name) const;
  // Removes what a crash left of the file's temporaries before their rename.
  void ClearTemporaries(std::string_view name) const;

 private:
  StateFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;  // the folder as it was checked: every file is reached through it
};

// The name of an image's state file of a `kind` ("reservations", "sanitizing"): the image's
// base name and a hash of its full path, so that images of the same name elsewhere never share
// one, e.g. "disk.img-1a2b3c4d5e6f7a8b.reservations".
std::string StateFileName(std::string_view image_path, std::string_view kind);

// Reads a file at any path under the same checks as StateFolder::Read.
std::optional<std::string> ReadStateFile(const std::string& path,
                                         std::size_t limit = kMaxStateFile);

// Moves a state file an earlier version kept beside the image (`old_path`) into the folder
// under `name`. Returns the console line saying what was done, empty when there is no old file.
// An old file that fails the checks is left where it is and not used; so is one whose
// successor is in the folder already. Throws StateError when the folder cannot take the file.
std::string TakeOverOldStateFile(const std::string& old_path, const StateFolder& folder,
                                 std::string_view name, std::size_t limit = kMaxStateFile);

}  // namespace vandelor::iscsi

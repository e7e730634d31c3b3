// The file system as the panel uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandelor::platform {

// Who may read a file that is written. Usual: as the file it replaces allowed, or as the umask
// allows for a new one. OwnerOnly: its owner alone (for a file that holds a secret).
enum class FileAccess { Usual, OwnerOnly };

class Files {
 public:
  virtual ~Files() = default;
  // True for a regular file (or a link to one); a directory of that name does not count.
  virtual bool FileExists(const std::string& path) = 0;
  // False when there was something to delete and it could not be deleted.
  virtual bool DeleteFile(const std::string& path) = 0;
  // Writes the whole file, replacing one of that name whole or not at all: the contents go to a
  // new file beside it, reach the disk, and are then renamed over it, so that a crash leaves
  // either the old file or the new one. A link is followed and left in place. Throws
  // std::runtime_error with a message the user can act on. An OwnerOnly file is mode 0600 from
  // its creation on.
  virtual void WriteFile(const std::string& path, std::string_view contents,
                         FileAccess access = FileAccess::Usual) = 0;
};

Files& RealFiles();

}  // namespace vandelor::platform

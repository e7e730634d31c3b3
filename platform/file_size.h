// How big the thing behind a path is, as the image chooser needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vandelor::platform {

class FileSizes {
 public:
  virtual ~FileSizes() = default;
  // Bytes behind `path`: a regular file's length, a block device's capacity, 0 for other
  // entries (folders, pipes). Nothing when no directory entry exists for `path`.
  virtual std::optional<std::int64_t> EntrySize(const std::string& path) = 0;
};

FileSizes& RealFileSizes();

}  // namespace vandelor::platform

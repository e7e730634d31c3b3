// The disk image's size in whole mebibytes and its capacity in 512-byte sectors.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_size.h"

namespace vandelor::image {

// Bytes behind `path` (a block device counts with its full size); 0 when there is no such entry.
std::int64_t GetImageFileSize(const std::string& path,
                              platform::FileSizes& sizes = platform::RealFileSizes());

struct ImageFigures {
  std::int64_t size_mib = 0;  // whole mebibytes; the bytes past the last one are not counted
  std::int64_t capacity = 0;  // 512-byte sectors; 0 for an image of one mebibyte or less
};

ImageFigures FiguresFromBytes(std::int64_t bytes);

}  // namespace vandelor::image

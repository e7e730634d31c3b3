#include "image/image_size.h"

namespace vandelor::image {

namespace {
constexpr std::int64_t kMebibyte = 1048576;
constexpr std::int64_t kSectorsPerMebibyte = 2048;
}  // namespace

std::int64_t GetImageFileSize(const std::string& path, platform::FileSizes& sizes) {
  return sizes.EntrySize(path).value_or(0);
}

ImageFigures FiguresFromBytes(std::int64_t bytes) {
  ImageFigures f;
  f.size_mib = bytes / kMebibyte;
  // An image of exactly one mebibyte gets capacity 0 too, which the configuration writer
  // then refuses; the target needs more than that.
  f.capacity = bytes > kMebibyte ? f.size_mib * kSectorsPerMebibyte : 0;
  return f;
}

}  // namespace vandelor::image

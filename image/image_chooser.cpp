/*
 * Shows the dialog proposing the last confirmed file and filter, remembers the answer for next
 * time, and turns the chosen file's byte size into size and capacity text.
 */
#include "image/image_chooser.h"

#include "config/decimal_text.h"
#include "image/image_size.h"

namespace vandelor::image {

const std::vector<FileFilter>& ImageFilters() {
  static const std::vector<FileFilter> filters = {{"img files", "*.img"}, {"all files", "*"}};
  return filters;
}

std::optional<ChosenImage> ImageChooser::Choose(ImageDialog& dialog, platform::FileSizes& sizes) {
  std::optional<DialogAnswer> answer = dialog.Ask(next_);
  if (!answer) return std::nullopt;
  next_.proposed_file = answer->path;
  // A filter index beyond ImageFilters() falls back to 0.
  next_.filter = answer->filter < ImageFilters().size() ? answer->filter : 0;

  const ImageFigures f = FiguresFromBytes(GetImageFileSize(answer->path, sizes));
  return ChosenImage{answer->path, IntToStr(f.size_mib), IntToStr(f.capacity)};
}

}  // namespace vandelor::image

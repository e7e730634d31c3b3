// The "..." button: pick the image file and derive the three fields from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/file_size.h"

namespace vandelor::image {

struct FileFilter {
  std::string label;    // "img files"
  std::string pattern;  // "*.img"
};

// The two choices the dialog offers, in order.
const std::vector<FileFilter>& ImageFilters();

struct DialogRequest {
  std::string proposed_file;  // empty: propose nothing
  std::size_t filter = 0;     // index into ImageFilters()
};

struct DialogAnswer {
  std::string path;  // full path; need not exist
  std::size_t filter = 0;
};

class ImageDialog {
 public:
  virtual ~ImageDialog() = default;
  // Shows the chooser modally; nothing when the user cancelled or it could not be shown.
  virtual std::optional<DialogAnswer> Ask(const DialogRequest& request) = 0;
};

struct ChosenImage {
  std::string file;      // txtfile
  std::string size;      // txtsize, decimal mebibytes
  std::string capacity;  // txtcapacity, decimal sectors
};

// Remembers the last confirmed file and filter so the next opening proposes them again.
class ImageChooser {
 public:
  std::optional<ChosenImage> Choose(ImageDialog& dialog,
                                    platform::FileSizes& sizes = platform::RealFileSizes());

 private:
  DialogRequest next_;
};

}  // namespace vandelor::image

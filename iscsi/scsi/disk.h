// A disk image served as a SCSI direct-access block device (512-byte blocks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi {

struct DiskOptions {
  std::uint64_t lun = 0;               // the LUN number the disk answers to
  std::string image_path;              // a regular file or a block device, opened read-write
  std::uint64_t capacity_sectors = 0;  // > 0 and no larger than the image
};

// Where the disk keeps persistent reservations across a restart when an initiator asks it to.
std::string ReservationPathFor(const std::string& image_path);
// The mark a sanitize leaves beside the image while it runs and after it fails: a disk opened
// with it there starts out failed, as the sanitize left the image only partly erased.
std::string SanitizeMarkPathFor(const std::string& image_path);

// Opens the image and returns the device. Throws std::runtime_error with a message that
// names the setting and its value, e.g. "image /x/y.img cannot be opened: No such file or
// directory" or "capacity 4096 sectors is larger than the image (1048576 bytes)", or the
// reservation state file (ReservationPathFor) and why it cannot be used.
std::unique_ptr<Lun> OpenDisk(const DiskOptions& options);

}  // namespace vandelor::iscsi

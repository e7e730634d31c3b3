// A disk image served as a SCSI direct-access block device (512-byte blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/scsi/lun.h"
#include "iscsi/state_folder.h"

namespace vandelor::iscsi {

struct DiskOptions {
  std::uint64_t lun = 0;  // the LUN number the disk answers to
  // A regular file or a block device, opened read-write, or a Ceph image (rbd:POOL/IMAGE).
  std::string image_path;
  // No larger than the image. For a Ceph image 0 means the image's size, followed as it grows:
  // another client's `rbd resize` becomes CAPACITY DATA HAS CHANGED. Files need a capacity.
  std::uint64_t capacity_sectors = 0;
  // Where the disk keeps what outlives a restart: persistent reservations when an initiator asks
  // for it (APTPL), and the mark of a sanitize under way or failed. Null keeps nothing: APTPL is
  // not offered and a sanitize cut short is forgotten.
  std::shared_ptr<const StateFolder> state = nullptr;
  // Hears what happens to the image while served (it grew, it shrank below what is served),
  // on a thread of the image's. Null says nothing.
  std::function<void(const std::string&)> report = nullptr;
};

// The names of the image's files in the state folder: the kept reservations, and the mark a
// sanitize leaves while it runs and after it fails (a disk opened with it there starts out
// failed, as the sanitize left the image only partly erased).
std::string ReservationFileName(const std::string& image_path);
std::string SanitizeMarkName(const std::string& image_path);

// Earlier versions kept those files beside the image, where whoever may write the image's
// folder could plant or replace them. Moves them into the state folder under the checks of
// TakeOverOldStateFile; returns a console line for each old file found. Throws StateError when
// the folder cannot take one.
std::vector<std::string> TakeOverOldStateFiles(const std::string& image_path,
                                               const StateFolder& folder);

// Opens the image and returns the device. Throws std::runtime_error with a message that
// names the setting and its value, e.g. "image /x/y.img cannot be opened: No such file or
// directory" or "capacity 4096 sectors is larger than the image (1048576 bytes)", or the
// state file (reservations, sanitize mark) and why it cannot be used.
std::unique_ptr<Lun> OpenDisk(const DiskOptions& options);

}  // namespace vandelor::iscsi

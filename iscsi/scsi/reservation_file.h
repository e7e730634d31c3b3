// The file that keeps persistent reservations across a restart when an initiator asked for it
// (APTPL). It lies beside the image and is replaced atomically: a new version is written to a
// temporary file, flushed, renamed over the old one and the folder flushed, so a crash at any
// moment leaves the old state or the new one, never a mixture.
#pragma once

#include <optional>
#include <string>

#include "iscsi/scsi/reservations.h"

namespace vandelor::iscsi::scsi {

class ReservationFile {
 public:
  // owner names the device the state belongs to (LUN and image); a file naming another is
  // refused rather than applied to the wrong disk.
  ReservationFile(std::string path, std::string owner);

  const std::string& path() const { return path_; }

  // The kept state, or nothing when there is no file. Throws std::runtime_error naming the file
  // and what to do when it is damaged, truncated or belongs to another device.
  std::optional<ReservationState> Load() const;
  // Each returns 0 or an errno value.
  int Save(const ReservationState& state) const;
  int Remove() const;

  // The file's text for a state, and the state in a text (throws std::runtime_error).
  std::string Encode(const ReservationState& state) const;
  ReservationState Decode(const std::string& text) const;

 private:
  int SyncFolder() const;

  std::string path_;
  std::string owner_;
};

}  // namespace vandelor::iscsi::scsi

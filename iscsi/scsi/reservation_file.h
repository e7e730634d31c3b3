// The file that keeps persistent reservations across a restart when an initiator asked for it
// (APTPL). It lies in the target's state folder and is replaced atomically (StateFolder::Replace),
// so a crash at any moment leaves the old state or the new one, never a mixture.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "iscsi/scsi/reservations.h"
#include "iscsi/state_folder.h"

namespace vandelor::iscsi::scsi {

// The text that keeps a state, naming the device it belongs to, and the state in such a text.
// Decode throws std::runtime_error naming `where` (what holds the text) and what to do when
// the text is damaged or names another owner.
std::string EncodeReservations(const ReservationState& state, const std::string& owner);
ReservationState DecodeReservations(const std::string& text, const std::string& owner,
                                    const std::string& where);

class ReservationFile {
 public:
  // owner names the device the state belongs to (LUN and image); a file naming another is
  // refused rather than applied to the wrong disk.
  ReservationFile(std::shared_ptr<const StateFolder> folder, std::string name, std::string owner);

  std::string path() const { return folder_->PathOf(name_); }

  // The kept state, or nothing when there is no file. Throws std::runtime_error naming the file
  // and what to do when it is damaged, truncated, belongs to another device, or is no file the
  // state folder may hold (StateFolder::Read).
  std::optional<ReservationState> Load() const;
  // Each returns 0 or an errno value.
  int Save(const ReservationState& state) const;
  int Remove() const;

  // The file's text for a state, and the state in a text (throws std::runtime_error).
  std::string Encode(const ReservationState& state) const;
  ReservationState Decode(const std::string& text) const;

 private:
  std::shared_ptr<const StateFolder> folder_;
  std::string name_;
  std::string owner_;
};

}  // namespace vandelor::iscsi::scsi

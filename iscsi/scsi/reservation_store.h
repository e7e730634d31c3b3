// Where a logical unit's persistent reservations are kept. A file in the target's state folder
// serves a disk only this target serves; a Ceph image served by several targets keeps them in
// the cluster, where every target reads and changes the one state. The device does not know
// which: it loads, applies a change and saves with the version it loaded, and loads again when
// someone else saved first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "iscsi/scsi/reservation_file.h"
#include "iscsi/scsi/reservations.h"

namespace vandelor::iscsi::scsi {

struct StoredReservations {
  ReservationState state;  // empty when nothing is kept
  std::uint64_t version = 0;
  // The store's watch will tell of the next change made after this read.
  bool watched = false;
};

class ReservationStore {
 public:
  virtual ~ReservationStore() = default;

  // Whether other targets change the state too: then it is read again before it decides
  // anything, unless Watch tells that it has not changed.
  virtual bool Shared() const = 0;
  // Reads the state; 0 or an errno value. Throws std::runtime_error when what is kept cannot be
  // used (damaged, another device's).
  virtual int Load(StoredReservations& out) = 0;
  // Replaces the state if it is still at `version`: 0, ECANCELED when another saved first (load
  // again and retry), or another errno value.
  virtual int Save(const ReservationState& state, std::uint64_t version) = 0;
  // Tells the other targets that the state changed and which of their nexuses owe a unit
  // attention; returns once they heard it or gave up waiting.
  virtual void Announce(const Attentions& attentions) { (void)attentions; }
  // Has `changed` run, on a thread of the store's, when another target changed the state (with
  // the attentions it owes) or the store cannot tell any more whether one did (with none). An
  // empty function ends that: once the call returns, the last one has run.
  virtual void Watch(std::function<void(const Attentions&)> changed) { (void)changed; }
};

// The state folder's file: kept only while an initiator asked for it (APTPL).
std::unique_ptr<ReservationStore> MakeFileReservationStore(std::unique_ptr<ReservationFile> file);

}  // namespace vandelor::iscsi::scsi

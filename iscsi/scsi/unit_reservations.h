// The reservations of one logical unit, persistent and SPC-2, with the initiator port each
// nexus logged in from and the store that keeps the persistent ones. It has its own lock; the
// rules live in reservations.h, and the unit attentions it owes other nexuses go to their
// table. With a shared store (one Ceph image behind several targets) the persistent state is
// the store's: read again before it decides anything, unless the store's watch vouches that it
// has not changed and holds no reservation. SPC-2 reservations stay this target's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/lun.h"
#include "iscsi/scsi/nexus_state.h"
#include "iscsi/scsi/reservation_store.h"
#include "iscsi/scsi/reservations.h"

namespace vandelor::iscsi::scsi {

class UnitReservations {
 public:
  // A null store keeps nothing across a restart: APTPL is not offered.
  UnitReservations(NexusTable& nexuses, std::unique_ptr<ReservationStore> store);
  ~UnitReservations();
  UnitReservations(const UnitReservations&) = delete;
  UnitReservations& operator=(const UnitReservations&) = delete;

  // Takes up the reservations kept in the store; throws when they cannot be used.
  void Load();
  bool PersistCapable() const { return store_ != nullptr; }

  // Whether a reservation of either kind may exist; commands skip the lock otherwise.
  bool Any() const {
    return reserved_.load(std::memory_order_acquire) || stale_.load(std::memory_order_acquire);
  }
  enum class Verdict {
    kAllowed,
    kConflict,  // a reservation another nexus holds refuses the command
    // A shared state that could not be read (the cluster unreachable, or this target fenced
    // off from it) may hold a reservation: the command must not run, but nothing is known to
    // refuse it, so the initiator should try again or through another target.
    kUnknown,
  };
  Verdict Conflicts(NexusId nexus, const CommandInfo& info, std::span<const std::uint8_t> cdb);

  // PERSISTENT RESERVE IN's data for the service action, whole.
  void ReadIn(std::uint8_t service_action, std::vector<std::uint8_t>& d);
  // Applies PERSISTENT RESERVE OUT from the nexus. What is answered is in the store first: a
  // state the store could not take is not taken, and kNoRoom says so.
  ProutVerdict Out(NexusId nexus, const ProutRequest& request);

  // SPC-2 RESERVE (false: conflict) and RELEASE.
  bool Reserve(NexusId nexus);
  void Release(NexusId nexus);

  // port is the nexus's name in the file: a single word in lower case.
  void LoggedIn(NexusId nexus, std::string port);
  void LoggedOut(NexusId nexus);
  // A reset ends an SPC-2 reservation; persistent reservations outlast it.
  void Reset();

 private:
  std::string_view PortOfLocked(NexusId nexus) const;
  bool LegacyConflictLocked(NexusId nexus) const;
  void UpdateReservedLocked();
  void AdoptOlderNamesLocked(const std::string& port);
  // Reads a shared store's state again where it may have changed; false when it cannot.
  // always: even where the watch vouches for the state (PR commands are rare, and decisive).
  bool RefreshLocked(bool always);
  ProutVerdict OutLocked(std::string_view port, const ProutRequest& request, Attentions& owed,
                         bool& changed);
  void RaiseLocked(const Attentions& attentions);
  void ChangedElsewhere(const Attentions& attentions);

  NexusTable& nexuses_;
  std::unique_ptr<ReservationStore> store_;
  const bool shared_;
  std::mutex mutex_;
  ReservationState persistent_;
  std::uint64_t version_ = 0;
  std::optional<NexusId> legacy_holder_;
  std::unordered_map<NexusId, std::string> ports_;
  // Set while either kind of reservation exists.
  std::atomic<bool> reserved_{false};
  // Set while a shared store's state may differ from persistent_ (no watch vouches for it).
  std::atomic<bool> stale_{false};
};

}  // namespace vandelor::iscsi::scsi

#include "iscsi/scsi/unit_reservations.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vandelor::iscsi::scsi {
namespace {

// Each retry follows another target's change that landed first; this many in a row means the
// targets are fighting over the state, and the initiator may retry later.
constexpr int kSaveAttempts = 16;

}  // namespace

UnitReservations::UnitReservations(NexusTable& nexuses, std::unique_ptr<ReservationStore> store)
    : nexuses_(nexuses), store_(std::move(store)), shared_(store_ && store_->Shared()) {
  // Until the first read, nothing vouches for the state.
  stale_.store(shared_);
}

UnitReservations::~UnitReservations() {
  // The watch's thread must be done with this object before its members go.
  if (store_) store_->Watch({});
}

void UnitReservations::Load() {
  if (!store_) return;
  if (shared_) store_->Watch([this](const Attentions& owed) { ChangedElsewhere(owed); });
  std::lock_guard lock(mutex_);
  stale_.store(shared_);
  StoredReservations kept;
  if (const int error = store_->Load(kept); error != 0) {
    throw std::runtime_error("the kept persistent reservations cannot be read: " +
                             std::string(std::strerror(error)));
  }
  persistent_ = std::move(kept.state);
  version_ = kept.version;
  if (shared_ && !kept.watched) stale_.store(true);
  UpdateReservedLocked();
}

bool UnitReservations::RefreshLocked(bool always) {
  if (!shared_) return true;
  // The watch vouches for a state without reservation that nobody has changed since.
  if (!always && !stale_.load(std::memory_order_acquire) && !persistent_.reserved) return true;
  // Cleared first: a change told while the read is under way leaves it set again.
  stale_.store(false, std::memory_order_release);
  StoredReservations kept;
  int error = 0;
  try {
    error = store_->Load(kept);
  } catch (const std::exception&) {
    error = EIO;
  }
  if (error != 0 || !kept.watched) stale_.store(true, std::memory_order_release);
  if (error != 0) return false;
  persistent_ = std::move(kept.state);
  version_ = kept.version;
  UpdateReservedLocked();
  return true;
}

void UnitReservations::ChangedElsewhere(const Attentions& owed) {
  stale_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  RaiseLocked(owed);
}

void UnitReservations::RaiseLocked(const Attentions& attentions) {
  for (const auto& [who, code] : attentions) {
    for (const auto& [other, name] : ports_) {
      if (name == who) nexuses_.Raise(other, code);
    }
  }
}

std::string_view UnitReservations::PortOfLocked(NexusId nexus) const {
  const auto it = ports_.find(nexus);
  return it == ports_.end() ? std::string_view() : std::string_view(it->second);
}

bool UnitReservations::LegacyConflictLocked(NexusId nexus) const {
  return legacy_holder_ && *legacy_holder_ != nexus;
}

void UnitReservations::UpdateReservedLocked() {
  reserved_.store(persistent_.reserved || legacy_holder_.has_value(), std::memory_order_release);
}

UnitReservations::Verdict UnitReservations::Conflicts(NexusId nexus, const CommandInfo& info,
                                                      std::span<const std::uint8_t> cdb) {
  std::lock_guard lock(mutex_);
  if (LegacyConflictLocked(nexus))
    return info.facts.passes_legacy_reservation ? Verdict::kAllowed : Verdict::kConflict;
  const Access access = ReservationAccess(info, cdb);
  if (access == Access::kAllowed) return Verdict::kAllowed;
  // A state that cannot be read is not known to let the command through.
  if (!RefreshLocked(false)) return Verdict::kUnknown;
  return ReservationConflicts(persistent_, PortOfLocked(nexus), access) ? Verdict::kConflict
                                                                        : Verdict::kAllowed;
}

void UnitReservations::ReadIn(std::uint8_t service_action, std::vector<std::uint8_t>& d) {
  std::lock_guard lock(mutex_);
  // Should the read fail, the state last read is the best answer there is.
  (void)RefreshLocked(true);
  BuildPrinData(persistent_, service_action, store_ != nullptr, d);
}

ProutVerdict UnitReservations::Out(NexusId nexus, const ProutRequest& request) {
  Attentions owed;
  bool changed = false;
  ProutVerdict verdict = ProutVerdict::kGood;
  {
    std::lock_guard lock(mutex_);
    const std::string port(PortOfLocked(nexus));
    if (port.empty() || LegacyConflictLocked(nexus)) return ProutVerdict::kConflict;
    // The nexus moved to is the named initiator port through this same target port.
    ProutRequest routed = request;
    if (const auto bar = port.find('|'); !routed.move_to.empty() && bar != std::string::npos) {
      routed.move_to += port.substr(bar);
    }
    verdict = OutLocked(port, routed, owed, changed);
  }
  // Outside the lock: another target telling its own change at the same moment waits for this
  // one's watch, which takes the lock.
  if (changed) store_->Announce(owed);
  return verdict;
}

ProutVerdict UnitReservations::OutLocked(std::string_view port, const ProutRequest& request,
                                         Attentions& owed, bool& changed) {
  for (int attempt = 1;; ++attempt) {
    if (!RefreshLocked(true)) return ProutVerdict::kNoRoom;
    ReservationState next = persistent_;
    ProutOutcome outcome = ApplyProut(next, port, request);
    if (outcome.verdict != ProutVerdict::kGood || next == persistent_) return outcome.verdict;
    const int error = store_ ? store_->Save(next, version_) : 0;
    if (error == ECANCELED && attempt < kSaveAttempts) continue;
    if (error != 0) return ProutVerdict::kNoRoom;
    persistent_ = std::move(next);
    // The saved state has a version this target has not read: the next decision reads it.
    if (shared_) stale_.store(true, std::memory_order_release);
    UpdateReservedLocked();
    RaiseLocked(outcome.attentions);
    owed = std::move(outcome.attentions);
    changed = store_ != nullptr;
    return ProutVerdict::kGood;
  }
}

// Where a persistent registration exists, RESERVE conflicts and RELEASE completes without
// effect, as SPC-4 has it for devices that offer both.
bool UnitReservations::Reserve(NexusId nexus) {
  std::lock_guard lock(mutex_);
  (void)RefreshLocked(true);
  if (!persistent_.registrants.empty() || LegacyConflictLocked(nexus)) return false;
  legacy_holder_ = nexus;
  UpdateReservedLocked();
  return true;
}

void UnitReservations::Release(NexusId nexus) {
  std::lock_guard lock(mutex_);
  (void)RefreshLocked(true);
  if (!persistent_.registrants.empty() || legacy_holder_ != nexus) return;
  legacy_holder_.reset();
  UpdateReservedLocked();
}

void UnitReservations::LoggedIn(NexusId nexus, std::string port) {
  std::lock_guard lock(mutex_);
  // State kept in a cluster never knew the older names.
  if (!shared_) AdoptOlderNamesLocked(port);
  ports_[nexus] = std::move(port);
}

// Reservations kept before a nexus's name held the target port name the initiator port alone.
// They were made through the one target there was then, so the first target port that
// initiator port logs in through takes them over, and the file keeps the whole name from now.
void UnitReservations::AdoptOlderNamesLocked(const std::string& port) {
  const auto bar = port.find('|');
  if (bar == std::string::npos) return;
  const std::string_view initiator(port.data(), bar);
  ReservationState next = persistent_;
  for (Registrant& r : next.registrants)
    if (r.port == initiator) r.port = port;
  if (next.holder == initiator) next.holder = port;
  if (next == persistent_) return;
  // A save that fails leaves the older names in the file, to be taken over again next start.
  if (store_) (void)store_->Save(next, version_);
  persistent_ = std::move(next);
  UpdateReservedLocked();
}

// The nexus's SPC-2 reservation ends with it; its persistent registrations stay.
void UnitReservations::LoggedOut(NexusId nexus) {
  std::lock_guard lock(mutex_);
  ports_.erase(nexus);
  if (legacy_holder_ == nexus) legacy_holder_.reset();
  UpdateReservedLocked();
}

void UnitReservations::Reset() {
  std::lock_guard lock(mutex_);
  legacy_holder_.reset();
  UpdateReservedLocked();
}

}  // namespace vandelor::iscsi::scsi

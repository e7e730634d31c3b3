#include "iscsi/scsi/unit_reservations.h"

#include <utility>

namespace vandelor::iscsi::scsi {

UnitReservations::UnitReservations(NexusTable& nexuses, std::unique_ptr<ReservationFile> file)
    : nexuses_(nexuses), file_(std::move(file)) {}

void UnitReservations::Load() {
  if (!file_) return;
  if (auto kept = file_->Load()) {
    std::lock_guard lock(mutex_);
    persistent_ = std::move(*kept);
    UpdateReservedLocked();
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

bool UnitReservations::Conflicts(NexusId nexus, const CommandInfo& info,
                                 std::span<const std::uint8_t> cdb) {
  std::lock_guard lock(mutex_);
  if (LegacyConflictLocked(nexus)) return !info.facts.passes_legacy_reservation;
  return ReservationConflicts(persistent_, PortOfLocked(nexus), ReservationAccess(info, cdb));
}

void UnitReservations::ReadIn(std::uint8_t service_action, std::vector<std::uint8_t>& d) {
  std::lock_guard lock(mutex_);
  BuildPrinData(persistent_, service_action, file_ != nullptr, d);
}

ProutVerdict UnitReservations::Out(NexusId nexus, const ProutRequest& request) {
  std::lock_guard lock(mutex_);
  const auto port = PortOfLocked(nexus);
  if (port.empty() || LegacyConflictLocked(nexus)) return ProutVerdict::kConflict;
  ReservationState next = persistent_;
  // The nexus moved to is the named initiator port through this same target port.
  ProutRequest routed = request;
  if (const auto bar = port.find('|'); !routed.move_to.empty() && bar != std::string::npos) {
    routed.move_to += port.substr(bar);
  }
  const ProutOutcome outcome = ApplyProut(next, port, routed);
  if (outcome.verdict != ProutVerdict::kGood) return outcome.verdict;
  if (next == persistent_) return ProutVerdict::kGood;
  if (file_ && (next.aptpl || persistent_.aptpl)) {
    const int error = next.aptpl ? file_->Save(next) : file_->Remove();
    if (error != 0) return ProutVerdict::kNoRoom;
  }
  persistent_ = std::move(next);
  UpdateReservedLocked();
  for (const auto& [who, code] : outcome.attentions) {
    for (const auto& [other, name] : ports_) {
      if (name == who) nexuses_.Raise(other, code);
    }
  }
  return ProutVerdict::kGood;
}

// Where a persistent registration exists, RESERVE conflicts and RELEASE completes without
// effect, as SPC-4 has it for devices that offer both.
bool UnitReservations::Reserve(NexusId nexus) {
  std::lock_guard lock(mutex_);
  if (!persistent_.registrants.empty() || LegacyConflictLocked(nexus)) return false;
  legacy_holder_ = nexus;
  UpdateReservedLocked();
  return true;
}

void UnitReservations::Release(NexusId nexus) {
  std::lock_guard lock(mutex_);
  if (!persistent_.registrants.empty() || legacy_holder_ != nexus) return;
  legacy_holder_.reset();
  UpdateReservedLocked();
}

void UnitReservations::LoggedIn(NexusId nexus, std::string port) {
  std::lock_guard lock(mutex_);
  AdoptOlderNamesLocked(port);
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
  if (file_ && next.aptpl) (void)file_->Save(next);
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

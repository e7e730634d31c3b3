// PERSISTENT RESERVE IN/OUT, RESERVE/RELEASE(6)/(10) and the conflict check every command
// passes while a reservation exists. The rules live in reservations.cpp; this is their glue to
// the device: nexus names, unit attentions and the state file.
#include <cctype>

#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

// The only commands another nexus may send while an SPC-2 reservation is held (RELEASE
// completes without releasing anything).
bool AllowedUnderLegacyReservation(std::uint8_t opcode) {
  return opcode == op::kInquiry || opcode == op::kRequestSense || opcode == op::kReportLuns ||
         opcode == op::kMaintenanceIn || opcode == op::kRelease6 || opcode == op::kRelease10;
}

void SetParameterListError(ScsiResponse& r, std::uint16_t byte, int bit = -1) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
  SetFieldPointer(r, false, byte, bit);
}

// Decodes the parameter list into the request; false (with r set) when it is malformed.
bool DecodeProutList(std::span<const std::uint8_t> list, bool persist_capable, ProutRequest& q,
                     ScsiResponse& r) {
  const bool move = q.service_action == prout::kRegisterAndMove;
  if (list.size() < 24 || (!move && list.size() != 24)) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kParameterListLengthError);
    return false;
  }
  q.key = Get64(list, 0);
  q.action_key = Get64(list, 8);
  const std::uint16_t flags_at = move ? 17 : 20;
  q.aptpl = (list[flags_at] & 0x01) != 0;
  if (q.aptpl && !persist_capable) {
    SetParameterListError(r, flags_at, 0);
    return false;
  }
  if (!move) {
    // SPEC_I_PT is not offered (SIP_C 0); ALL_TG_PT is: this target has one port.
    if (list[20] & 0x08) {
      SetParameterListError(r, 20, 3);
      return false;
    }
    return true;
  }
  q.unregister = (list[17] & 0x02) != 0;
  const std::uint32_t id_length = Get32(list, 20);
  if (24ull + id_length != list.size()) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kParameterListLengthError);
    return false;
  }
  q.move_to = DecodeTransportId(list.data() + 24, id_length);
  if (q.move_to.empty()) {
    SetParameterListError(r, 24);
    return false;
  }
  return true;
}

void SetProutVerdict(ScsiResponse& r, ProutVerdict verdict) {
  switch (verdict) {
    case ProutVerdict::kGood:
      break;
    case ProutVerdict::kConflict:
      r.status = ScsiStatus::kReservationConflict;
      break;
    case ProutVerdict::kInvalidScopeOrType:
      SetInvalidField(r, 2);
      break;
    case ProutVerdict::kInvalidParameterField:
      SetParameterListError(r, 8);
      break;
    case ProutVerdict::kInvalidRelease:
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidReleaseOfPersistentReservation);
      break;
    case ProutVerdict::kNoRoom:
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInsufficientRegistrationResources);
      break;
  }
}

}  // namespace

std::string_view Disk::PortOfLocked(NexusId nexus) const {
  const auto it = ports_.find(nexus);
  return it == ports_.end() ? std::string_view() : std::string_view(it->second);
}

void Disk::UpdateReservedLocked() {
  reserved_.store(persistent_.reserved || legacy_holder_.has_value(), std::memory_order_release);
}

bool Disk::ReservationConflict(const ScsiRequest& q) {
  const std::uint8_t opcode = q.cdb[0];
  std::lock_guard lock(reservation_mutex_);
  if (legacy_holder_ && *legacy_holder_ != q.nexus) return !AllowedUnderLegacyReservation(opcode);
  return ReservationConflicts(persistent_, PortOfLocked(q.nexus), ReservationAccess(q.cdb));
}

void Disk::PersistentReserveIn(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  {
    std::lock_guard lock(reservation_mutex_);
    BuildPrinData(persistent_, q.cdb[1] & 0x1F, file_ != nullptr, d);
  }
  FinishDataIn(r, d, Get16(q.cdb, 7));
}

void Disk::PersistentReserveOut(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  const std::uint32_t length = Get32(q.cdb, 5);
  r.wanted_length = length;
  if (q.data_out.size() < length) {
    SetShortDataOut(r);
    return;
  }
  ProutRequest request;
  request.service_action = q.cdb[1] & 0x1F;
  request.scope = q.cdb[2] >> 4;
  request.type = q.cdb[2] & 0x0F;
  if (!DecodeProutList(q.data_out.first(length), file_ != nullptr, request, r)) return;

  std::lock_guard lock(reservation_mutex_);
  const auto port = PortOfLocked(q.nexus);
  if (port.empty() || (legacy_holder_ && *legacy_holder_ != q.nexus)) {
    r.status = ScsiStatus::kReservationConflict;
    return;
  }
  // The nexus moved to is the named initiator port through this same target port.
  if (const auto bar = port.find('|'); !request.move_to.empty() && bar != std::string::npos) {
    request.move_to += port.substr(bar);
  }
  ReservationState next = persistent_;
  const ProutOutcome outcome = ApplyProut(next, port, request);
  if (outcome.verdict != ProutVerdict::kGood) {
    SetProutVerdict(r, outcome.verdict);
    return;
  }
  if (next == persistent_) return;
  if (file_ && (next.aptpl || persistent_.aptpl)) {
    // What is answered is on disk first: a state the file could not take is not taken.
    const int error = next.aptpl ? file_->Save(next) : file_->Remove();
    if (error != 0) {
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInsufficientRegistrationResources);
      return;
    }
  }
  persistent_ = std::move(next);
  UpdateReservedLocked();
  for (const auto& [who, code] : outcome.attentions) {
    for (const auto& [nexus, name] : ports_) {
      if (name == who) nexuses_.Raise(nexus, code);
    }
  }
}

// SPC-2 reservations. Where a persistent registration exists, RESERVE conflicts and RELEASE
// completes without effect, as SPC-4 has it for devices that offer both.
void Disk::Reserve(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  std::lock_guard lock(reservation_mutex_);
  if (!persistent_.registrants.empty() || (legacy_holder_ && *legacy_holder_ != q.nexus)) {
    r.status = ScsiStatus::kReservationConflict;
    return;
  }
  legacy_holder_ = q.nexus;
  UpdateReservedLocked();
}

void Disk::Release(const ScsiRequest& q, const Range&, ScsiResponse&, Bytes&) {
  std::lock_guard lock(reservation_mutex_);
  if (!persistent_.registrants.empty() || legacy_holder_ != q.nexus) return;
  legacy_holder_.reset();
  UpdateReservedLocked();
}

void Disk::NexusLoggedIn(NexusId nexus, std::string_view initiator_port) {
  std::string port(initiator_port);
  for (char& c : port) {
    // Names a reservation file keeps are single words in lower case.
    c = static_cast<unsigned char>(c) <= 0x20
            ? '_'
            : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  nexuses_.LoggedIn(nexus);
  std::lock_guard lock(reservation_mutex_);
  ports_[nexus] = std::move(port);
}

// The nexus's SPC-2 reservation ends with it; its persistent registrations stay.
void Disk::NexusLoggedOut(NexusId nexus) {
  nexuses_.LoggedOut(nexus);
  std::lock_guard lock(reservation_mutex_);
  ports_.erase(nexus);
  if (legacy_holder_ == nexus) legacy_holder_.reset();
  UpdateReservedLocked();
}

// A reset ends an SPC-2 reservation; persistent reservations outlast it.
void Disk::Reset(NexusId) {
  nexuses_.Reset();
  std::lock_guard lock(reservation_mutex_);
  legacy_holder_.reset();
  UpdateReservedLocked();
}

}  // namespace vandelor::iscsi::scsi

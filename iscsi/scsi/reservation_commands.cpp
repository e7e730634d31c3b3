// PERSISTENT RESERVE IN/OUT and RESERVE/RELEASE(6)/(10): their CDBs and parameter lists, and
// the names nexuses are known by. The unit's reservations are kept in unit_reservations.cpp.
#include <cctype>

#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

void SetParameterListError(ScsiResponse& r, std::uint16_t byte, int bit = -1) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
  SetFieldPointer(r, false, byte, bit);
}

// Decodes the parameter list into the request; false (with r set) when it is malformed.
bool DecodeProutList(std::span<const std::uint8_t> list, bool persist_capable, ProutRequest& q,
                     ScsiResponse& r) {
  // REGISTER AND MOVE takes 24 bytes plus a TransportID; every other action takes exactly 24, so a
  // 28-byte REGISTER list is a length error.
  const bool move = q.service_action == prout::kRegisterAndMove;
  if (list.size() < 24 || (!move && list.size() != 24)) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kParameterListLengthError);
    return false;
  }
  q.key = Get64(list, 0);
  q.action_key = Get64(list, 8);
  // APTPL is bit 0 of byte 17 in the REGISTER AND MOVE layout and of byte 20 otherwise.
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
  // The TransportID length in bytes 20–23 must cover the rest of the list exactly; the 64-bit sum
  // cannot wrap, as 24 + 0xFFFFFFFF would to 23 in 32 bits.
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

// kGood leaves r as it is; a bad scope or type points at CDB byte 2, where both sit, and a bad
// parameter field at list byte 8, the service action reservation key.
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

// The service action is the low five bits of CDB byte 1; the allocation length in bytes 7–8 goes
// to FinishDataIn.
void Disk::PersistentReserveIn(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  reservations_.ReadIn(q.cdb[1] & 0x1F, d);
  FinishDataIn(r, d, Get16(q.cdb, 7));
}

// The list length in CDB bytes 5–8 is recorded before the check; short data-out ends the command
// undecoded, and bytes past the length are ignored.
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
  if (!DecodeProutList(q.data_out.first(length), reservations_.PersistCapable(), request, r)) {
    return;
  }
  SetProutVerdict(r, reservations_.Out(q.nexus, request));
}

// SPC-2 reservations.
void Disk::Reserve(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  if (!reservations_.Reserve(q.nexus)) r.status = ScsiStatus::kReservationConflict;
}

void Disk::Release(const ScsiRequest& q, const Range&, ScsiResponse&, Bytes&) {
  reservations_.Release(q.nexus);
}

// The port note gets the name as sent; the reservations get a copy with control characters and
// spaces as underscores and letters in lower case, so "Iqn.A B" becomes "iqn.a_b".
void Disk::NexusLoggedIn(NexusId nexus, std::string_view initiator_port) {
  std::string port(initiator_port);
  for (char& c : port) {
    // Names a reservation file keeps are single words in lower case.
    c = static_cast<unsigned char>(c) <= 0x20
            ? '_'
            : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  NoteNexusPort(nexus, initiator_port);
  nexuses_.LoggedIn(nexus);
  reservations_.LoggedIn(nexus, std::move(port));
}

void Disk::NexusLoggedOut(NexusId nexus) {
  NoteNexusPort(nexus, {});  // forgets its portal tag
  nexuses_.LoggedOut(nexus);
  reservations_.LoggedOut(nexus);
}

// The nexus is unused: both Reset calls take no nexus.
void Disk::Reset(NexusId) {
  nexuses_.Reset();
  reservations_.Reset();
}

}  // namespace vandelor::iscsi::scsi

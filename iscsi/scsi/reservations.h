// Persistent reservations: the registrations and the reservation of one logical unit, and the
// rules that decide what PERSISTENT RESERVE OUT does to them and which commands conflict. Plain
// values and functions with no locking and no I/O; the device holds the state under its lock.
//
// Nexuses are named by their initiator port ("iqn.2026-01.example:host,i,0x23d000000001"):
// the name survives a restart, so a registration kept in the state file finds its nexus again
// when that initiator logs back in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandelor::iscsi::scsi {

namespace pr_type {
inline constexpr std::uint8_t kWriteExclusive = 0x1;
inline constexpr std::uint8_t kExclusiveAccess = 0x3;
inline constexpr std::uint8_t kWriteExclusiveRegistrantsOnly = 0x5;
inline constexpr std::uint8_t kExclusiveAccessRegistrantsOnly = 0x6;
inline constexpr std::uint8_t kWriteExclusiveAllRegistrants = 0x7;
inline constexpr std::uint8_t kExclusiveAccessAllRegistrants = 0x8;
}  // namespace pr_type

bool IsValidReservationType(std::uint8_t type);
bool IsAllRegistrantsType(std::uint8_t type);

namespace prout {
inline constexpr std::uint8_t kRegister = 0x0;
inline constexpr std::uint8_t kReserve = 0x1;
inline constexpr std::uint8_t kRelease = 0x2;
inline constexpr std::uint8_t kClear = 0x3;
inline constexpr std::uint8_t kPreempt = 0x4;
inline constexpr std::uint8_t kPreemptAndAbort = 0x5;
inline constexpr std::uint8_t kRegisterAndIgnore = 0x6;
inline constexpr std::uint8_t kRegisterAndMove = 0x7;
}  // namespace prout

struct Registrant {
  std::string port;
  std::uint64_t key = 0;
  bool operator==(const Registrant&) const = default;
};

struct ReservationState {
  std::uint32_t generation = 0;  // PRgeneration: counts REGISTER, CLEAR, PREEMPT, MOVE
  std::vector<Registrant> registrants;
  bool reserved = false;
  std::uint8_t type = 0;
  std::string holder;  // the holding port; unused for the all-registrants types
  bool aptpl = false;  // the state survives a restart (activate persist through power loss)
  bool operator==(const ReservationState&) const = default;
};

const Registrant* FindRegistrant(const ReservationState& s, std::string_view port);
// Whether the port holds the reservation (any registrant does for the all-registrants types).
bool IsHolder(const ReservationState& s, std::string_view port);

// How a command stands against a reservation held by another nexus, by SPC-4's and SBC-3's
// tables of commands allowed in the presence of reservations.
enum class Access : std::uint8_t {
  kAllowed,  // never conflicts (INQUIRY, REPORT LUNS, TEST UNIT READY, ...)
  kRead,     // reads the medium: refused under the exclusive access types
  kWrite,    // changes the medium or the device: refused under every type
};
// Whether a command of this access class from the port conflicts with the reservation.
bool ReservationConflicts(const ReservationState& s, std::string_view port, Access access);

// A PERSISTENT RESERVE OUT request as decoded from its CDB and parameter list.
struct ProutRequest {
  std::uint8_t service_action = 0;
  std::uint8_t scope = 0;
  std::uint8_t type = 0;
  std::uint64_t key = 0;         // RESERVATION KEY
  std::uint64_t action_key = 0;  // SERVICE ACTION RESERVATION KEY
  bool aptpl = false;
  bool unregister = false;  // REGISTER AND MOVE's UNREG
  std::string move_to;      // REGISTER AND MOVE's destination port
};

enum class ProutVerdict : std::uint8_t {
  kGood,
  kConflict,               // RESERVATION CONFLICT
  kInvalidScopeOrType,     // INVALID FIELD IN CDB, byte 2
  kInvalidParameterField,  // INVALID FIELD IN PARAMETER LIST
  kInvalidRelease,         // INVALID RELEASE OF PERSISTENT RESERVATION
  kNoRoom,                 // INSUFFICIENT REGISTRATION RESOURCES
};

// The unit attentions owed to other ports: (port, ASC << 8 | ASCQ).
using Attentions = std::vector<std::pair<std::string, std::uint16_t>>;

struct ProutOutcome {
  ProutVerdict verdict = ProutVerdict::kGood;
  Attentions attentions;
};

// Applies the request from `port` to the state, which is left untouched unless the verdict is
// kGood.
ProutOutcome ApplyProut(ReservationState& s, std::string_view port, const ProutRequest& request);

// PERSISTENT RESERVE IN data for READ KEYS (0), READ RESERVATION (1), REPORT CAPABILITIES (2)
// and READ FULL STATUS (3), whole (the caller cuts it to the allocation length).
void BuildPrinData(const ReservationState& s, std::uint8_t service_action, bool persist_capable,
                   std::vector<std::uint8_t>& d);

// The iSCSI TransportID (protocol identifier 5) of a port, and the port a TransportID names;
// empty when it names none (a device name without ISID, another protocol, a bad length).
std::vector<std::uint8_t> EncodeTransportId(std::string_view port);
std::string DecodeTransportId(const std::uint8_t* id, std::size_t length);

}  // namespace vandelor::iscsi::scsi

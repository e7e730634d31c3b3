/*
 * Keeps the persistent-reservation state of one unit as plain values and decides what each
 * PERSISTENT RESERVE OUT does to it. ApplyProut checks the caller's key and the CDB's scope and
 * type, then runs one helper per service action on a copy and commits the copy only on a good
 * verdict, so a refused request leaves no partial change. The helpers share Find, Reserve, Release
 * and TellOthers, and gather unit attentions for other ports rather than sending them.
 * ReservationConflicts judges single commands against the same state, BuildPrinData serialises it
 * for PERSISTENT RESERVE IN, and the TransportID pair maps ports to and from their wire form.
 */
#include "iscsi/scsi/reservations.h"

#include <algorithm>
#include <cctype>

#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

// Only these types refuse reads from ports that may not pass; ReservationConflicts asks this for
// Access::kRead.
bool IsExclusiveAccess(std::uint8_t type) {
  return type == pr_type::kExclusiveAccess || type == pr_type::kExclusiveAccessRegistrantsOnly ||
         type == pr_type::kExclusiveAccessAllRegistrants;
}

// The registrants-only and all-registrants types let every registrant through.
bool RegistrantsShareAccess(std::uint8_t type) {
  // Works by exclusion: any value other than the two plain types counts as sharing, so it relies
  // on the stored type being a valid one.
  return type != pr_type::kWriteExclusive && type != pr_type::kExclusiveAccess;
}

// At most this many registrations: enough for any cluster, and it bounds the state file.
constexpr std::size_t kMaxRegistrants = 64;

// Mutable twin of FindRegistrant. A port appears at most once, because Register and
// DoRegisterAndMove update an existing entry instead of appending.
Registrant* Find(ReservationState& s, std::string_view port) {
  for (Registrant& r : s.registrants) {
    if (r.port == port) return &r;
  }
  return nullptr;
}

ProutOutcome Verdict(ProutVerdict verdict) {
  return ProutOutcome{verdict, {}};
}

// The holder must be cleared too: IsHolder compares it for the non-all-registrants types, and
// BuildPrinData looks it up.
void Release(ReservationState& s) {
  s.reserved = false;
  s.type = 0;
  s.holder.clear();
}

// An all-registrants reservation keeps no holder, since IsHolder then tests membership in
// registrants.
void Reserve(ReservationState& s, std::string_view port, std::uint8_t type) {
  s.reserved = true;
  s.type = type;
  s.holder = IsAllRegistrantsType(type) ? std::string() : std::string(port);
}

// Every registrant but `except` hears `code`.
void TellOthers(const ReservationState& s, std::string_view except, std::uint16_t code,
                Attentions& out) {
  for (const Registrant& r : s.registrants) {
    if (r.port != except) out.emplace_back(r.port, code);
  }
}

void Unregister(ReservationState& s, std::string_view port, Attentions& out) {
  // Taken before the erase, because for the all-registrants types IsHolder looks the port up among
  // the registrants. Example: WR_EX_AR with ports A and B; A leaves and B keeps it; when B leaves
  // too the list is empty, so it is released, with no attentions.
  const bool held = s.reserved && IsHolder(s, port);
  std::erase_if(s.registrants, [&](const Registrant& r) { return r.port == port; });
  if (!held) return;
  // An all-registrants reservation lasts while anyone is registered; any other goes with its
  // holder, and the registrants-only types tell the remaining registrants so.
  if (IsAllRegistrantsType(s.type) && !s.registrants.empty()) return;
  if (s.type == pr_type::kWriteExclusiveRegistrantsOnly ||
      s.type == pr_type::kExclusiveAccessRegistrantsOnly) {
    TellOthers(s, port, asc::kReservationsReleased, out);
  }
  Release(s);
}

// An unregistered port must send key 0 unless ignore_key. A nonzero action key registers or
// replaces the key; zero unregisters. Example: an unregistered port sending key 5 gets kConflict.
ProutOutcome Register(ReservationState& s, std::string_view port, const ProutRequest& q,
                      bool ignore_key) {
  Registrant* existing = Find(s, port);
  if (!ignore_key) {
    const std::uint64_t current = existing ? existing->key : 0;
    if (q.key != current) return Verdict(ProutVerdict::kConflict);
  }
  ProutOutcome out;
  if (q.action_key == 0) {
    // Nothing changes here, not even aptpl or the generation.
    if (existing == nullptr) return out;  // nothing registered, nothing to remove
    Unregister(s, port, out.attentions);
  } else if (existing != nullptr) {
    existing->key = q.action_key;
  } else if (s.registrants.size() >= kMaxRegistrants) {
    return Verdict(ProutVerdict::kNoRoom);
  } else {
    s.registrants.push_back({std::string(port), q.action_key});
  }
  // Reached on every accepted change, a pure key replacement included, so each one bumps the
  // generation.
  s.aptpl = q.aptpl;
  ++s.generation;
  return out;
}

// The holder reserving again with the same type succeeds and changes nothing; another type or
// another port conflicts. RESERVE never bumps the generation.
ProutOutcome DoReserve(ReservationState& s, std::string_view port, const ProutRequest& q) {
  if (s.reserved) {
    if (!IsHolder(s, port) || s.type != q.type) return Verdict(ProutVerdict::kConflict);
    return {};
  }
  Reserve(s, port, q.type);
  return {};
}

ProutOutcome DoRelease(ReservationState& s, std::string_view port, const ProutRequest& q) {
  ProutOutcome out;
  // With no reservation, or one held by someone else, RELEASE succeeds and changes nothing.
  if (!s.reserved || !IsHolder(s, port)) return out;
  if (q.type != s.type) return Verdict(ProutVerdict::kInvalidRelease);
  if (RegistrantsShareAccess(s.type))
    TellOthers(s, port, asc::kReservationsReleased, out.attentions);
  Release(s);
  return out;
}

ProutOutcome DoClear(ReservationState& s, std::string_view port) {
  ProutOutcome out;
  // The caller is left out; every other registrant hears of the preemption before the list is
  // cleared.
  TellOthers(s, port, asc::kReservationsPreempted, out.attentions);
  s.registrants.clear();
  Release(s);
  ++s.generation;
  return out;
}

// Removes every registration holding `key` but the preempting port's; false when none does.
bool RemoveKey(ReservationState& s, std::string_view port, std::uint64_t key, Attentions& out) {
  bool any = false;
  std::erase_if(s.registrants, [&](const Registrant& r) {
    if (r.key != key) return false;
    any = true;
    // The preempting port's own registration still counts for `any` but stays, so preempting one's
    // own key succeeds without unregistering oneself.
    if (r.port == port) return false;
    out.emplace_back(r.port, asc::kRegistrationsPreempted);
    return true;
  });
  return any;
}

ProutOutcome DoPreempt(ReservationState& s, std::string_view port, const ProutRequest& q) {
  ProutOutcome out;
  // Only here may the action key be 0; the caller keeps its registration and becomes the sole
  // holder under the type it asks for.
  if (s.reserved && IsAllRegistrantsType(s.type) && q.action_key == 0) {
    // Preempting an all-registrants reservation with key 0 removes everyone else.
    for (const Registrant& r : s.registrants) {
      if (r.port != port) out.attentions.emplace_back(r.port, asc::kRegistrationsPreempted);
    }
    std::erase_if(s.registrants, [&](const Registrant& r) { return r.port != port; });
    Reserve(s, port, q.type);
    ++s.generation;
    return out;
  }
  if (q.action_key == 0) return Verdict(ProutVerdict::kInvalidParameterField);
  const Registrant* holder =
      s.reserved && !IsAllRegistrantsType(s.type) ? FindRegistrant(s, s.holder) : nullptr;
  // Example: A holds WE with key 7; B preempts with action key 7 and type EA. A is removed and B
  // reserves EA; because the type changed, each registrant left other than B also gets the
  // released attention.
  const bool takes_reservation = holder != nullptr && holder->key == q.action_key;
  const std::uint8_t old_type = s.type;
  // A key no one holds is a conflict, even if a reservation exists.
  if (!RemoveKey(s, port, q.action_key, out.attentions)) return Verdict(ProutVerdict::kConflict);
  if (takes_reservation) {
    Reserve(s, port, q.type);
    // Those still registered learn that the reservation they shared changed under them.
    if (old_type != q.type) {
      for (const Registrant& r : s.registrants) {
        if (r.port != port) out.attentions.emplace_back(r.port, asc::kReservationsReleased);
      }
    }
  }
  ++s.generation;
  return out;
}

// Needs the caller to hold a single-holder reservation. The destination gets the action key and
// becomes holder; the type is kept.
ProutOutcome DoRegisterAndMove(ReservationState& s, std::string_view port, const ProutRequest& q) {
  if (!s.reserved || IsAllRegistrantsType(s.type) || !IsHolder(s, port)) {
    return Verdict(ProutVerdict::kConflict);
  }
  if (q.action_key == 0 || q.move_to.empty() || q.move_to == port) {
    return Verdict(ProutVerdict::kInvalidParameterField);
  }
  if (Registrant* dest = Find(s, q.move_to)) {
    dest->key = q.action_key;
  } else if (s.registrants.size() >= kMaxRegistrants) {
    return Verdict(ProutVerdict::kNoRoom);
  } else {
    s.registrants.push_back({q.move_to, q.action_key});
  }
  s.holder = q.move_to;
  if (q.unregister) {
    std::erase_if(s.registrants, [&](const Registrant& r) { return r.port == port; });
  }
  s.aptpl = q.aptpl;
  ++s.generation;
  return {};
}

}  // namespace

bool IsValidReservationType(std::uint8_t type) {
  // The registrants-only and all-registrants types are taken as one range, which relies on their
  // values being consecutive.
  return type == pr_type::kWriteExclusive || type == pr_type::kExclusiveAccess ||
         (type >= pr_type::kWriteExclusiveRegistrantsOnly &&
          type <= pr_type::kExclusiveAccessAllRegistrants);
}

bool IsAllRegistrantsType(std::uint8_t type) {
  return type == pr_type::kWriteExclusiveAllRegistrants ||
         type == pr_type::kExclusiveAccessAllRegistrants;
}

const Registrant* FindRegistrant(const ReservationState& s, std::string_view port) {
  for (const Registrant& r : s.registrants) {
    if (r.port == port) return &r;
  }
  return nullptr;
}

bool IsHolder(const ReservationState& s, std::string_view port) {
  if (!s.reserved) return false;
  if (IsAllRegistrantsType(s.type)) return FindRegistrant(s, port) != nullptr;
  return s.holder == port;
}

bool ReservationConflicts(const ReservationState& s, std::string_view port, Access access) {
  // Holders pass, and so do registrants under the sharing types; otherwise writes always conflict
  // and reads only under the exclusive access types. Example: an unregistered port reading under
  // WE passes.
  if (!s.reserved || access == Access::kAllowed || IsHolder(s, port)) return false;
  if (RegistrantsShareAccess(s.type) && FindRegistrant(s, port) != nullptr) return false;
  return access == Access::kWrite || IsExclusiveAccess(s.type);
}

ProutOutcome ApplyProut(ReservationState& s, std::string_view port, const ProutRequest& q) {
  const std::uint8_t sa = q.service_action;
  if (sa == prout::kRegister || sa == prout::kRegisterAndIgnore) {
    // REGISTER checks its own key, since an unregistered caller must be able to use it; it works
    // on a copy like the rest.
    ReservationState next = s;
    ProutOutcome out = Register(next, port, q, sa == prout::kRegisterAndIgnore);
    if (out.verdict == ProutVerdict::kGood) s = std::move(next);
    return out;
  }
  const Registrant* self = FindRegistrant(s, port);
  // For every other action the caller must be registered and send its current key.
  if (self == nullptr || self->key != q.key) return Verdict(ProutVerdict::kConflict);
  const bool typed = sa == prout::kReserve || sa == prout::kRelease || sa == prout::kPreempt ||
                     sa == prout::kPreemptAndAbort;
  if (typed && (q.scope != 0 || !IsValidReservationType(q.type))) {
    // RELEASE with no reservation to release ignores the type; anything else needs a valid one.
    if (!(sa == prout::kRelease && (!s.reserved || !IsHolder(s, port)))) {
      return Verdict(ProutVerdict::kInvalidScopeOrType);
    }
  }
  ReservationState next = s;
  ProutOutcome out;
  switch (sa) {
    case prout::kReserve:
      out = DoReserve(next, port, q);
      break;
    case prout::kRelease:
      out = DoRelease(next, port, q);
      break;
    case prout::kClear:
      out = DoClear(next, port);
      break;
    case prout::kPreempt:
    case prout::kPreemptAndAbort:
      out = DoPreempt(next, port, q);
      break;
    case prout::kRegisterAndMove:
      out = DoRegisterAndMove(next, port, q);
      break;
    default:
      // An action outside the list is refused before anything is committed.
      return Verdict(ProutVerdict::kInvalidScopeOrType);
  }
  if (out.verdict == ProutVerdict::kGood) s = std::move(next);
  return out;
}

void BuildPrinData(const ReservationState& s, std::uint8_t service_action, bool persist_capable,
                   std::vector<std::uint8_t>& d) {
  switch (service_action) {
    case 0:  // READ KEYS
      // Each case starts with an 8-byte header: the generation, then the length of what follows,
      // both filled in at the end from the final size. Example: three registrants give 8 + 24
      // bytes and a length of 24.
      d.assign(8, 0);
      for (const Registrant& r : s.registrants) {
        d.resize(d.size() + 8);
        Put64(&d[d.size() - 8], r.key);
      }
      break;
    case 1:  // READ RESERVATION
      d.assign(s.reserved ? 24 : 8, 0);
      if (s.reserved) {
        // The all-registrants types show key 0: every registrant holds the reservation.
        const Registrant* holder = FindRegistrant(s, s.holder);
        // With no registration for the holder the key stays 0.
        if (!IsAllRegistrantsType(s.type) && holder != nullptr) Put64(&d[8], holder->key);
        d[21] = s.type;  // scope 0: the logical unit
      }
      break;
    case 2:  // REPORT CAPABILITIES
      d.assign(8, 0);
      // REPORT CAPABILITIES writes its own length and returns early, skipping the common header
      // fill.
      Put16(&d[0], 8);
      // CRH; ATP_C (one target port: all of them is this one); PTPL_C.
      d[2] = static_cast<std::uint8_t>(0x10 | 0x04 | (persist_capable ? 0x01 : 0));
      d[3] = static_cast<std::uint8_t>(0x80 | (s.aptpl ? 0x01 : 0));  // TMV, PTPL_A
      d[4] = 0x80 | 0x40 | 0x20 | 0x08 | 0x02;  // WR_EX_AR, EX_AC_RO, WR_EX_RO, EX_AC, WR_EX
      d[5] = 0x01;                              // EX_AC_AR
      return;
    default: {  // READ FULL STATUS
      d.assign(8, 0);
      for (const Registrant& r : s.registrants) {
        const std::vector<std::uint8_t> id = EncodeTransportId(r.port);
        const std::size_t at = d.size();
        // Each descriptor is 24 bytes followed by the TransportID: the key first, the ID's length
        // at offset 20.
        d.resize(at + 24 + id.size(), 0);
        Put64(&d[at], r.key);
        // Under the all-registrants types every registrant is marked as holder.
        if (IsHolder(s, r.port)) {
          d[at + 12] = 0x01;  // R_HOLDER
          d[at + 13] = s.type;
        }
        Put32(&d[at + 20], static_cast<std::uint32_t>(id.size()));
        std::copy(id.begin(), id.end(), d.begin() + static_cast<std::ptrdiff_t>(at + 24));
      }
      break;
    }
  }
  Put32(&d[0], s.generation);
  Put32(&d[4], static_cast<std::uint32_t>(d.size() - 8));
}

std::vector<std::uint8_t> EncodeTransportId(std::string_view port) {
  // The initiator port alone: the target port after '|' is ours, not the initiator's name.
  port = port.substr(0, port.find('|'));
  // Example: "abc,i,0x1|tgt" becomes "abc,i,0x1", 9 bytes; with its null, 10; rounded up to 12,
  // then raised to the minimum of 20, so the ID is 24 bytes.
  const std::size_t name = port.size() + 1;  // with its terminating null
  const std::size_t padded = std::max<std::size_t>((name + 3) / 4 * 4, 20);
  std::vector<std::uint8_t> id(4 + padded, 0);
  id[0] = 0x40 | 0x05;  // format 01b: initiator port name; protocol iSCSI
  Put16(&id[2], static_cast<std::uint32_t>(padded));
  std::copy(port.begin(), port.end(), id.begin() + 4);
  return id;
}

std::string DecodeTransportId(const std::uint8_t* id, std::size_t length) {
  // Accepts only the format and protocol EncodeTransportId writes and a declared length that fits
  // the buffer.
  if (length < 24 || (id[0] & 0x0F) != 0x05 || (id[0] >> 6) != 0x01) return {};
  const std::size_t declared = Get16(std::span(id, length), 2);
  if (declared < 20 || 4 + declared > length) return {};
  std::string port;
  // Reads up to the first null or the declared length, lowercasing as it goes.
  for (std::size_t i = 4; i < 4 + declared && id[i] != 0; ++i) {
    port.push_back(static_cast<char>(std::tolower(id[i])));
  }
  // A name without the ",i,0x" part names no initiator port, so it yields empty.
  return port.find(",i,0x") == std::string::npos ? std::string() : port;
}

}  // namespace vandelor::iscsi::scsi

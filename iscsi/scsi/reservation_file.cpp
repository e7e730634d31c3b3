/*
 * Turns a reservation state into a line-based text and back, and keeps that text in one file of a
 * state folder. Encoding writes a magic line, the owner, an aptpl line only when the flag is off,
 * the generation, a key line per registrant, a reservation line when one is held, and a checksum
 * of everything before it. Decoding checks the checksum, then the magic and owner lines, then
 * parses the rest line by line. ReservationFile binds both to a named file, which Save replaces
 * whole.
 */
#include "iscsi/scsi/reservation_file.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vandelor::iscsi::scsi {
namespace {

constexpr char kMagic[] = "vandelor persistent reservations 1";

// Each byte is xored into the hash, which is then multiplied by a fixed constant; any change to
// the body, the owner line included, changes the checksum line Decode expects.
std::uint64_t Checksum(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Sixteen zero-padded lower-case hex digits, e.g. 0x1a as 000000000000001a; ParseLine refuses a
// key without exactly sixteen.
std::string Hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Applies one body line to s: generation and aptpl lines overwrite, each key line appends a
// registrant, and a reservation line sets reserved, type and holder. A number that cannot be read
// sets failbit, so "generation x" fails the check at the end.
template <typename Damaged>
void ParseLine(const std::string& line, ReservationState& s, const Damaged& damaged) {
  std::istringstream fields(line);
  std::string word;
  fields >> word;
  if (word == "generation") {
    fields >> s.generation;
  } else if (word == "key") {
    std::string key;
    Registrant r;
    fields >> key >> r.port;
    char* end = nullptr;
    r.key = std::strtoull(key.c_str(), &end, 16);
    if (key.size() != 16 || *end != '\0' || r.port.empty()) throw damaged("bad key line");
    s.registrants.push_back(std::move(r));
  } else if (word == "aptpl") {
    fields >> s.aptpl;
  } else if (word == "reservation") {
    unsigned type = 0;
    fields >> type >> s.holder;
    s.type = static_cast<std::uint8_t>(type);
    s.reserved = true;
    // "*" is how Encode writes an empty holder.
    if (s.holder == "*") s.holder.clear();
    if (!IsValidReservationType(s.type)) throw damaged("unknown reservation type");
  } else {
    throw damaged("unknown line \"" + line + "\"");
  }
  if (fields.fail()) throw damaged("bad line \"" + line + "\"");
}

}  // namespace

std::string EncodeReservations(const ReservationState& s, const std::string& owner) {
  std::string text = std::string(kMagic) + "\n";
  text += "owner " + owner + "\n";
  // A file exists only with APTPL; state kept for other targets may be without it.
  if (!s.aptpl) text += "aptpl 0\n";
  text += "generation " + std::to_string(s.generation) + "\n";
  for (const Registrant& r : s.registrants) text += "key " + Hex(r.key) + " " + r.port + "\n";
  if (s.reserved) {
    text +=
        "reservation " + std::to_string(s.type) + " " + (s.holder.empty() ? "*" : s.holder) + "\n";
  }
  text += "checksum " + Hex(Checksum(text)) + "\n";
  return text;
}

ReservationState DecodeReservations(const std::string& text, const std::string& owner,
                                    const std::string& where) {
  auto damaged = [&](const std::string& why) {
    return std::runtime_error(where + " is damaged (" + why +
                              "); remove it to start without the kept reservations");
  };
  // The last "checksum " marks where the body ends; the checksum line must be exactly the one
  // Encode would write, so any byte after it fails the comparison.
  const auto sum_at = text.rfind("checksum ");
  if (sum_at == std::string::npos || text.empty() || text.back() != '\n')
    throw damaged("it is incomplete");
  const std::string body = text.substr(0, sum_at);
  if (text.substr(sum_at) != "checksum " + Hex(Checksum(body)) + "\n") {
    throw damaged("its checksum does not match");
  }
  std::istringstream in(body);
  std::string line;
  if (!std::getline(in, line) || line != kMagic) throw damaged("it is not a reservation file");
  // Another owner gets a message of its own: move the file away rather than remove it.
  if (!std::getline(in, line) || line != "owner " + owner) {
    throw std::runtime_error(where + " belongs to another disk (" + line + ", this is " + owner +
                             "); move it away to start without its reservations");
  }
  ReservationState s;
  // Encode writes an aptpl line only to turn the flag off, so a text without one has it set.
  s.aptpl = true;
  while (std::getline(in, line)) {
    ParseLine(line, s, damaged);
  }
  return s;
}

ReservationFile::ReservationFile(std::shared_ptr<const StateFolder> folder, std::string name,
                                 std::string owner)
    : folder_(std::move(folder)), name_(std::move(name)), owner_(std::move(owner)) {}

std::string ReservationFile::Encode(const ReservationState& s) const {
  return EncodeReservations(s, owner_);
}

ReservationState ReservationFile::Decode(const std::string& text) const {
  return DecodeReservations(text, owner_, "reservation state file " + path());
}

std::optional<ReservationState> ReservationFile::Load() const {
  // A temporary left by a crash before its rename never was the state.
  folder_->ClearTemporaries(name_);
  // A StateError from the folder is rethrown naming the file; no file gives nullopt, and Decode's
  // errors pass through.
  std::optional<std::string> text;
  try {
    text = folder_->Read(name_);
  } catch (const StateError& e) {
    throw std::runtime_error(std::string("reservation state file ") + e.what() +
                             "; remove it to start without the kept reservations");
  }
  if (!text) return std::nullopt;
  return Decode(*text);
}

int ReservationFile::Save(const ReservationState& state) const {
  return folder_->Replace(name_, Encode(state));
}

int ReservationFile::Remove() const {
  return folder_->Remove(name_);
}

}  // namespace vandelor::iscsi::scsi

#include "iscsi/scsi/reservation_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vandelor::iscsi::scsi {
namespace {

constexpr char kMagic[] = "vandelor persistent reservations 1";

std::uint64_t Checksum(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string Hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

int WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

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
  } else if (word == "reservation") {
    unsigned type = 0;
    fields >> type >> s.holder;
    s.type = static_cast<std::uint8_t>(type);
    s.reserved = true;
    if (s.holder == "*") s.holder.clear();
    if (!IsValidReservationType(s.type)) throw damaged("unknown reservation type");
  } else {
    throw damaged("unknown line \"" + line + "\"");
  }
  if (fields.fail()) throw damaged("bad line \"" + line + "\"");
}

}  // namespace

ReservationFile::ReservationFile(std::string path, std::string owner)
    : path_(std::move(path)), owner_(std::move(owner)) {}

std::string ReservationFile::Encode(const ReservationState& s) const {
  std::string text = std::string(kMagic) + "\n";
  text += "owner " + owner_ + "\n";
  text += "generation " + std::to_string(s.generation) + "\n";
  for (const Registrant& r : s.registrants) text += "key " + Hex(r.key) + " " + r.port + "\n";
  if (s.reserved) {
    text +=
        "reservation " + std::to_string(s.type) + " " + (s.holder.empty() ? "*" : s.holder) + "\n";
  }
  text += "checksum " + Hex(Checksum(text)) + "\n";
  return text;
}

ReservationState ReservationFile::Decode(const std::string& text) const {
  auto damaged = [&](const std::string& why) {
    return std::runtime_error("reservation state file " + path_ + " is damaged (" + why +
                              "); remove it to start without the kept reservations");
  };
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
  if (!std::getline(in, line) || line != "owner " + owner_) {
    throw std::runtime_error("reservation state file " + path_ + " belongs to another disk (" +
                             line + ", this is " + owner_ +
                             "); move it away to start without its reservations");
  }
  ReservationState s;
  s.aptpl = true;
  while (std::getline(in, line)) {
    ParseLine(line, s, damaged);
  }
  return s;
}

std::optional<ReservationState> ReservationFile::Load() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("reservation state file " + path_ +
                             " cannot be read: " + std::strerror(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Decode(text);
}

int ReservationFile::Save(const ReservationState& state) const {
  const std::string temp = path_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = WriteAll(fd, Encode(state));
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  return SyncFolder();
}

int ReservationFile::Remove() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errno;
  return SyncFolder();
}

int ReservationFile::SyncFolder() const {
  const int dir = ::open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int error = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  return error;
}

}  // namespace vandelor::iscsi::scsi

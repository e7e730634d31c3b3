#include "iscsi/pdu/codec.h"

#include <cstdio>

namespace vandelor::iscsi {

std::optional<std::uint64_t> DecodeLun(std::uint64_t field) {
  if ((field & 0x0000FFFFFFFFFFFFull) != 0) return std::nullopt;  // second level and beyond
  const auto b0 = static_cast<std::uint8_t>(field >> 56);
  const auto b1 = static_cast<std::uint8_t>(field >> 48);
  switch (b0 >> 6) {
    case 0:  // peripheral device addressing: bus 0 only
      if ((b0 & 0x3F) != 0) return std::nullopt;
      return b1;
    case 1:  // flat space addressing
      return (std::uint64_t{b0 & 0x3Fu} << 8) | b1;
    default:
      return std::nullopt;
  }
}

std::uint64_t EncodeLun(std::uint64_t lun) {
  if (lun < 256) return lun << 48;
  return ((0x4000 | (lun & 0x3FFF)) << 48);
}

bool AssembleCdb(const Bhs& bhs, std::span<const std::uint8_t> ahs,
                 std::vector<std::uint8_t>& cdb) {
  const auto header_cdb = bhs.cdb();
  cdb.assign(header_cdb.begin(), header_cdb.end());
  bool extended = false;
  std::size_t pos = 0;
  while (pos < ahs.size()) {
    if (ahs.size() - pos < 4) return false;
    const std::uint16_t length = GetBe16(&ahs[pos]);
    const std::uint8_t type = ahs[pos + 2];
    const std::size_t body = pos + 3;  // the type-specific byte is the first of `length`
    const std::size_t end = body + length;
    if (length == 0 || end > ahs.size()) return false;
    if (type == 1) {
      if (extended) return false;
      extended = true;
      // The first byte of the segment is reserved; the rest continues the CDB.
      cdb.insert(cdb.end(), ahs.begin() + static_cast<std::ptrdiff_t>(body + 1),
                 ahs.begin() + static_cast<std::ptrdiff_t>(end));
    }
    pos = end + PadLength(static_cast<std::uint32_t>(end));
  }
  return true;
}

std::string DescribeBhs(const Bhs& bhs) {
  // Fields by word: what they mean depends on the opcode, and the dump serves them all.
  char line[256];
  std::snprintf(line, sizeof line,
                "op=0x%02x%s flags=0x%02x ahs=%u data=%u itt=0x%08x w20=0x%08x w24=0x%08x "
                "w28=0x%08x w32=0x%08x w36=0x%08x w40=0x%08x w44=0x%08x",
                bhs.opcode(), bhs.immediate() ? "(I)" : "", bhs.flags(), bhs.total_ahs_length(),
                bhs.data_segment_length(), bhs.itt(), bhs.word(5), bhs.word(6), bhs.word(7),
                bhs.word(8), bhs.word(9), bhs.word(10), bhs.word(11));
  return line;
}

std::string HexText(std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, value);
  return buf;
}

std::string IsidText(const Isid& isid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", isid[0], isid[1], isid[2], isid[3],
                isid[4], isid[5]);
  return buf;
}

std::string HostPortText(std::string_view host, std::uint16_t port) {
  std::string out;
  // An IPv6 address is bracketed, so its colons are not taken for the port's.
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace vandelor::iscsi

// The iSCSI PDU as it travels, beyond its header: padding, additional header segments, the
// 8-byte LUN field, and the texts that name a portal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/iscsi_codes.h"

namespace vandelor::iscsi {

// Bytes of padding that bring a segment of `length` bytes to a multiple of four.
inline constexpr std::uint32_t PadLength(std::uint32_t length) {
  return (4 - length % 4) % 4;
}

// The LUN number an 8-byte LUN field addresses, for single-level peripheral (00b) and flat
// (01b) addressing; nullopt for other methods or a non-zero second level.
std::optional<std::uint64_t> DecodeLun(std::uint64_t field);
// The field a target uses for a LUN number: peripheral addressing below 256, flat above.
std::uint64_t EncodeLun(std::uint64_t lun);

// The CDB of a SCSI Command PDU: the 16 bytes of the header followed by the extended CDB
// additional header segment (type 1) when present. Returns false when the AHS area is
// malformed (a segment running past its end, or an extended CDB AHS given twice).
bool AssembleCdb(const Bhs& bhs, std::span<const std::uint8_t> ahs, std::vector<std::uint8_t>& cdb);

// One line describing a header, for the most detailed console output.
std::string DescribeBhs(const Bhs& bhs);

// A field in hexadecimal for the console: "0x" and `digits` digits ("0x1c", "0x00000010").
std::string HexText(std::uint32_t value, int digits);
inline std::string HexText(std::uint8_t value) {
  return HexText(value, 2);
}

// The ISID as twelve hex digits, as the console shows it.
std::string IsidText(const Isid& isid);

// "host:port", with an IPv6 address in brackets ("[::1]:3260").
std::string HostPortText(std::string_view host, std::uint16_t port);

}  // namespace vandelor::iscsi

// The commands the disk decodes: the CDB bits each one accepts, where its LBA and transfer
// length lie, and the handler that runs it. The same masks drive the reserved-field check and
// the usage data of REPORT SUPPORTED OPERATION CODES, so what the device reports is what it
// accepts; the same layout feeds every block command's range checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "iscsi/scsi/lun.h"
#include "iscsi/scsi/reservations.h"

namespace vandelor::iscsi::scsi {

class Disk;
struct Range;

// Where a CDB keeps its LBA and its transfer length, as byte offsets and widths (0: absent).
struct CdbLayout {
  std::uint8_t lba_at = 0;
  std::uint8_t lba_size = 0;  // 3 is the 21-bit LBA of the 6-byte CDBs
  std::uint8_t length_at = 0;
  std::uint8_t length_size = 0;
  bool zero_length_means_256 = false;  // READ(6) and WRITE(6)
};

// Runs one decoded command. Data-in goes to d; the range holds what the layout decoded.
using CommandHandler = void (Disk::*)(const ScsiRequest& q, const Range& range, ScsiResponse& r,
                                      std::vector<std::uint8_t>& d);

// A test of CDB bits: (cdb[byte] & mask) == value. {0, 0, 0} holds for every CDB.
struct CdbBits {
  std::uint8_t byte = 0;
  std::uint8_t mask = 0;
  std::uint8_t value = 0;
};
inline constexpr CdbBits kAnyCdb{};
// Whether the bits are given and the CDB has them.
bool Holds(const std::optional<CdbBits>& bits, std::span<const std::uint8_t> cdb);

// How a command stands while a sanitize runs or after one failed.
enum class Sanitizing : std::uint8_t {
  kRefused,   // touches the medium: waits for no sanitize, and none may start under it
  kAllowed,   // only describes the device
  kSanitize,  // SANITIZE itself: refused while one runs, and the one way out of a failure
};

// The image I/O a row ends with, started once its handler found the command sound. Such a row
// is asynchronous: its task completes from the I/O's end, possibly after Execute returned.
enum class BlockIo : std::uint8_t {
  kNone,          // runs to its end within Execute
  kRead,          // reads the blocks into the data-in the handler sized
  kWrite,         // writes the data-out (WRITE(6), which has no FUA bit)
  kWriteWithFua,  // the same, through to stable storage when FUA (byte 1, 0x08) is set
  kWriteDurable,  // the same, always through to stable storage
  kSync,          // flushes the image
};

// What the device checks around a command's handler, so that every fact about one command
// stays in its row.
struct CommandFacts {
  // Writes or deallocates blocks: refused while the medium is write-protected.
  bool changes_medium = false;
  // Needs the disk to itself: among the commands in flight on its LUN it starts once every
  // earlier one has ended, and later ones wait for it. Reads that must see a write's result
  // before writing (COMPARE AND WRITE, ORWRITE), commands that change the device rather than
  // blocks, and those whose blocks are too many to set against others by range.
  bool exclusive = false;
  Sanitizing sanitizing = Sanitizing::kRefused;
  // How it stands against a persistent reservation another nexus holds, and the CDB bits that
  // make it harmless whatever its class (starting the unit, allowing removal).
  Access access = Access::kWrite;
  std::optional<CdbBits> access_allowed_when = std::nullopt;
  // Runs while another nexus holds an SPC-2 reservation.
  bool passes_legacy_reservation = false;
  // Runs past a pending unit attention (REQUEST SENSE reports it as its data).
  bool passes_unit_attention = false;
  // Answered for a LUN that is not here, so an initiator can find the one that is.
  std::optional<CdbBits> answers_absent_lun_when = std::nullopt;
  // Answered from the page cache without waiting for the disk or other sessions.
  std::optional<CdbBits> returns_at_once_when = std::nullopt;
  // Its handler writes every byte of the data-in it sizes, so old contents need no clearing.
  bool fills_data_in = false;
  // The I/O it ends with, when it is asynchronous.
  BlockIo io = BlockIo::kNone;
  // Offered only by a unit that gateways on several hosts serve (asymmetric access): any other
  // answers it as a service action it does not know, and does not report it.
  bool needs_gateways = false;
};

struct CommandInfo {
  std::uint8_t opcode = 0;
  bool has_service_action = false;
  std::uint16_t service_action = 0;
  std::uint8_t cdb_length = 0;
  // Bits each CDB byte may have set; byte 0 (the operation code) and a service action field
  // are matched elsewhere and left out here.
  std::array<std::uint8_t, 16> accepted{};
  // Nominal command timeout in seconds for the timeouts descriptor (0: not specified).
  std::uint32_t nominal_timeout = 0;
  CdbLayout layout{};
  CommandHandler handler = nullptr;
  CommandFacts facts{};
};

std::span<const CommandInfo> SupportedCommands();

struct CommandLookup {
  const CommandInfo* info = nullptr;  // the command, when supported
  bool opcode_known = false;          // the opcode is ours but the service action is not
};
CommandLookup FindCommand(std::uint8_t opcode, std::uint16_t service_action);
// The service action of a CDB whose opcode carries one (0 otherwise).
std::uint16_t ServiceActionOf(std::span<const std::uint8_t> cdb);
bool OpcodeHasServiceActions(std::uint8_t opcode);

// How the command stands against a reservation another nexus holds.
Access ReservationAccess(const CommandInfo& info, std::span<const std::uint8_t> cdb);

// The first CDB bit set outside what the command accepts: byte index and bit number.
struct RefusedBit {
  std::uint16_t byte = 0;
  int bit = 0;
};
std::optional<RefusedBit> FindReservedBit(const CommandInfo& info,
                                          std::span<const std::uint8_t> cdb);

// The LBA and transfer length where the command's layout puts them.
Range DecodeRange(const CommandInfo& info, std::span<const std::uint8_t> cdb);

// What ordering the commands in flight needs to know of one. Without a range the command
// touches no block it can name: a writer may then touch any, a reader none.
struct CommandOrdering {
  bool exclusive = false;
  bool writes = false;
  bool has_range = false;
  std::uint64_t lba = 0;
  std::uint64_t blocks = 0;
};
// From the command's row; an unknown command is a reader without a range, refused before it
// touches anything.
CommandOrdering OrderingOf(std::span<const std::uint8_t> cdb);

// CDB usage data as REPORT SUPPORTED OPERATION CODES shows it (cdb_length bytes).
std::array<std::uint8_t, 16> UsageData(const CommandInfo& info);

}  // namespace vandelor::iscsi::scsi

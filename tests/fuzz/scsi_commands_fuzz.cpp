// The SCSI disk on an image in memory: a sequence of commands from up to three initiator ports,
// with logins, logouts and resets between them. Beyond the sanitizers, it checks what every
// answer must be (sense data exactly when the status asks for it) and reads the CDBs of the
// plain reads and writes on its own, so a decoding slip in the command table shows as data
// read from, or written to, the wrong blocks.
//
// Input: the capacity (two bytes), then commands until the input ends: a byte saying what to
// do and its fields (see Step below).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "iscsi/big_endian.h"
#include "iscsi/scsi/block_image.h"
#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/lun.h"
#include "tests/fuzz/fuzz_support.h"

using namespace vandelor::iscsi;
using vandelor::fuzz::ByteReader;
using vandelor::fuzz::MemoryImage;

namespace {

constexpr std::uint64_t kImageBytes = 1u << 20;
constexpr std::uint32_t kBlock = 512;
constexpr int kMostCommands = 48;
// The initiator ports of the three nexuses, as the transport names them.
constexpr const char* kPorts[] = {"iqn.2026-01.fuzz:a,i,0x800000000001",
                                  "iqn.2026-01.fuzz:b,i,0x800000000002",
                                  "iqn.2026-01.fuzz:a,i,0x800000000003"};

struct Transfer {
  bool write = false;
  std::uint64_t lba = 0;
  std::uint64_t blocks = 0;
};

// The plain READ and WRITE commands as SBC lays them out, decoded without the device's table.
std::optional<Transfer> PlainTransfer(std::span<const std::uint8_t> cdb) {
  if (cdb.empty()) return std::nullopt;
  const std::uint8_t* c = cdb.data();
  switch (cdb[0]) {
    case 0x08:  // READ (6)
    case 0x0A:  // WRITE (6): a length of 0 means 256 blocks
      if (cdb.size() < 6) return std::nullopt;
      return Transfer{cdb[0] == 0x0A, GetBe24(c + 1) & 0x1FFFFFu, c[4] == 0 ? 256u : c[4]};
    case 0x28:  // READ (10)
    case 0x2A:  // WRITE (10)
      if (cdb.size() < 10) return std::nullopt;
      return Transfer{cdb[0] == 0x2A, GetBe32(c + 2), GetBe16(c + 7)};
    case 0xA8:  // READ (12)
    case 0xAA:  // WRITE (12)
      if (cdb.size() < 12) return std::nullopt;
      return Transfer{cdb[0] == 0xAA, GetBe32(c + 2), GetBe32(c + 6)};
    case 0x88:  // READ (16)
    case 0x8A:  // WRITE (16)
      if (cdb.size() < 16) return std::nullopt;
      return Transfer{cdb[0] == 0x8A, GetBe64(c + 2), GetBe32(c + 10)};
    default:
      return std::nullopt;
  }
}

void CheckAnswer(const ScsiRequest& q, const ScsiResponse& r, const std::vector<std::uint8_t>& d,
                 std::uint64_t lun, std::uint64_t capacity, const MemoryImage& image) {
  // Sense data exactly with CHECK CONDITION, in the fixed format the transport sends.
  if (r.status == ScsiStatus::kCheckCondition) {
    FUZZ_CHECK(r.sense_length >= 8 && r.sense_length <= r.sense.size());
    FUZZ_CHECK((r.sense[0] & 0x7F) == 0x70 || (r.sense[0] & 0x7F) == 0x71);
  } else {
    FUZZ_CHECK(r.sense_length == 0);
  }
  FUZZ_CHECK(d.size() <= kMaxTransferBytes);

  const auto transfer = PlainTransfer(q.cdb);
  if (!transfer || q.lun != lun || r.status != ScsiStatus::kGood) return;
  // Only a command inside the disk may succeed, and it touches exactly its blocks.
  FUZZ_CHECK(transfer->lba <= capacity && transfer->blocks <= capacity - transfer->lba);
  const std::uint64_t offset = transfer->lba * kBlock;
  const std::uint64_t wanted = transfer->blocks * kBlock;
  if (transfer->write) {
    const std::size_t written =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, q.data_out.size()));
    const auto on_disk = image.Read(offset, written);
    FUZZ_CHECK(written == 0 || std::memcmp(on_disk.data(), q.data_out.data(), written) == 0);
  } else {
    const std::size_t read =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, q.expected_length));
    FUZZ_CHECK(d.size() == read);
    const auto on_disk = image.Read(offset, read);
    FUZZ_CHECK(read == 0 || std::memcmp(on_disk.data(), d.data(), read) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static MemoryImage image(kImageBytes);
  image.Wipe();
  ByteReader in({bytes, size});
  const std::uint64_t capacity = 1 + in.Number<std::uint16_t>() % (kImageBytes / kBlock);
  const std::uint64_t lun_number = 0;

  DiskOptions options;
  options.lun = lun_number;
  options.image_path = image.path();
  options.capacity_sectors = capacity;
  options.state = image.state();
  const std::unique_ptr<Lun> lun = scsi::MakeDisk(options, scsi::OpenBlockImage(image.path()));

  std::vector<std::uint8_t> data_in;
  std::vector<std::uint8_t> cdb;
  // The data-out of a command: what the input gives, then a fixed pattern up to the expected
  // length (filled once: refilling megabytes per command would be most of the run's time).
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> p(kMaxTransferBytes);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(k * 7 + k / 512);
    return p;
  }();
  static std::vector<std::uint8_t> data_out = pattern;
  for (int i = 0; i < kMostCommands && !in.empty(); ++i) {
    // What to do: the low two bits; which of three initiator ports: the next two.
    const std::uint8_t what = in.Byte();
    const NexusId nexus = 1 + ((what >> 2) & 3) % 3;
    switch (what & 3) {
      case 0:
        lun->NexusLoggedIn(nexus, kPorts[nexus - 1]);
        continue;
      case 1:
        if ((what & 0x10) != 0) {
          lun->Reset(nexus);
        } else {
          lun->NexusLoggedOut(nexus);
        }
        continue;
      default:
        break;
    }
    // A command: flags, CDB length and bytes, expected length, data-out.
    const std::uint8_t flags = in.Byte();
    ScsiRequest q;
    q.nexus = nexus;
    q.lun = (flags & 0x80) != 0 ? 1 : lun_number;  // now and then a LUN that is not there
    q.read = (flags & 1) != 0;
    q.write = (flags & 2) != 0;
    const auto cdb_length = in.Byte() % 33;
    const auto cdb_bytes = in.Take(cdb_length);
    cdb.assign(cdb_bytes.begin(), cdb_bytes.end());
    q.cdb = cdb;
    // Mostly a few blocks; up to the largest transfer one time in eight.
    q.expected_length = (flags & 0x1C) == 0x1C ? in.UpTo(kMaxTransferBytes) : in.UpTo(8 * kBlock);
    std::span<const std::uint8_t> given;
    if (q.write) {
      // The transport delivers exactly the expected length.
      given = in.Take(std::min<std::size_t>(in.Number<std::uint16_t>(), q.expected_length));
      std::copy(given.begin(), given.end(), data_out.begin());
      q.data_out = std::span<const std::uint8_t>(data_out).first(q.expected_length);
    }
    const ScsiResponse r = lun->ExecuteAndWait(q, data_in);
    CheckAnswer(q, r, data_in, lun_number, capacity, image);
    std::copy_n(pattern.begin(), given.size(), data_out.begin());
  }
  return 0;
}

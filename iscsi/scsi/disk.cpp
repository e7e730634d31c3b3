#include "iscsi/scsi/disk.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

constexpr std::uint64_t kLargestLun = 16383;  // flat space addressing

std::uint64_t Fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool IsRead(std::uint8_t opcode) {
  return opcode == op::kRead6 || opcode == op::kRead10 || opcode == op::kRead12 ||
         opcode == op::kRead16;
}

}  // namespace

Disk::Disk(const DiskOptions& options, std::unique_ptr<BlockImage> image)
    : lun_(options.lun), blocks_(options.capacity_sectors), image_(std::move(image)) {
  const std::uint64_t hash =
      Fnv1a(std::to_string(lun_), Fnv1a(std::string_view("\0", 1), Fnv1a(image_->Identity())));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) serial_[i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
  naa_ = (std::uint64_t{3} << 60) | (hash & 0x0FFFFFFFFFFFFFFFull);
  allocation_blocks_ = std::max<std::uint32_t>(image_->AllocationUnit() / kBlockSize, 1);
}

// --- dispatch ---

ScsiResponse Disk::Execute(const ScsiRequest& q, std::vector<std::uint8_t>& d) {
  // A read overwrites the buffer whole, so it keeps what the vector holds: growing a cleared
  // vector would zero every byte first, half again the cost of the read itself.
  const bool read = !q.cdb.empty() && IsRead(q.cdb[0]) && q.lun == lun_;
  if (!read) d.clear();
  ScsiResponse r = Dispatch(q, d);
  if (read && r.status != ScsiStatus::kGood) d.clear();
  return r;
}

ScsiResponse Disk::Dispatch(const ScsiRequest& q, std::vector<std::uint8_t>& d) {
  ScsiResponse r;
  const auto cdb = q.cdb;
  if (cdb.empty()) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidCommandOperationCode);
    return r;
  }
  if (q.lun != lun_) return ExecuteForAbsentLun(q, d);

  const std::uint8_t opcode = cdb[0];
  // These three run past a unit attention; REQUEST SENSE reports it as its data.
  if (opcode != op::kInquiry && opcode != op::kReportLuns && opcode != op::kRequestSense &&
      TakeUnitAttention(q.nexus, r)) {
    return r;
  }

  const CommandLookup lookup = FindCommand(opcode, ServiceActionOf(cdb));
  if (lookup.info == nullptr) {
    if (lookup.opcode_known) {
      SetInvalidField(r, 1, 4);
    } else {
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidCommandOperationCode);
    }
    return r;
  }
  if (cdb.size() < lookup.info->cdb_length) {
    SetInvalidField(r, 0);
    return r;
  }
  if (const auto refused = FindReservedBit(*lookup.info, cdb)) {
    SetInvalidField(r, refused->byte, refused->bit);
    return r;
  }

  switch (opcode) {
    case op::kTestUnitReady:
      break;
    case op::kRequestSense:
      RequestSense(q, r, d, true);
      break;
    case op::kInquiry:
      Inquiry(q, r, d, true);
      break;
    case op::kReportLuns:
      ReportLuns(q, r, d);
      break;
    case op::kModeSense6:
    case op::kModeSense10:
      ModeSense(q, r, d);
      break;
    case op::kStartStopUnit:
      StartStopUnit(q, r);
      break;
    case op::kPreventAllow:
      PreventAllow(q, r);
      break;
    case op::kReadCapacity10:
      ReadCapacity10(q, r, d);
      break;
    case op::kServiceActionIn16:
      if (ServiceActionOf(cdb) == op::kSaReadCapacity16) {
        ReadCapacity16(q, r, d);
      } else {
        GetLbaStatus(q, r, d);
      }
      break;
    case op::kMaintenanceIn:
      ReportSupportedOpcodes(q, r, d);
      break;

    case op::kRead6: {
      const std::uint32_t count = cdb[4] == 0 ? 256 : cdb[4];
      Read(q, r, d, {Get24(cdb, 1) & 0x1FFFFF, count}, 4);
      break;
    }
    case op::kRead10:
      Read(q, r, d, {Get32(cdb, 2), Get16(cdb, 7)}, 7);
      break;
    case op::kRead12:
      Read(q, r, d, {Get32(cdb, 2), Get32(cdb, 6)}, 6);
      break;
    case op::kRead16:
      Read(q, r, d, {Get64(cdb, 2), Get32(cdb, 10)}, 10);
      break;

    case op::kWrite6: {
      const std::uint32_t count = cdb[4] == 0 ? 256 : cdb[4];
      Write(q, r, {Get24(cdb, 1) & 0x1FFFFF, count}, 4, false);
      break;
    }
    case op::kWrite10:
      Write(q, r, {Get32(cdb, 2), Get16(cdb, 7)}, 7, (cdb[1] & 0x08) != 0);
      break;
    case op::kWrite12:
      Write(q, r, {Get32(cdb, 2), Get32(cdb, 6)}, 6, (cdb[1] & 0x08) != 0);
      break;
    case op::kWrite16:
      Write(q, r, {Get64(cdb, 2), Get32(cdb, 10)}, 10, (cdb[1] & 0x08) != 0);
      break;

    // WRITE AND VERIFY promises the data is on the medium: the write is followed by a flush.
    case op::kWriteVerify10:
      Write(q, r, {Get32(cdb, 2), Get16(cdb, 7)}, 7, true);
      break;
    case op::kWriteVerify12:
      Write(q, r, {Get32(cdb, 2), Get32(cdb, 6)}, 6, true);
      break;
    case op::kWriteVerify16:
      Write(q, r, {Get64(cdb, 2), Get32(cdb, 10)}, 10, true);
      break;

    case op::kVerify10:
      Verify(q, r, {Get32(cdb, 2), Get16(cdb, 7)}, 7);
      break;
    case op::kVerify12:
      Verify(q, r, {Get32(cdb, 2), Get32(cdb, 6)}, 6);
      break;
    case op::kVerify16:
      Verify(q, r, {Get64(cdb, 2), Get32(cdb, 10)}, 10);
      break;

    case op::kPrefetch10:
      Prefetch(r, {Get32(cdb, 2), Get16(cdb, 7)});
      break;
    case op::kPrefetch16:
      Prefetch(r, {Get64(cdb, 2), Get32(cdb, 10)});
      break;
    case op::kSyncCache10:
      SynchronizeCache(r, {Get32(cdb, 2), Get16(cdb, 7)});
      break;
    case op::kSyncCache16:
      SynchronizeCache(r, {Get64(cdb, 2), Get32(cdb, 10)});
      break;

    case op::kWriteSame10:
      WriteSame(q, r, {Get32(cdb, 2), Get16(cdb, 7)}, 7, (cdb[1] & 0x08) != 0, false);
      break;
    case op::kWriteSame16:
      WriteSame(q, r, {Get64(cdb, 2), Get32(cdb, 10)}, 10, (cdb[1] & 0x08) != 0,
                (cdb[1] & 0x01) != 0);
      break;
    case op::kUnmap:
      Unmap(q, r);
      break;
    case op::kCompareAndWrite:
      CompareAndWrite(q, r);
      break;
    default:
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidCommandOperationCode);
      break;
  }
  return r;
}

ScsiResponse Disk::ExecuteForAbsentLun(const ScsiRequest& q, std::vector<std::uint8_t>& d) {
  ScsiResponse r;
  const auto cdb = q.cdb;
  const CommandLookup lookup = FindCommand(cdb[0], ServiceActionOf(cdb));
  const bool decodable = lookup.info != nullptr && cdb.size() >= lookup.info->cdb_length &&
                         !FindReservedBit(*lookup.info, cdb);
  if (decodable && cdb[0] == op::kInquiry && (cdb[1] & 0x01) == 0) {
    Inquiry(q, r, d, false);
  } else if (decodable && cdb[0] == op::kReportLuns) {
    ReportLuns(q, r, d);
  } else if (decodable && cdb[0] == op::kRequestSense) {
    RequestSense(q, r, d, false);
  } else {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kLogicalUnitNotSupported);
  }
  return r;
}

std::unique_ptr<Lun> MakeDisk(const DiskOptions& options, std::unique_ptr<BlockImage> image) {
  if (options.lun > kLargestLun) {
    throw std::runtime_error("lun " + std::to_string(options.lun) +
                             " cannot be addressed: the largest LUN is " +
                             std::to_string(kLargestLun));
  }
  if (options.capacity_sectors == 0) {
    throw std::runtime_error("capacity 0 sectors is not valid: the disk needs at least one sector");
  }
  const std::uint64_t size = image->SizeBytes();
  if (options.capacity_sectors > size / kBlockSize) {
    throw std::runtime_error("capacity " + std::to_string(options.capacity_sectors) +
                             " sectors is larger than the image (" + std::to_string(size) +
                             " bytes)");
  }
  return std::make_unique<Disk>(options, std::move(image));
}

}  // namespace vandelor::iscsi::scsi

namespace vandelor::iscsi {

std::unique_ptr<Lun> OpenDisk(const DiskOptions& options) {
  return scsi::MakeDisk(options, scsi::OpenBlockImage(options.image_path));
}

}  // namespace vandelor::iscsi

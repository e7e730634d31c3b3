#include "iscsi/scsi/disk.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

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
    : lun_(options.lun),
      blocks_(options.capacity_sectors),
      image_(std::move(image)),
      read_only_(image_->ReadOnly()),
      state_(options.state) {
  const std::uint64_t hash =
      Fnv1a(std::to_string(lun_), Fnv1a(std::string_view("\0", 1), Fnv1a(image_->Identity())));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) facts_.serial[i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
  facts_.naa = (std::uint64_t{3} << 60) | (hash & 0x0FFFFFFFFFFFFFFFull);
  facts_.allocation_blocks = std::max<std::uint32_t>(image_->AllocationUnit() / kBlockSize, 1);
  if (state_) {
    file_ =
        std::make_unique<ReservationFile>(state_, ReservationFileName(options.image_path),
                                          "lun " + std::to_string(lun_) + " " + image_->Identity());
    sanitize_mark_ = SanitizeMarkName(options.image_path);
  }
}

void Disk::LoadReservations() {
  if (!file_) return;
  if (auto kept = file_->Load()) {
    std::lock_guard lock(reservation_mutex_);
    persistent_ = std::move(*kept);
    UpdateReservedLocked();
  }
}

bool Disk::TakeUnitAttention(NexusId nexus, ScsiResponse& r) {
  const auto code = nexuses_.TakeUnitAttention(nexus);
  if (code) SetCheckCondition(r, sense_key::kUnitAttention, *code);
  return code.has_value();
}

ScsiResponse Disk::Execute(const ScsiRequest& q, Bytes& d) {
  // A read overwrites the buffer whole, so it keeps what the vector holds: growing a cleared
  // vector would zero every byte first, half again the cost of the read itself.
  const bool read = !q.cdb.empty() && IsRead(q.cdb[0]) && q.lun == lun_;
  if (!read) d.clear();
  ScsiResponse r = Dispatch(q, d);
  if (read && r.status != ScsiStatus::kGood) d.clear();
  return r;
}

ScsiResponse Disk::Dispatch(const ScsiRequest& q, Bytes& d) {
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
  const CommandInfo& info = *lookup.info;
  if (cdb.size() < info.cdb_length) {
    SetInvalidField(r, 0);
    return r;
  }
  if (const auto refused = FindReservedBit(info, cdb)) {
    SetInvalidField(r, refused->byte, refused->bit);
    return r;
  }
  // Commands that touch the medium are counted before they look at the sanitize stage, so a
  // sanitize that starts meanwhile waits for them (sanitize.cpp).
  const bool allowed = AllowedDuringSanitize(cdb);
  const bool counted = !allowed && opcode != op::kSanitize;
  struct Count {
    std::atomic<int>* n;
    ~Count() {
      if (n) n->fetch_sub(1, std::memory_order_seq_cst);
    }
  } count{counted ? &media_commands_ : nullptr};
  if (counted) media_commands_.fetch_add(1, std::memory_order_seq_cst);
  if (!allowed && SanitizeRefuses(cdb, r)) return r;
  if (reserved_.load(std::memory_order_acquire) && ReservationConflict(q)) {
    r.status = ScsiStatus::kReservationConflict;
    return r;
  }
  // An image that cannot be written, or the control page's SWP bit.
  if ((read_only_ || write_protected_.load(std::memory_order_relaxed)) && ChangesMedium(opcode)) {
    SetCheckCondition(r, sense_key::kDataProtect, asc::kWriteProtected);
    return r;
  }
  (this->*info.handler)(q, DecodeRange(info, cdb), r, d);
  return r;
}

// A LUN that is not here answers only what lets an initiator find the one that is.
ScsiResponse Disk::ExecuteForAbsentLun(const ScsiRequest& q, Bytes& d) {
  ScsiResponse r;
  const auto cdb = q.cdb;
  const CommandLookup lookup = FindCommand(cdb[0], ServiceActionOf(cdb));
  const bool decodable = lookup.info != nullptr && cdb.size() >= lookup.info->cdb_length &&
                         !FindReservedBit(*lookup.info, cdb);
  if (decodable && cdb[0] == op::kInquiry && (cdb[1] & 0x01) == 0) {
    Inquiry(q, {}, r, d);
  } else if (decodable && cdb[0] == op::kReportLuns) {
    ReportLuns(q, {}, r, d);
  } else if (decodable && cdb[0] == op::kRequestSense) {
    RequestSense(q, {}, r, d);
  } else {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kLogicalUnitNotSupported);
  }
  return r;
}

std::string Disk::Grow(std::uint64_t capacity_sectors) {
  const std::uint64_t now = blocks_.load();
  if (capacity_sectors == now) return {};
  if (capacity_sectors < now) {
    return "capacity " + std::to_string(capacity_sectors) + " sectors is smaller than the " +
           std::to_string(now) + " served: a disk in use may grow, never shrink";
  }
  const std::uint64_t size = image_->RefreshSize();
  if (capacity_sectors > size / kBlockSize) {
    return "capacity " + std::to_string(capacity_sectors) + " sectors is larger than the image (" +
           std::to_string(size) + " bytes)";
  }
  blocks_.store(capacity_sectors);
  nexuses_.RaiseForAll(asc::kCapacityDataChanged);
  return {};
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
  auto disk = std::make_unique<Disk>(options, std::move(image));
  disk->LoadReservations();
  disk->LoadSanitizeMark();
  return disk;
}

}  // namespace vandelor::iscsi::scsi

namespace vandelor::iscsi {

std::string ReservationFileName(const std::string& image_path) {
  return StateFileName(image_path, "reservations");
}

std::string SanitizeMarkName(const std::string& image_path) {
  return StateFileName(image_path, "sanitizing");
}

std::vector<std::string> TakeOverOldStateFiles(const std::string& image_path,
                                               const StateFolder& folder) {
  std::vector<std::string> lines;
  const std::pair<std::string, std::string> files[] = {
      {image_path + ".reservations", ReservationFileName(image_path)},
      {image_path + ".sanitizing", SanitizeMarkName(image_path)},
  };
  for (const auto& [old_path, name] : files) {
    if (std::string line = TakeOverOldStateFile(old_path, folder, name); !line.empty()) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::unique_ptr<Lun> OpenDisk(const DiskOptions& options) {
  return scsi::MakeDisk(options, scsi::OpenBlockImage(options.image_path));
}

}  // namespace vandelor::iscsi

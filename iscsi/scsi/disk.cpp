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

// What the serial number and NAA derive from. A Ceph image is one disk however many targets
// serve it, and under whatever LUN each does: an initiator's multipath sees one device only if
// every path names it alike, so its names come from the image alone (pool, name and id). A
// file keeps the LUN in the mix, as it always had, so existing setups keep their names.
std::uint64_t NameHash(std::uint64_t lun, const std::string& identity) {
  if (IsRbdPath(identity)) return Fnv1a(identity);
  return Fnv1a(std::to_string(lun), Fnv1a(std::string_view("\0", 1), Fnv1a(identity)));
}

// A Ceph image that keeps its reservations in the cluster shares them with every target
// serving it; anything else keeps them in the state folder, if there is one.
std::unique_ptr<ReservationStore> MakeReservationStore(const DiskOptions& options,
                                                       BlockImage& image) {
  if (auto shared = image.SharedReservations()) return shared;
  if (!options.state) return nullptr;
  return MakeFileReservationStore(std::make_unique<ReservationFile>(
      options.state, ReservationFileName(options.image_path),
      "lun " + std::to_string(options.lun) + " " + image.Identity()));
}

}  // namespace

Disk::Disk(const DiskOptions& options, std::unique_ptr<BlockImage> image)
    : lun_(options.lun),
      blocks_(options.capacity_sectors),
      image_(std::move(image)),
      read_only_(image_->ReadOnly()),
      report_(options.report),
      gateways_(image_->Gateways()),
      reservations_(nexuses_, MakeReservationStore(options, *image_)),
      sanitize_(options.state, options.state ? SanitizeMarkName(options.image_path) : "") {
  const std::uint64_t hash = NameHash(lun_, image_->Identity());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) facts_.serial[i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
  facts_.naa = (std::uint64_t{3} << 60) | (hash & 0x0FFFFFFFFFFFFFFFull);
  facts_.allocation_blocks = std::max<std::uint32_t>(image_->AllocationUnit() / kBlockSize, 1);
}

void Disk::WatchImage(bool follow) {
  follows_image_ = follow;
  watched_size_.store(image_->SizeBytes());
  image_->WatchSize([this] { ImageChanged(); });
  WatchGateways();
}

void Disk::LoadState() {
  reservations_.Load();
  sanitize_.LoadMark();
}

bool Disk::TakeUnitAttention(NexusId nexus, ScsiResponse& r) {
  const auto code = nexuses_.TakeUnitAttention(nexus);
  if (code) SetCheckCondition(r, sense_key::kUnitAttention, *code);
  return code.has_value();
}

void Disk::Execute(ScsiTask& task) {
  const ScsiRequest& q = task.request;
  Bytes& d = task.data_in;
  // A read overwrites the buffer whole, so it keeps what the vector holds: growing a cleared
  // vector would zero every byte first, half again the cost of the read itself.
  const CommandInfo* info =
      q.cdb.empty() ? nullptr : FindCommand(q.cdb[0], ServiceActionOf(q.cdb)).info;
  const bool keep = info != nullptr && info->facts.fills_data_in && q.lun == lun_;
  if (!keep) d.clear();
  if (Dispatch(task)) return;
  if (keep && task.response.status != ScsiStatus::kGood) d.clear();
  task.Complete();
}

bool Disk::Dispatch(ScsiTask& task) {
  const ScsiRequest& q = task.request;
  ScsiResponse& r = task.response;
  Bytes& d = task.data_in;
  const auto cdb = q.cdb;
  if (cdb.empty()) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidCommandOperationCode);
    return false;
  }
  if (q.lun != lun_) {
    r = ExecuteForAbsentLun(q, d);
    return false;
  }

  const CommandLookup lookup = Lookup(cdb);
  // REQUEST SENSE reports a unit attention as its data; a few others run past it too.
  const bool past_attention = lookup.info != nullptr && lookup.info->facts.passes_unit_attention;
  if (!past_attention && TakeUnitAttention(q.nexus, r)) return false;

  if (lookup.info == nullptr) {
    if (lookup.opcode_known) {
      SetInvalidField(r, 1, 4);
    } else {
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidCommandOperationCode);
    }
    return false;
  }
  const CommandInfo& info = *lookup.info;
  if (cdb.size() < info.cdb_length) {
    SetInvalidField(r, 0);
    return false;
  }
  if (const auto refused = FindReservedBit(info, cdb)) {
    SetInvalidField(r, refused->byte, refused->bit);
    return false;
  }
  // Commands that touch the medium are counted before they look at the sanitize stage, so a
  // sanitize that starts meanwhile waits for them; one with I/O under way carries the count
  // until the I/O ends.
  auto medium_use = sanitize_.UseMedium(info.facts.sanitizing);
  if (Refused(q, info, r)) return false;
  const Range range = DecodeRange(info, cdb);
  (this->*info.handler)(q, range, r, d);
  return info.facts.io != BlockIo::kNone && r.status == ScsiStatus::kGood &&
         StartIo(task, info.facts.io, range, medium_use);
}

CommandLookup Disk::Lookup(std::span<const std::uint8_t> cdb) const {
  CommandLookup lookup = FindCommand(cdb[0], ServiceActionOf(cdb));
  if (lookup.info != nullptr && lookup.info->facts.needs_gateways && gateways_ == nullptr) {
    lookup.info = nullptr;
  }
  return lookup;
}

bool Disk::Refused(const ScsiRequest& q, const CommandInfo& info, ScsiResponse& r) {
  if (sanitize_.Refuses(info.facts.sanitizing, r)) return true;
  switch (reservations_.Any() ? reservations_.Conflicts(q.nexus, info, q.cdb)
                              : UnitReservations::Verdict::kAllowed) {
    case UnitReservations::Verdict::kAllowed:
      break;
    case UnitReservations::Verdict::kConflict:
      r.status = ScsiStatus::kReservationConflict;
      return true;
    case UnitReservations::Verdict::kUnknown:
      // Not RESERVATION CONFLICT: initiators take that as final (Linux fails the I/O without
      // trying another path), while a gateway cut off from the cluster is just the one path
      // that cannot tell. ABORTED COMMAND is retried, and multipath moves to the other path.
      SetCheckCondition(r, sense_key::kAbortedCommand, asc::kNoAdditionalSense);
      return true;
  }
  // An image that cannot be written, or the control page's SWP bit.
  if ((read_only_ || write_protected_.load(std::memory_order_relaxed)) &&
      info.facts.changes_medium) {
    SetCheckCondition(r, sense_key::kDataProtect, asc::kWriteProtected);
    return true;
  }
  return false;
}

// A LUN that is not here answers only what lets an initiator find the one that is.
ScsiResponse Disk::ExecuteForAbsentLun(const ScsiRequest& q, Bytes& d) {
  ScsiResponse r;
  const auto cdb = q.cdb;
  const CommandLookup lookup = FindCommand(cdb[0], ServiceActionOf(cdb));
  const CommandInfo* info = lookup.info;
  if (info != nullptr && cdb.size() >= info->cdb_length && !FindReservedBit(*info, cdb) &&
      Holds(info->facts.answers_absent_lun_when, cdb)) {
    (this->*info->handler)(q, {}, r, d);
  } else {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kLogicalUnitNotSupported);
  }
  return r;
}

std::string Disk::Grow(std::uint64_t capacity_sectors) {
  std::uint64_t now = blocks_.load();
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
  // A reload and the image's own watch may grow the disk at once: the larger one stays.
  while (now < capacity_sectors && !blocks_.compare_exchange_weak(now, capacity_sectors)) {
  }
  if (now < capacity_sectors) nexuses_.RaiseForAll(asc::kCapacityDataChanged);
  return {};
}

// Another client changed the image's header (its size, or something else about it).
void Disk::ImageChanged() {
  const std::uint64_t size = image_->RefreshSize();
  if (size == watched_size_.exchange(size)) return;
  const std::uint64_t served = blocks_.load();
  const std::string name = "image " + image_->Identity();
  if (follows_image_ && size / kBlockSize > served) {
    const std::string why = Grow(size / kBlockSize);
    Report(why.empty()
               ? name + " grew to " + std::to_string(size) + " bytes: LUN " + std::to_string(lun_) +
                     " is served at " + std::to_string(size / kBlockSize) + " sectors now"
               : name + " grew, but the disk cannot: " + why);
  } else if (size < served * kBlockSize) {
    // A disk in use never shrinks under an initiator: the blocks past the new end stay in the
    // capacity, and reading or writing them fails as the image refuses it.
    Report("warning: " + name + " shrank to " + std::to_string(size) + " bytes, below the " +
           std::to_string(served) +
           " sectors served: the blocks past its end fail until it grows again");
  }
}

void Disk::Report(const std::string& text) const {
  if (report_) report_(text);
}

std::unique_ptr<Lun> MakeDisk(const DiskOptions& options, std::unique_ptr<BlockImage> image) {
  if (options.lun > kLargestLun) {
    throw std::runtime_error("lun " + std::to_string(options.lun) +
                             " cannot be addressed: the largest LUN is " +
                             std::to_string(kLargestLun));
  }
  const std::uint64_t size = image->SizeBytes();
  DiskOptions sized = options;
  if (options.capacity_sectors == 0 && IsRbdPath(options.image_path)) {
    sized.capacity_sectors = size / kBlockSize;
    if (sized.capacity_sectors == 0) {
      throw std::runtime_error("image " + options.image_path + " is smaller than one sector (" +
                               std::to_string(size) + " bytes): resize it (rbd resize)");
    }
  }
  if (sized.capacity_sectors == 0) {
    throw std::runtime_error("capacity 0 sectors is not valid: the disk needs at least one sector");
  }
  if (sized.capacity_sectors > size / kBlockSize) {
    throw std::runtime_error("capacity " + std::to_string(sized.capacity_sectors) +
                             " sectors is larger than the image (" + std::to_string(size) +
                             " bytes)");
  }
  auto disk = std::make_unique<Disk>(sized, std::move(image));
  disk->LoadState();
  disk->WatchImage(options.capacity_sectors == 0);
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
  // Ceph images came after the state folder: no file beside one was ever kept.
  if (scsi::IsRbdPath(image_path)) return lines;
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

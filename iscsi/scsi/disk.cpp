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
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"

namespace vandelor::iscsi::scsi {
namespace {

constexpr char kVendor[] = "VANDELOR";
constexpr char kProduct[] = "VIRTUAL DISK";
constexpr char kRevision[] = "0.5";
constexpr std::uint64_t kLargestLun = 16383;  // flat space addressing

std::uint64_t Fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void PutAscii(std::uint8_t* p, std::size_t width, std::string_view text) {
  std::memset(p, ' ', width);
  std::memcpy(p, text.data(), std::min(width, text.size()));
}

// Blocks covered by a command: LBA and count as the CDB gives them.
struct Range {
  std::uint64_t lba = 0;
  std::uint64_t count = 0;
};

bool IsZero(std::span<const std::uint8_t> data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

void SetInvalidField(ScsiResponse& r, std::uint16_t byte, int bit = -1) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInCdb);
  SetFieldPointer(r, true, byte, bit);
}

void SetLbaOutOfRange(ScsiResponse& r) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kLbaOutOfRange);
}

// The initiator sent less data than the command needs: nothing is written, so no block ends
// up half old and half undefined.
void SetShortDataOut(ScsiResponse& r) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInInformationUnit);
}

void SetWriteFailure(ScsiResponse& r, int error) {
  if (error == ENOSPC || error == EDQUOT) {
    SetCheckCondition(r, sense_key::kDataProtect, asc::kSpaceAllocationFailedWriteProtect);
  } else {
    SetCheckCondition(r, sense_key::kMediumError, asc::kWriteError);
  }
}

void SetReadFailure(ScsiResponse& r) {
  SetCheckCondition(r, sense_key::kMediumError, asc::kUnrecoveredReadError);
}

void SetMiscompare(ScsiResponse& r, std::size_t offset) {
  SetCheckCondition(r, sense_key::kMiscompare, asc::kMiscompareDuringVerify);
  SetSenseInformation(r, static_cast<std::uint32_t>(offset));
}

std::uint32_t Clamp32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// Cuts built parameter data to the allocation length; the residual counts compare what is
// left with the initiator's expected length.
void FinishDataIn(ScsiResponse& r, std::vector<std::uint8_t>& data_in, std::size_t allocation) {
  if (data_in.size() > allocation) data_in.resize(allocation);
  r.wanted_length = static_cast<std::uint32_t>(data_in.size());
}

// A reader-writer lock that lets a waiting exclusive holder in before new shared ones, so a
// COMPARE AND WRITE is not held off for as long as writes keep overlapping.
class WriteGate {
 public:
  WriteGate() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~WriteGate() { pthread_rwlock_destroy(&lock_); }
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class Disk final : public Lun {
 public:
  Disk(const DiskOptions& options, std::unique_ptr<BlockImage> image)
      : lun_(options.lun), blocks_(options.capacity_sectors), image_(std::move(image)) {
    const std::uint64_t hash =
        Fnv1a(std::to_string(lun_), Fnv1a(std::string_view("\0", 1), Fnv1a(image_->Identity())));
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) serial_[i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
    naa_ = (std::uint64_t{3} << 60) | (hash & 0x0FFFFFFFFFFFFFFFull);
    allocation_blocks_ = std::max<std::uint32_t>(image_->AllocationUnit() / kBlockSize, 1);
  }

  ScsiResponse Execute(const ScsiRequest& request, std::vector<std::uint8_t>& data_in) override;
  void Reset(NexusId from) override;
  void NexusLoggedIn(NexusId nexus) override;
  void NexusLoggedOut(NexusId nexus) override;

 private:
  struct NexusState {
    std::vector<std::uint16_t> unit_attentions;  // oldest first
    bool prevent_removal = false;
  };

  ScsiResponse Dispatch(const ScsiRequest& request, std::vector<std::uint8_t>& data_in);
  ScsiResponse ExecuteForAbsentLun(const ScsiRequest& request, std::vector<std::uint8_t>& data_in);
  bool TakeUnitAttention(NexusId nexus, ScsiResponse& r);
  void RecountPendingLocked();

  bool CheckRange(ScsiResponse& r, const Range& range) const;
  bool CheckTransferLength(ScsiResponse& r, const Range& range, std::uint16_t length_byte) const;

  void Inquiry(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d, bool present);
  void StandardInquiry(std::vector<std::uint8_t>& d, bool present) const;
  void RequestSense(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d,
                    bool present);
  void ReportLuns(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const;
  void ReadCapacity10(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const;
  void ReadCapacity16(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const;
  void GetLbaStatus(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const;
  void ModeSense(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const;
  void ReportSupportedOpcodes(const ScsiRequest& q, ScsiResponse& r,
                              std::vector<std::uint8_t>& d) const;
  void StartStopUnit(const ScsiRequest& q, ScsiResponse& r);
  void PreventAllow(const ScsiRequest& q, ScsiResponse& r);

  void Read(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d, const Range& range,
            std::uint16_t length_byte);
  void Write(const ScsiRequest& q, ScsiResponse& r, const Range& range, std::uint16_t length_byte,
             bool sync);
  void Verify(const ScsiRequest& q, ScsiResponse& r, const Range& range, std::uint16_t length_byte);
  void Prefetch(ScsiResponse& r, Range range);
  void SynchronizeCache(ScsiResponse& r, Range range);
  void WriteSame(const ScsiRequest& q, ScsiResponse& r, const Range& range,
                 std::uint16_t length_byte, bool unmap, bool ndob);
  void Unmap(const ScsiRequest& q, ScsiResponse& r);
  void CompareAndWrite(const ScsiRequest& q, ScsiResponse& r);

  const std::uint64_t lun_;
  const std::uint64_t blocks_;
  std::unique_ptr<BlockImage> image_;
  char serial_[16] = {};
  std::uint64_t naa_ = 0;
  // Blocks per unit of allocation: the granularity reported for transfers and unmapping.
  // The physical block stays one logical block: a 512-byte write is not torn by the image.
  std::uint32_t allocation_blocks_ = 1;

  // Ordinary writes hold it shared; COMPARE AND WRITE holds it alone, so nothing changes the
  // blocks between its compare and its write.
  WriteGate write_lock_;

  std::mutex nexus_mutex_;
  std::unordered_map<NexusId, NexusState> nexuses_;
  // Lets commands skip the lock when no nexus has a unit attention waiting.
  std::atomic<bool> attention_pending_{false};
};

// --- unit attentions and nexus state ---

void Disk::RecountPendingLocked() {
  bool any = false;
  for (const auto& [id, state] : nexuses_) any = any || !state.unit_attentions.empty();
  attention_pending_.store(any, std::memory_order_release);
}

void Disk::NexusLoggedIn(NexusId nexus) {
  std::lock_guard lock(nexus_mutex_);
  NexusState& state = nexuses_[nexus];
  state = NexusState{};
  state.unit_attentions.push_back(asc::kPowerOnOrReset);
  RecountPendingLocked();
}

void Disk::NexusLoggedOut(NexusId nexus) {
  std::lock_guard lock(nexus_mutex_);
  nexuses_.erase(nexus);
  RecountPendingLocked();
}

// Every nexus hears of the reset, the one that asked for it included: SAM has a logical unit
// reset establish the unit attention for all of them, and multipath initiators rely on it.
void Disk::Reset(NexusId from) {
  (void)from;
  std::lock_guard lock(nexus_mutex_);
  for (auto& [id, state] : nexuses_) {
    state.prevent_removal = false;
    auto& queue = state.unit_attentions;
    if (std::find(queue.begin(), queue.end(), asc::kPowerOnOrReset) == queue.end()) {
      queue.push_back(asc::kPowerOnOrReset);
    }
  }
  RecountPendingLocked();
}

bool Disk::TakeUnitAttention(NexusId nexus, ScsiResponse& r) {
  if (!attention_pending_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(nexus_mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end() || it->second.unit_attentions.empty()) return false;
  auto& queue = it->second.unit_attentions;
  SetCheckCondition(r, sense_key::kUnitAttention, queue.front());
  queue.erase(queue.begin());
  RecountPendingLocked();
  return true;
}

// --- dispatch ---

bool IsRead(std::uint8_t opcode) {
  return opcode == op::kRead6 || opcode == op::kRead10 || opcode == op::kRead12 ||
         opcode == op::kRead16;
}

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

// --- checks shared by the block commands ---

bool Disk::CheckRange(ScsiResponse& r, const Range& range) const {
  if (range.lba > blocks_ || range.count > blocks_ - range.lba) {
    SetLbaOutOfRange(r);
    return false;
  }
  return true;
}

bool Disk::CheckTransferLength(ScsiResponse& r, const Range& range,
                               std::uint16_t length_byte) const {
  if (range.count > kMaxTransferBlocks) {
    SetInvalidField(r, length_byte);
    return false;
  }
  return true;
}

// --- informational commands ---

void Disk::StandardInquiry(std::vector<std::uint8_t>& d, bool present) const {
  d.assign(96, 0);
  d[0] = present ? 0x00 : 0x7F;  // direct access block device / no unit here
  d[2] = 0x06;                   // SPC-4
  d[3] = 0x12;                   // HISUP, response data format 2
  d[4] = static_cast<std::uint8_t>(d.size() - 5);
  d[7] = 0x02;  // CMDQUE
  PutAscii(&d[8], 8, kVendor);
  PutAscii(&d[16], 16, kProduct);
  PutAscii(&d[32], 4, kRevision);
  // Version descriptors: SAM-5, iSCSI, SPC-4, SBC-3.
  Put16(&d[58], 0x00A0);
  Put16(&d[60], 0x0960);
  Put16(&d[62], 0x0460);
  Put16(&d[64], 0x04C0);
}

void Disk::Inquiry(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d,
                   bool present) {
  const auto cdb = q.cdb;
  const bool evpd = (cdb[1] & 0x01) != 0;
  const std::uint8_t page = cdb[2];
  const std::uint16_t allocation = Get16(cdb, 3);
  if (!evpd) {
    if (page != 0) {
      SetInvalidField(r, 2);
      return;
    }
    StandardInquiry(d, present);
    FinishDataIn(r, d, allocation);
    return;
  }
  auto header = [&](std::size_t length) {
    d.assign(4 + length, 0);
    d[1] = page;
    Put16(&d[2], static_cast<std::uint32_t>(length));
  };
  switch (page) {
    case 0x00: {
      static constexpr std::uint8_t kPages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
      header(sizeof(kPages));
      std::memcpy(&d[4], kPages, sizeof(kPages));
      break;
    }
    case 0x80:
      header(sizeof(serial_));
      std::memcpy(&d[4], serial_, sizeof(serial_));
      break;
    case 0x83: {
      // NAA locally assigned (binary), then a T10 vendor identifier (ASCII); both derive from
      // the image's resolved path and the LUN, so they stay the same across restarts.
      constexpr std::size_t kNaa = 4 + 8;
      constexpr std::size_t kT10 = 4 + 8 + sizeof(serial_);
      header(kNaa + kT10);
      std::uint8_t* p = &d[4];
      p[0] = 0x01;  // binary
      p[1] = 0x03;  // associated with the logical unit, NAA
      p[3] = 8;
      Put64(p + 4, naa_);
      p += kNaa;
      p[0] = 0x02;  // ASCII
      p[1] = 0x01;  // T10 vendor identification
      p[3] = static_cast<std::uint8_t>(kT10 - 4);
      PutAscii(p + 4, 8, kVendor);
      std::memcpy(p + 12, serial_, sizeof(serial_));
      break;
    }
    case 0xB0:
      header(0x3C);
      d[4] = 0x01;  // WSNZ: WRITE SAME with zero blocks is refused
      d[5] = static_cast<std::uint8_t>(kMaxCompareAndWriteBlocks);
      Put16(&d[6], allocation_blocks_);
      Put32(&d[8], kMaxTransferBlocks);
      Put32(&d[12], kMaxTransferBlocks);
      Put32(&d[20], kMaxUnmapBlocks);
      Put32(&d[24], kMaxUnmapDescriptors);
      Put32(&d[28], allocation_blocks_);
      Put32(&d[32], 0x80000000u);  // UGAVALID, alignment 0
      Put64(&d[36], kMaxWriteSameBlocks);
      break;
    case 0xB1:
      header(0x3C);
      Put16(&d[4], 0x0001);  // non-rotating medium
      break;
    case 0xB2:
      header(4);
      // UNMAP, WRITE SAME (16) and (10) with UNMAP; deallocated blocks read as zeros.
      d[5] = 0x80 | 0x40 | 0x20 | 0x04;
      d[6] = 0x02;  // thin provisioned
      break;
    default:
      SetInvalidField(r, 2);
      return;
  }
  if (!present) d[0] = 0x7F;
  FinishDataIn(r, d, allocation);
}

void Disk::RequestSense(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d,
                        bool present) {
  ScsiResponse pending;
  if (!present) {
    SetCheckCondition(pending, sense_key::kIllegalRequest, asc::kLogicalUnitNotSupported);
  } else if (!TakeUnitAttention(q.nexus, pending)) {
    SetCheckCondition(pending, sense_key::kNoSense, asc::kNoAdditionalSense);
  }
  d.assign(pending.sense.begin(), pending.sense.begin() + pending.sense_length);
  FinishDataIn(r, d, q.cdb[4]);
}

void Disk::ReportLuns(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const {
  const auto cdb = q.cdb;
  const std::uint8_t select = cdb[2];
  if (select > 0x02) {
    SetInvalidField(r, 2);
    return;
  }
  const bool list_ours = select != 0x01;  // 01h asks for well-known LUNs only: there are none
  d.assign(list_ours ? 16 : 8, 0);
  if (list_ours) {
    Put32(&d[0], 8);
    if (lun_ < 256) {
      d[9] = static_cast<std::uint8_t>(lun_);  // peripheral device addressing, bus 0
    } else {
      d[8] = static_cast<std::uint8_t>(0x40 | (lun_ >> 8));  // flat space addressing
      d[9] = static_cast<std::uint8_t>(lun_);
    }
  }
  FinishDataIn(r, d, Get32(cdb, 6));
}

void Disk::ReadCapacity10(const ScsiRequest& q, ScsiResponse& r,
                          std::vector<std::uint8_t>& d) const {
  if ((q.cdb[8] & 0x01) == 0 && Get32(q.cdb, 2) != 0) {
    SetInvalidField(r, 2);
    return;
  }
  d.assign(8, 0);
  Put32(&d[0], Clamp32(blocks_ - 1));
  Put32(&d[4], kBlockSize);
  r.wanted_length = 8;
}

void Disk::ReadCapacity16(const ScsiRequest& q, ScsiResponse& r,
                          std::vector<std::uint8_t>& d) const {
  if ((q.cdb[14] & 0x01) == 0 && Get64(q.cdb, 2) != 0) {
    SetInvalidField(r, 2);
    return;
  }
  d.assign(32, 0);
  Put64(&d[0], blocks_ - 1);
  Put32(&d[8], kBlockSize);
  d[14] = 0x80 | 0x40;  // LBPME, LBPRZ
  FinishDataIn(r, d, Get32(q.cdb, 10));
}

void Disk::GetLbaStatus(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const {
  const std::uint64_t lba = Get64(q.cdb, 2);
  const std::uint32_t allocation = Get32(q.cdb, 10);
  if (lba >= blocks_) {
    SetLbaOutOfRange(r);
    return;
  }
  const std::size_t room = allocation < 24 ? 1 : std::min<std::size_t>((allocation - 8) / 16, 64);
  const std::uint64_t end_byte = blocks_ * kBlockSize;
  d.assign(8, 0);
  std::uint64_t at = lba * kBlockSize;
  for (std::size_t n = 0; n < room && at < end_byte; ++n) {
    bool allocated = true;
    std::uint64_t extent_end = end_byte;
    if (!image_->Extent(at, end_byte, allocated, extent_end) || extent_end <= at) {
      allocated = true;
      extent_end = end_byte;
    }
    // Whole blocks only: a block partly allocated counts as mapped.
    std::uint64_t first = at / kBlockSize;
    std::uint64_t last = (extent_end + (allocated ? kBlockSize - 1 : 0)) / kBlockSize;
    if (last <= first) last = first + 1;
    last = std::min<std::uint64_t>(last, first + 0xFFFFFFFFull);
    d.resize(d.size() + 16, 0);
    std::uint8_t* p = &d[d.size() - 16];
    Put64(p, first);
    Put32(p + 8, static_cast<std::uint32_t>(last - first));
    p[12] = allocated ? 0x00 : 0x01;  // mapped / deallocated
    at = last * kBlockSize;
  }
  Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
  FinishDataIn(r, d, allocation);
}

void Disk::ModeSense(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const {
  const auto cdb = q.cdb;
  const bool ten = cdb[0] == op::kModeSense10;
  const bool dbd = (cdb[1] & 0x08) != 0;
  const bool llbaa = ten && (cdb[1] & 0x10) != 0;
  const std::uint8_t control = cdb[2] >> 6;
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  const std::uint32_t allocation = ten ? Get16(cdb, 7) : cdb[4];

  if (control == 3) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kSavingParametersNotSupported);
    SetFieldPointer(r, true, 2, 7);
    return;
  }
  const bool known_page = page == 0x08 || page == 0x0A || page == 0x1C || page == 0x3F;
  if (!known_page) {
    SetInvalidField(r, 2);
    return;
  }
  if (subpage != 0x00 && subpage != 0xFF) {
    SetInvalidField(r, 3);
    return;
  }

  const std::size_t header = ten ? 8 : 4;
  const std::size_t descriptor = dbd ? 0 : (llbaa ? 16 : 8);
  d.assign(header + descriptor, 0);
  d[ten ? 3 : 2] = 0x10;  // DPOFUA; not write-protected
  if (ten) {
    d[4] = llbaa && descriptor ? 0x01 : 0x00;
    Put16(&d[6], static_cast<std::uint32_t>(descriptor));
  } else {
    d[3] = static_cast<std::uint8_t>(descriptor);
  }
  if (descriptor == 8) {
    Put32(&d[header], Clamp32(blocks_));
    Put32(&d[header + 4], kBlockSize);  // density code 0 in the top byte
  } else if (descriptor == 16) {
    Put64(&d[header], blocks_);
    Put32(&d[header + 12], kBlockSize);
  }

  const bool changeable = control == 1;
  auto append = [&](std::uint8_t code, std::uint8_t length) -> std::uint8_t* {
    const std::size_t at = d.size();
    d.resize(at + 2 + length, 0);
    d[at] = code;
    d[at + 1] = length;
    return &d[at];
  };
  if (page == 0x08 || page == 0x3F) {
    // Writes land in the host's page cache before they reach the medium: a write cache that
    // is on, which SYNCHRONIZE CACHE and FUA flush.
    std::uint8_t* p = append(0x08, 0x12);
    if (!changeable) p[2] = 0x04;  // WCE
  }
  if (page == 0x0A || page == 0x3F) {
    std::uint8_t* p = append(0x0A, 0x0A);
    if (!changeable) p[3] = 0x10;  // unrestricted reordering of simple tasks
  }
  if (page == 0x1C || page == 0x3F) {
    std::uint8_t* p = append(0x1C, 0x0A);
    if (!changeable) p[2] = 0x08;  // DEXCPT: no informational exceptions are reported
  }
  if (ten) {
    Put16(&d[0], static_cast<std::uint32_t>(d.size() - 2));
  } else {
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
  }
  FinishDataIn(r, d, allocation);
}

void Disk::ReportSupportedOpcodes(const ScsiRequest& q, ScsiResponse& r,
                                  std::vector<std::uint8_t>& d) const {
  const auto cdb = q.cdb;
  const bool timeouts = (cdb[2] & 0x80) != 0;
  const std::uint8_t options = cdb[2] & 0x07;
  const std::uint8_t requested_opcode = cdb[3];
  const std::uint16_t requested_action = Get16(cdb, 4);
  const std::uint32_t allocation = Get32(cdb, 6);

  auto put_timeouts = [&](const CommandInfo& c) {
    const std::size_t at = d.size();
    d.resize(at + 12, 0);
    Put16(&d[at], 0x0A);
    Put32(&d[at + 4], c.nominal_timeout);
    Put32(&d[at + 8], c.nominal_timeout);
  };

  if (options == 0) {
    d.assign(4, 0);
    for (const CommandInfo& c : SupportedCommands()) {
      const std::size_t at = d.size();
      d.resize(at + 8, 0);
      d[at] = c.opcode;
      Put16(&d[at + 2], c.service_action);
      d[at + 5] = static_cast<std::uint8_t>((timeouts ? 0x02 : 0) | (c.has_service_action ? 1 : 0));
      Put16(&d[at + 6], c.cdb_length);
      if (timeouts) put_timeouts(c);
    }
    Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
    FinishDataIn(r, d, allocation);
    return;
  }

  const bool has_actions = OpcodeHasServiceActions(requested_opcode);
  const CommandInfo* found = nullptr;
  switch (options) {
    case 1:  // by operation code alone
      if (has_actions) {
        SetInvalidField(r, 2);
        return;
      }
      found = FindCommand(requested_opcode, 0).info;
      break;
    case 2:  // by operation code and service action
      if (!has_actions) {
        SetInvalidField(r, 2);
        return;
      }
      found = FindCommand(requested_opcode, requested_action).info;
      break;
    case 3:  // either: the service action counts only where the opcode has them
      found = FindCommand(requested_opcode, has_actions ? requested_action : 0).info;
      break;
    default:
      SetInvalidField(r, 2);
      return;
  }
  d.assign(4, 0);
  if (found == nullptr) {
    d[1] = 0x01;  // not supported
  } else {
    d[1] =
        static_cast<std::uint8_t>((timeouts ? 0x80 : 0) | 0x03);  // supported as the standard says
    Put16(&d[2], found->cdb_length);
    const auto usage = UsageData(*found);
    d.insert(d.end(), usage.begin(), usage.begin() + found->cdb_length);
    if (timeouts) put_timeouts(*found);
  }
  FinishDataIn(r, d, allocation);
}

void Disk::StartStopUnit(const ScsiRequest& q, ScsiResponse& r) {
  const std::uint8_t power_condition = q.cdb[4] >> 4;
  const bool no_flush = (q.cdb[4] & 0x04) != 0;
  const bool start = (q.cdb[4] & 0x01) != 0;
  switch (power_condition) {
    case 0x0:  // START_VALID
    case 0x1:  // ACTIVE
    case 0x2:  // IDLE
    case 0x3:  // STANDBY
    case 0x7:  // LU_CONTROL
    case 0xA:  // FORCE_IDLE_0
    case 0xB:  // FORCE_STANDBY_0
      break;
    default:
      SetInvalidField(r, 4);
      return;
  }
  // The image is always ready; stopping only flushes what is cached, as a disk spinning down.
  if (power_condition == 0 && !start && !no_flush) {
    if (image_->Sync() != 0) SetCheckCondition(r, sense_key::kMediumError, asc::kWriteError);
  }
}

void Disk::PreventAllow(const ScsiRequest& q, ScsiResponse& r) {
  (void)r;
  std::lock_guard lock(nexus_mutex_);
  const auto it = nexuses_.find(q.nexus);
  if (it != nexuses_.end()) it->second.prevent_removal = (q.cdb[4] & 0x03) != 0;
}

// --- data commands ---

void Disk::Read(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d,
                const Range& range, std::uint16_t length_byte) {
  if (!CheckRange(r, range) || !CheckTransferLength(r, range, length_byte)) return;
  const auto wanted = static_cast<std::uint32_t>(range.count * kBlockSize);
  r.wanted_length = wanted;
  // Only what the initiator will accept is read; the residual tells it the rest.
  const std::uint32_t length = std::min(wanted, q.expected_length);
  d.resize(length);
  if (length > 0 && image_->ReadAt(std::span(d.data(), length), range.lba * kBlockSize) != 0) {
    SetReadFailure(r);
  }
}

void Disk::Write(const ScsiRequest& q, ScsiResponse& r, const Range& range,
                 std::uint16_t length_byte, bool sync) {
  if (!CheckRange(r, range) || !CheckTransferLength(r, range, length_byte)) return;
  const auto wanted = static_cast<std::uint32_t>(range.count * kBlockSize);
  r.wanted_length = wanted;
  std::uint32_t length = wanted;
  if (q.data_out.size() < wanted) {
    // An initiator that expects to send less than the CDB describes gets the command run on
    // what it sent, as iSCSI has it, and learns the rest from the residual; but only whole
    // blocks are written, and data that falls short of even the expected length means
    // something was lost: then nothing is written.
    if (q.data_out.size() != q.expected_length || q.data_out.size() % kBlockSize != 0) {
      SetShortDataOut(r);
      return;
    }
    length = static_cast<std::uint32_t>(q.data_out.size());
  }
  if (length == 0) return;
  std::shared_lock lock(write_lock_);
  if (const int error = image_->WriteAt(q.data_out.first(length), range.lba * kBlockSize)) {
    SetWriteFailure(r, error);
    return;
  }
  if (sync) {
    if (const int error = image_->Sync()) SetWriteFailure(r, error);
  }
}

void Disk::Verify(const ScsiRequest& q, ScsiResponse& r, const Range& range,
                  std::uint16_t length_byte) {
  const int byte_check = (q.cdb[1] >> 1) & 0x03;
  if (byte_check == 2) {
    SetInvalidField(r, 1);
    return;
  }
  if (!CheckRange(r, range)) return;
  if (byte_check == 0) return;  // nothing to compare: the range is on the medium
  if (!CheckTransferLength(r, range, length_byte)) return;
  // BYTCHK 01b sends every block; 11b sends one block that each block must match.
  const std::uint32_t wanted =
      range.count == 0
          ? 0
          : (byte_check == 1 ? static_cast<std::uint32_t>(range.count * kBlockSize) : kBlockSize);
  r.wanted_length = wanted;
  if (q.data_out.size() < wanted) {
    SetShortDataOut(r);
    return;
  }
  if (range.count == 0) return;
  const std::size_t length = static_cast<std::size_t>(range.count * kBlockSize);
  std::vector<std::uint8_t> medium(length);
  if (image_->ReadAt(medium, range.lba * kBlockSize) != 0) {
    SetReadFailure(r);
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t expected = byte_check == 1 ? q.data_out[i] : q.data_out[i % kBlockSize];
    if (medium[i] != expected) {
      SetMiscompare(r, byte_check == 1 ? i : i % kBlockSize);
      return;
    }
  }
}

void Disk::Prefetch(ScsiResponse& r, Range range) {
  if (!CheckRange(r, range)) return;
  if (range.count == 0) range.count = blocks_ - range.lba;  // to the end of the medium
  const std::uint64_t bytes = range.count * kBlockSize;
  image_->Prefetch(range.lba * kBlockSize, bytes);
  // CONDITION MET says the whole range fits in the cache; a larger one gets GOOD.
  if (bytes <= kPrefetchCacheBytes) r.status = ScsiStatus::kConditionMet;
}

void Disk::SynchronizeCache(ScsiResponse& r, Range range) {
  if (!CheckRange(r, range)) return;
  if (const int error = image_->Sync()) SetWriteFailure(r, error);
}

void Disk::WriteSame(const ScsiRequest& q, ScsiResponse& r, const Range& range,
                     std::uint16_t length_byte, bool unmap, bool ndob) {
  if (!CheckRange(r, range)) return;
  if (range.count == 0 || range.count > kMaxWriteSameBlocks) {
    SetInvalidField(r, length_byte);
    return;
  }
  const std::uint32_t wanted = ndob ? 0 : kBlockSize;
  r.wanted_length = wanted;
  if (q.data_out.size() != wanted) {
    SetShortDataOut(r);
    return;
  }
  static constexpr std::array<std::uint8_t, kBlockSize> kZeroBlock{};
  const std::span<const std::uint8_t> block = ndob ? std::span(kZeroBlock) : q.data_out;
  const std::uint64_t offset = range.lba * kBlockSize;
  const std::uint64_t length = range.count * kBlockSize;
  std::shared_lock lock(write_lock_);
  // Deallocated blocks read back as zeros, so only a zero pattern may be unmapped; any other
  // pattern is written whatever the UNMAP bit says.
  if (unmap && IsZero(block)) {
    if (const int error = image_->Deallocate(offset, length)) SetWriteFailure(r, error);
    return;
  }
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::uint8_t> pattern(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  for (std::size_t i = 0; i < pattern.size(); i += kBlockSize) {
    std::memcpy(&pattern[i], block.data(), kBlockSize);
  }
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kChunk));
    if (const int error = image_->WriteAt(std::span(pattern.data(), n), offset + done)) {
      SetWriteFailure(r, error);
      return;
    }
    done += n;
  }
}

void Disk::Unmap(const ScsiRequest& q, ScsiResponse& r) {
  const std::uint16_t list_length = Get16(q.cdb, 7);
  r.wanted_length = list_length;
  if (list_length == 0) return;
  if (q.data_out.size() < list_length) {
    SetShortDataOut(r);
    return;
  }
  if (list_length < 8) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kParameterListLengthError);
    return;
  }
  const auto list = q.data_out.first(list_length);
  const std::size_t descriptor_bytes = std::min<std::size_t>(Get16(list, 2), list_length - 8u);
  const std::size_t count = descriptor_bytes / 16;
  if (count > kMaxUnmapDescriptors) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
    SetFieldPointer(r, false, 2);
    return;
  }
  // Every descriptor is checked before any block is released; the limit is on their total.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + 16 * i;
    const Range range{Get64(list, at), Get32(list, at + 8)};
    if (!CheckRange(r, range)) return;
    total += range.count;
    if (total > kMaxUnmapBlocks) {
      SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
      SetFieldPointer(r, false, static_cast<std::uint16_t>(at + 8));
      return;
    }
  }
  std::shared_lock lock(write_lock_);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + 16 * i;
    const std::uint64_t lba = Get64(list, at);
    const std::uint32_t blocks = Get32(list, at + 8);
    if (const int error =
            image_->Deallocate(lba * kBlockSize, std::uint64_t{blocks} * kBlockSize)) {
      SetWriteFailure(r, error);
      return;
    }
  }
}

void Disk::CompareAndWrite(const ScsiRequest& q, ScsiResponse& r) {
  const Range range{Get64(q.cdb, 2), q.cdb[13]};
  if (!CheckRange(r, range)) return;
  if (range.count > kMaxCompareAndWriteBlocks) {
    SetInvalidField(r, 13);
    return;
  }
  const std::size_t half = static_cast<std::size_t>(range.count * kBlockSize);
  r.wanted_length = static_cast<std::uint32_t>(2 * half);
  // The data-out holds exactly the compare and the write data; anything else leaves it
  // unclear where one ends and the other begins. Less than that is data lost on the way;
  // more means the block count in the CDB does not describe what was sent.
  if (q.data_out.size() < 2 * half) {
    SetShortDataOut(r);
    return;
  }
  if (q.data_out.size() > 2 * half) {
    SetInvalidField(r, 13);
    return;
  }
  if (range.count == 0) return;
  const auto compare = q.data_out.first(half);
  const auto replacement = q.data_out.subspan(half, half);
  std::vector<std::uint8_t> medium(half);
  std::unique_lock lock(write_lock_);
  if (image_->ReadAt(medium, range.lba * kBlockSize) != 0) {
    SetReadFailure(r);
    return;
  }
  const auto mismatch = std::mismatch(medium.begin(), medium.end(), compare.begin());
  if (mismatch.first != medium.end()) {
    SetMiscompare(r, static_cast<std::size_t>(mismatch.first - medium.begin()));
    return;
  }
  if (const int error = image_->WriteAt(replacement, range.lba * kBlockSize)) {
    SetWriteFailure(r, error);
    return;
  }
  if (q.cdb[1] & 0x08) {
    if (const int error = image_->Sync()) SetWriteFailure(r, error);
  }
}

}  // namespace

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

// The disk device's class, shared by the files that hold its commands.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iscsi/scsi/block_image.h"
#include "iscsi/scsi/disk.h"
#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi::scsi {

inline constexpr char kVendor[] = "VANDELOR";
inline constexpr char kProduct[] = "VIRTUAL DISK";
inline constexpr char kRevision[] = "0.5";

inline void PutAscii(std::uint8_t* p, std::size_t width, std::string_view text) {
  std::memset(p, ' ', width);
  std::memcpy(p, text.data(), std::min(width, text.size()));
}

// Blocks covered by a command: LBA and count as the CDB gives them.
struct Range {
  std::uint64_t lba = 0;
  std::uint64_t count = 0;
};

inline bool IsZero(std::span<const std::uint8_t> data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

inline std::uint32_t Clamp32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// Cuts built parameter data to the allocation length; the residual counts compare what is
// left with the initiator's expected length.
inline void FinishDataIn(ScsiResponse& r, std::vector<std::uint8_t>& data_in,
                         std::size_t allocation) {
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
  Disk(const DiskOptions& options, std::unique_ptr<BlockImage> image);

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

}  // namespace vandelor::iscsi::scsi
